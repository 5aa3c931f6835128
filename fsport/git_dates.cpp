// The method. For one path, git log's default history simplification walks a
// single line of commits from HEAD, and `git log -1` names the first that it
// shows: a commit with one parent shows when the path differs from its parent's
// (a pathspec also covers what lies below the path, as when it was a directory),
// and passes the walk to that parent when it does not; a merge that has the path
// as one of its parents has it (TREESAME) passes the walk to the first such parent
// alone, and one TREESAME to none shows; a commit without parents shows when it
// holds the path, and ends the walk when it does not. A boundary of a shallow
// clone is such a commit in git's eyes, but what it shows lies beyond its history.
//
// Every path is walked at once (git_line_walk.h). One rev-list lists the history
// from HEAD, every commit before its parents (--topo-order, whatever the dates
// say), so that a path's line has come to a commit from every child before the
// commit comes up. One diff-tree reads a line for each commit and each of its
// parents in turn (--stdin, from a file in memory) and prints, for each line and
// in its order, the commit's id (--always: for an empty difference too) and the
// paths in which the two differ (-r -z --name-status --no-renames; --root for a
// commit without parents). Once every path is named, git is stopped.
//
// Both run on a thread of their own from the moment a repository's first file is
// to be dated (git_history.h), while the walk goes on. A run dates its files in
// batches: what git said is kept with the repository, up to a bound, and every
// batch reads it; past the bound, a batch asks a diff-tree of its own for the rest
// of the lines, and stops it once every path is named.
#include "fsport/git_dates.h"

#include "fsport/git_history.h"
#include "fsport/git_line_walk.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// Reads diff-tree's fields: a header, or a status and its path.
struct field_reader {
    line_walk* w;
    bool path_next = false;
    bool faulty = false;

    void take(const char* text, std::size_t length)
    {
        if (path_next) {
            line_walk_entry(w, text, length);
            path_next = false;
        } else if (static_cast<int>(length) == w->g->id_length) {
            faulty = faulty || !line_walk_next(w, text);
        } else if (length > 0 && length < 8 && w->line > 0) {
            path_next = true;  // a status: M, A, D, T, ...
        } else {
            faulty = true;
        }
    }

    // The fields of bytes[from, end) that are whole: where the rest begins.
    std::size_t read(const char* bytes, std::size_t from, std::size_t end)
    {
        while (from < end && !faulty && !line_walk_done(*w)) {
            const char* nul = static_cast<const char*>(std::memchr(bytes + from, '\0', end - from));
            if (nul == nullptr)
                break;
            take(bytes + from, static_cast<std::size_t>(nul - bytes) - from);
            from = static_cast<std::size_t>(nul - bytes) + 1;
        }
        return from;
    }
};

// The lines past those the history keeps, from a diff-tree of the batch's own,
// stopped once every path is named.
int read_rest(git_history* h, long from_line, field_reader* reader, git_error* error)
{
    if (lseek(h->pairs, static_cast<off_t>(h->line_at[static_cast<std::size_t>(from_line)]), SEEK_SET) < 0) {
        set_error(error, "cannot run git: %s", std::strerror(errno));
        return -1;
    }
    git_run run;
    if (!start_git(h->place.top, git_history_diff_tree, h->pairs, &run, error))
        return -1;
    std::vector<char> buffer;
    std::size_t parsed = 0;
    long got = 0;
    while (!line_walk_done(*reader->w) && !reader->faulty) {
        const std::size_t before = buffer.size();
        buffer.resize(before + 65536);
        got = read_output(run, buffer.data() + before, 65536);
        buffer.resize(before + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got <= 0)
            break;
        parsed = reader->read(buffer.data(), parsed, buffer.size());
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(parsed));
        parsed = 0;
    }
    const bool stopped = line_walk_done(*reader->w);
    if (got == 0 && !reader->faulty && !stopped &&
        !line_walk_end(reader->w, static_cast<long>(h->line_at.size()) - 1))
        reader->faulty = true;
    if (stopped || reader->faulty)
        kill(run.pid, SIGTERM);  // all that was asked is known: the rest of the history is not needed
    if (got < 0)
        set_error(error, "cannot read what git says: %s", std::strerror(errno));
    else if (reader->faulty && !stopped)
        set_error(error, "%s", "git diff-tree says what is not understood");
    return finish_git(&run, got >= 0 && (stopped || !reader->faulty), error, nullptr, stopped);
}

// Every line the history has said or goes on to say, read as it comes.
int read_lines(git_history* h, field_reader* reader, git_error* error)
{
    for (std::size_t parsed = 0;;) {
        const history_view view = git_history_wait(h, parsed);
        if (view.stage == history_stage::failed) {
            *error = h->error;
            return -1;
        }
        parsed = reader->read(h->said, parsed, view.whole);
        if (reader->faulty) {
            set_error(error, "%s", "git diff-tree says what is not understood");
            return -1;
        }
        if (line_walk_done(*reader->w) || parsed < view.whole)
            return 0;
        if (view.stage == history_stage::ended) {
            const bool whole = line_walk_end(reader->w, static_cast<long>(h->line_at.size()) - 1);
            if (!whole)
                set_error(error, "%s", "git diff-tree says what is not understood");
            return whole ? 0 : -1;
        }
        if (view.stage == history_stage::cut)
            return read_rest(h, view.lines_said, reader, error);
    }
}

}  // namespace

void git_expect_dates(const git_repo& repo, std::size_t kept)
{
    if (repo.history == nullptr)
        repo.history = git_history_start(repo.place, kept);
}

void git_drop_history(const git_repo& repo)
{
    git_history_stop(repo.history);
    repo.history = nullptr;
}

git_repo::~git_repo()
{
    git_drop_history(*this);
}

int git_last_changes(const git_repo& repo, const char* const paths[], int count, git_date dates[], git_error* error)
{
    error->message[0] = '\0';
    for (int i = 0; i < count; ++i)
        dates[i] = {git_dating::not_found, 0};
    if (count == 0)
        return 0;
    git_expect_dates(repo);
    git_history* h = repo.history;
    if (git_history_wait(h, 0).stage == history_stage::failed) {
        *error = h->error;
        return -1;
    }
    line_walk w;
    line_walk_begin(&w, h->graph, paths, count);
    field_reader reader{&w};
    if (read_lines(h, &reader, error) != 0)
        return -1;
    for (int i = 0; i < count; ++i)
        dates[i] = line_walk_date(w, i);
    return 0;
}
