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
// A run dates its files in batches. What git said is kept with the repository, up
// to a bound, so that the next batch reads it again instead of asking git anew;
// where the first batch stopped git early, the next one goes on from that line.
#include "fsport/git_dates.h"

#include "fsport/git_graph.h"
#include "fsport/git_line_walk.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

// What one repository's history has said so far.
struct git_history {
    git_graph graph;
    bool listed = false;
    int pairs = -1;                    // diff-tree's input
    std::vector<unsigned long> line_at;  // where each of its lines begins, and its end
    std::vector<char> said;            // diff-tree's output for its first lines_said lines
    long lines_said = 0;
    bool keeping = true;               // false once that would pass said_bound
};

namespace {

const std::size_t said_bound = 64u << 20;

// Reads diff-tree's fields: a header, or a status and its path.
struct field_reader {
    line_walk* w;
    bool path_next = false;
    bool faulty = false;
    const char* base = nullptr;           // of the bytes being read
    std::size_t last_header = ~std::size_t{0};  // where the latest header began in them

    void take(const char* text, std::size_t length)
    {
        if (path_next) {
            line_walk_entry(w, text, length);
            path_next = false;
        } else if (static_cast<int>(length) == w->g->id_length) {
            last_header = static_cast<std::size_t>(text - base);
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
        base = bytes;
        while (from < end && !faulty && !line_walk_done(*w)) {
            const char* nul = static_cast<const char*>(std::memchr(bytes + from, '\0', end - from));
            if (nul == nullptr)
                break;
            take(bytes + from, static_cast<std::size_t>(nul - bytes - from));
            from = static_cast<std::size_t>(nul - bytes) + 1;
        }
        return from;
    }
};

bool list_history(git_history* h, const git_place& place, git_error* error)
{
    if (h->listed)
        return true;
    if (git_graph_load(place, &h->graph, error) != 0)
        return false;
    h->pairs = h->graph.count() > 0 ? git_graph_pairs(h->graph, &h->line_at) : -1;
    if (h->graph.count() > 0 && h->pairs < 0) {
        set_error(error, "cannot run git: %s", std::strerror(errno));
        return false;
    }
    h->listed = true;
    return true;
}

// diff-tree from the first line not yet said, its output kept while it may be.
int ask_diff_tree(git_history* h, const git_place& place, field_reader* reader, git_error* error)
{
    static const char* const args[] = {"diff-tree", "--stdin", "--always", "-r", "-z", "--name-status",
                                       "--no-renames", "--root", "--no-ext-diff", "--ignore-submodules=none",
                                       nullptr};
    if (lseek(h->pairs, static_cast<off_t>(h->line_at[static_cast<std::size_t>(h->lines_said)]), SEEK_SET) < 0) {
        set_error(error, "cannot run git: %s", std::strerror(errno));
        return -1;
    }
    git_run run;
    if (!start_git(place.top, args, h->pairs, &run, error))
        return -1;
    std::vector<char> scratch;
    std::vector<char>* buffer = h->keeping ? &h->said : &scratch;
    const std::size_t kept = buffer->size();  // the lines said before: whole, and read already
    std::size_t parsed = kept;
    reader->last_header = ~std::size_t{0};
    long got = 0;
    while (!line_walk_done(*reader->w) && !reader->faulty) {
        const std::size_t before = buffer->size();
        if (before + 65536 > buffer->capacity())
            buffer->reserve(2 * buffer->capacity() + 65536);
        buffer->resize(before + 65536);
        got = read_output(run, buffer->data() + before, 65536);
        buffer->resize(before + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got <= 0)
            break;
        parsed = reader->read(buffer->data(), parsed, buffer->size());
        if (h->keeping && buffer->size() > said_bound) {
            h->keeping = false;  // too much to keep: a later batch asks git again
            scratch.assign(h->said.begin() + static_cast<long>(parsed), h->said.end());
            h->said = std::vector<char>();
            h->lines_said = 0;
            buffer = &scratch;
            parsed = 0;
        } else if (!h->keeping && parsed > (1u << 20)) {
            buffer->erase(buffer->begin(), buffer->begin() + static_cast<long>(parsed));
            parsed = 0;
        }
    }
    const bool stopped = line_walk_done(*reader->w);
    const bool ended = got == 0 && !reader->faulty && !stopped;
    const long lines = static_cast<long>(h->line_at.size()) - 1;
    if (ended && !line_walk_end(reader->w, lines))
        reader->faulty = true;
    if (h->keeping) {
        // Only whole lines are kept: up to the header of the line in hand, unless git ended.
        if (ended && !reader->faulty) {
            h->lines_said = lines;
        } else if (reader->last_header != ~std::size_t{0} && reader->last_header >= kept && !reader->faulty) {
            h->said.resize(reader->last_header);
            h->lines_said = reader->w->line - 1;
        } else {
            h->said.resize(kept);
        }
    }
    if (stopped || reader->faulty)
        kill(run.pid, SIGTERM);  // all that was asked is known: the rest of the history is not needed
    if (got < 0)
        set_error(error, "cannot read what git says: %s", std::strerror(errno));
    else if (reader->faulty && !stopped)
        set_error(error, "%s", "git diff-tree says what is not understood");
    return finish_git(&run, got >= 0 && (stopped || !reader->faulty), error, nullptr, stopped);
}

}  // namespace

void git_drop_history(const git_repo& repo)
{
    if (repo.history != nullptr && repo.history->pairs >= 0)
        close(repo.history->pairs);
    delete repo.history;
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
    if (repo.history == nullptr)
        repo.history = new git_history;
    git_history* h = repo.history;
    if (!list_history(h, repo.place, error))
        return -1;
    line_walk w;
    line_walk_begin(&w, h->graph, paths, count);
    field_reader reader{&w};
    // What git said before, then what it goes on to say.
    reader.read(h->said.data(), 0, h->said.size());
    const long lines = static_cast<long>(h->line_at.size()) - 1;
    if (!line_walk_done(w) && !reader.faulty && h->lines_said == lines && !line_walk_end(&w, lines))
        reader.faulty = true;
    if (reader.faulty) {
        set_error(error, "%s", "git diff-tree says what is not understood");
        return -1;
    }
    if (!line_walk_done(w) && h->lines_said < lines && ask_diff_tree(h, repo.place, &reader, error) != 0)
        return -1;
    for (int i = 0; i < count; ++i)
        dates[i] = line_walk_date(w, i);
    return 0;
}
