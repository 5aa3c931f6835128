/*
 * Runs rev-list and then diff-tree for one repository on a thread of its own, and lets readers
 * follow the output while it grows. tell is the thread: list builds the graph and the file of
 * pairs, then read_lines appends what diff-tree says to one fixed buffer. The lock guards the
 * stage, the counts, the pid of git and the wish to stop, and each advance wakes those in
 * git_history_wait. Bytes below whole do not change again, so they can be read without the lock.
 * git_history_stop ends git, joins the thread and frees everything.
 */
#include "fsport/git_history.h"

#include "fsport/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

const char* const git_history_diff_tree[] = {"diff-tree", "--stdin", "--always", "-r", "-z", "--name-status",
                                             "--no-renames", "--root", "--no-ext-diff", "--ignore-submodules=none",
                                             nullptr};

namespace {

const std::size_t block = 65536;

// The flag is set by another thread, in git_history_stop, hence the lock.
bool stopping(git_history* h)
{
    pthread_mutex_lock(&h->lock);
    const bool stop = h->stopping;
    pthread_mutex_unlock(&h->lock);
    return stop;
}

// Taking the lock also makes what the thread wrote earlier, such as the graph and the error,
// visible to whoever sees the new stage.
void publish(git_history* h, history_stage stage)
{
    pthread_mutex_lock(&h->lock);
    h->stage = stage;
    pthread_cond_broadcast(&h->moved);
    pthread_mutex_unlock(&h->lock);
}

// Starts git with the arguments unless the history is being stopped; the run's pid
// is kept where a stop finds it.
bool start(git_history* h, const char* const args[], int input, git_run* run)
{
    pthread_mutex_lock(&h->lock);
    // The check and the start share one hold of the lock. A stop thus comes before, and git is not
    // started, or after, and finds the pid to end; in between, it would miss a git that runs on.
    const bool started = !h->stopping && start_git(h->place.top, args, input, run, &h->error);
    if (started)
        h->git = run->pid;
    else if (h->stopping)
        set_error(&h->error, "%s", "stopped");
    pthread_mutex_unlock(&h->lock);
    return started;
}

// Waits for git; killed: stopped on purpose, however it ended.
int finish(git_history* h, git_run* run, bool ok, bool killed = false)
{
    pthread_mutex_lock(&h->lock);
    // Forgotten before git is waited for: after that the system may give the pid to another
    // process, which a stop must not signal.
    h->git = -1;
    const bool stopped = h->stopping || killed;
    pthread_mutex_unlock(&h->lock);
    return finish_git(run, ok, &h->error, nullptr, stopped);
}

bool list(git_history* h)
{
    git_run run;
    if (!start(h, git_graph_arguments, -1, &run))
        return false;
    char buffer[block];
    long got;
    // No lock is needed to fill text, as readers wait until the listing is over.
    while ((got = read_output(run, buffer, sizeof buffer)) > 0)
        h->graph.text.insert(h->graph.text.end(), buffer, buffer + got);
    if (got < 0)
        set_error(&h->error, "cannot read what git says: %s", std::strerror(errno));
    // finish comes first so that git is waited for even when reading failed; a history being
    // stopped is spared the parse.
    if (finish(h, &run, got == 0) != 0 || stopping(h) || git_graph_parse(h->place, &h->graph, &h->error) != 0)
        return false;
    h->pairs = h->graph.count() > 0 ? git_graph_pairs(h->graph, &h->line_at) : -1;
    if (h->pairs < 0) {
        set_error(&h->error, "cannot run git: %s", h->graph.count() > 0 ? std::strerror(errno) : "no commit");
        return false;
    }
    return true;
}

// Where the whole lines end in what is read: before the latest header, found by
// the fields (a header, or a status and its path).
struct line_finder {
    // Kept from one scan to the next. A field whose NUL has not come yet is left here and looked
    // at again after the next read.
    std::size_t at = 0;
    bool path_next = false;
    long headers = 0;
    // The paths of the latest header may still be coming, so the text is known to be whole just up
    // to it.
    std::size_t latest = 0;

    // False when a field fits nowhere. With 40-digit ids, a header, "M", "a.c" and a second header
    // begin at 0, 41, 43 and 47: latest becomes 47, and one line is whole.
    bool scan(const git_history& h)
    {
        while (at < h.size) {
            const char* nul = static_cast<const char*>(std::memchr(h.said + at, '\0', h.size - at));
            if (nul == nullptr)
                return true;
            const std::size_t length = static_cast<std::size_t>(nul - h.said) - at;
            // Asked before the length, since a path may be as long as an id or as short as a
            // status.
            if (path_next) {
                path_next = false;
            } else if (static_cast<int>(length) == h.graph.id_length) {
                latest = at;
                ++headers;
            } else if (length > 0 && length < 8 && headers > 0) {
                path_next = true;
            } else {
                return false;
            }
            at += length + 1;
        }
        return true;
    }
};

// Reads diff-tree's lines for good, or until the bound or a stop.
history_stage read_lines(git_history* h)
{
    git_run run;
    if (!start(h, git_history_diff_tree, h->pairs, &run))
        return history_stage::failed;
    line_finder lines;
    long got = 0;
    bool understood = true, cut = false;
    for (;;) {
        // A read stays within the buffer: with a bound of 100000 and 65536 bytes held, it asks for
        // at most 34464. No room left means that the history is cut.
        const std::size_t room = h->bound - h->size < block ? h->bound - h->size : block;
        cut = room == 0;
        if (cut || (got = read_output(run, h->said + h->size, room)) <= 0)
            break;
        pthread_mutex_lock(&h->lock);
        h->size += static_cast<std::size_t>(got);
        understood = lines.scan(*h);
        h->whole = lines.latest;
        // The line of the latest header is not counted, as it may be unfinished.
        h->lines_said = lines.headers > 0 ? lines.headers - 1 : 0;
        pthread_cond_broadcast(&h->moved);
        const bool stop = h->stopping || !understood;
        pthread_mutex_unlock(&h->lock);
        if (stop)
            break;
    }
    const bool ended = got == 0 && understood && !stopping(h);
    // Nothing more will be read from git, so it is told to end before finish waits for it.
    if (cut || !understood)
        kill(run.pid, SIGTERM);
    if (got < 0)
        set_error(&h->error, "cannot read what git says: %s", std::strerror(errno));
    else if (!understood)
        set_error(&h->error, "%s", "git diff-tree says what is not understood");
    // A cut is a success, and passing it as killed keeps the signal from counting as a failure of
    // git.
    if (finish(h, &run, cut || ended, cut) != 0)
        return history_stage::failed;
    if (cut)
        return history_stage::cut;
    // Each line of the pairs yields one header. line_at has one offset more than there are lines,
    // hence the 1 taken off.
    if (lines.headers != static_cast<long>(h->line_at.size()) - 1) {
        set_error(&h->error, "%s", "git diff-tree says what is not understood");
        return history_stage::failed;
    }
    pthread_mutex_lock(&h->lock);
    // No header follows the last line to show that it is whole; the end of the output does.
    h->whole = h->size;
    h->lines_said = lines.headers;
    pthread_mutex_unlock(&h->lock);
    return history_stage::ended;
}

// Each way out publishes a final stage, without which a reader would wait for good.
void* tell(void* argument)
{
    spawned_thread_roam();
    git_history* h = static_cast<git_history*>(argument);
    if (!list(h)) {
        publish(h, history_stage::failed);
        return nullptr;
    }
    publish(h, history_stage::reading);
    publish(h, read_lines(h));
    return nullptr;
}

}  // namespace

// Gives a history even when it fails: the failure is in its stage and error, and git_history_stop
// is still due.
git_history* git_history_start(const git_place& place, std::size_t bound)
{
    git_history* h = new git_history;
    h->place = place;
    h->bound = bound;
    pthread_mutex_init(&h->lock, nullptr);
    pthread_cond_init(&h->moved, nullptr);
    // Allocated once at its full bound, because readers use the buffer while it fills and growing
    // it could move it. At least one byte is asked for, so that null means a failure.
    h->said = static_cast<char*>(std::malloc(bound > 0 ? bound : 1));  // its pages are given as they are written
    if (h->said == nullptr) {
        set_error(&h->error, "cannot read what git says: %s", std::strerror(ENOMEM));
        h->stage = history_stage::failed;
        return h;
    }
    h->threaded = spawn_thread(&h->thread, tell, h, 256 * 1024, nullptr);
    // Without a thread the whole work is done here before returning, and later waits find a final
    // stage.
    if (!h->threaded)
        tell(h);
    return h;
}

// Sleeps until more than the given bytes are whole or the stage is final. A reader that has parsed
// 47 bytes passes 47 and wakes for the next whole line.
history_view git_history_wait(git_history* h, std::size_t whole)
{
    pthread_mutex_lock(&h->lock);
    while ((h->stage == history_stage::listing || h->stage == history_stage::reading) && h->whole <= whole)
        pthread_cond_wait(&h->moved, &h->lock);
    // Copied under one hold of the lock, so that the three values belong together.
    const history_view view{h->stage, h->whole, h->lines_said};
    pthread_mutex_unlock(&h->lock);
    return view;
}

// Takes null. No one may be waiting on or reading the history by now, as all of it is freed.
void git_history_stop(git_history* h)
{
    if (h == nullptr)
        return;
    pthread_mutex_lock(&h->lock);
    h->stopping = true;
    if (h->git > 0)
        kill(h->git, SIGTERM);
    pthread_mutex_unlock(&h->lock);
    // The thread uses the buffer, the descriptor and the lock, so it has to end before they go.
    if (h->threaded)
        pthread_join(h->thread, nullptr);
    if (h->pairs >= 0)
        close(h->pairs);
    std::free(h->said);
    pthread_cond_destroy(&h->moved);
    pthread_mutex_destroy(&h->lock);
    delete h;
}
