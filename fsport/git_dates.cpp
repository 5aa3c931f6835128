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
// Every path is walked at once. One rev-list lists the history from HEAD, every
// commit before its parents (--topo-order, whatever the dates say), so that a
// path's line has reached a commit from every child before the commit comes up.
// One diff-tree reads a line for each commit and each of its parents in turn
// (--stdin, from a file in memory) and prints, for each line and in its order,
// the commit's id (--always: an empty difference too) and the paths in which the
// two differ (-r -z --name-status --no-renames, --root for a commit without
// parents). Each commit carries the set of asked paths whose line has come to it;
// sets that meet are joined, a path that leaves its set alone gets a new place,
// so the work grows with what git prints, not with paths times commits. Once
// every path is named, git is stopped.
#include "fsport/git_dates.h"

#include "fsport/git_graph.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

const unsigned long long fnv_basis = 14695981039346656037ULL, fnv_prime = 1099511628211ULL;

// The asked paths, each distinct one once, hashed by its bytes.
struct asked_paths {
    std::vector<const char*> text;
    std::vector<std::size_t> length;
    std::vector<int> slots;  // a path + 1, 0 for none
    std::vector<unsigned long long> hash;

    int find(const char* path, std::size_t size, unsigned long long h) const
    {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t at = h & mask; slots[at] != 0; at = (at + 1) & mask) {
            const int p = slots[at] - 1;
            if (hash[static_cast<std::size_t>(p)] == h && length[static_cast<std::size_t>(p)] == size &&
                std::memcmp(text[static_cast<std::size_t>(p)], path, size) == 0)
                return p;
        }
        return -1;
    }
};

unsigned long long hash_of(const char* bytes, std::size_t size)
{
    unsigned long long h = fnv_basis;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ static_cast<unsigned char>(bytes[i])) * fnv_prime;
    return h;
}

// Each asked path's distinct path.
void gather(asked_paths* a, const char* const paths[], int count, std::vector<int>* distinct_of)
{
    std::size_t size = 16;
    while (size < 2 * static_cast<std::size_t>(count))
        size *= 2;
    a->slots.assign(size, 0);
    for (int i = 0; i < count; ++i) {
        const std::size_t length = std::strlen(paths[i]);
        const unsigned long long h = hash_of(paths[i], length);
        int p = a->find(paths[i], length, h);
        if (p < 0) {
            p = static_cast<int>(a->text.size());
            a->text.push_back(paths[i]);
            a->length.push_back(length);
            a->hash.push_back(h);
            std::size_t at = h & (size - 1);
            while (a->slots[at] != 0)
                at = (at + 1) & (size - 1);
            a->slots[at] = p + 1;
        }
        distinct_of->push_back(p);
    }
}

struct history_walk {
    const git_graph* g;
    asked_paths asked;
    std::vector<git_date> result;  // of each distinct path
    int settled = 0;               // paths named, or whose line ended

    // The sets: nodes joined under a root, each set's nodes also on a list kept at
    // its root. A node stands for a path, or for none once that path left it.
    std::vector<int> up, next, head, tail, node_path;
    std::vector<int> node_of;   // each path's node
    std::vector<int> set_of;    // each commit's set (its root), -1 for none

    // The commit in hand: what its differences from its parents so far say.
    std::vector<int> marked_at, changed;  // of each path: the commit, and from how many parents it differs
    std::vector<int> touched;
    int commit = -1, slot = 0;
    long line = 0;  // lines of diff-tree begun

    int root(int n)
    {
        while (up[static_cast<std::size_t>(n)] != n) {
            up[static_cast<std::size_t>(n)] = up[static_cast<std::size_t>(up[static_cast<std::size_t>(n)])];
            n = up[static_cast<std::size_t>(n)];
        }
        return n;
    }

    int new_node(int path)
    {
        const int n = static_cast<int>(up.size());
        up.push_back(n);
        next.push_back(-1);
        head.push_back(n);
        tail.push_back(n);
        node_path.push_back(path);
        return n;
    }

    // The set of root r joins the commit's.
    void join(int c, int r)
    {
        int& own = set_of[static_cast<std::size_t>(c)];
        if (own < 0) {
            own = r;
            return;
        }
        up[static_cast<std::size_t>(r)] = own;
        next[static_cast<std::size_t>(tail[static_cast<std::size_t>(own)])] = head[static_cast<std::size_t>(r)];
        tail[static_cast<std::size_t>(own)] = tail[static_cast<std::size_t>(r)];
    }

    bool waiting_at(int p, int c)
    {
        const int own = set_of[static_cast<std::size_t>(c)];
        const int n = node_of[static_cast<std::size_t>(p)];
        return own >= 0 && node_path[static_cast<std::size_t>(n)] == p && root(n) == own;
    }

    void settle(int p, git_date date)
    {
        result[static_cast<std::size_t>(p)] = date;
        node_path[static_cast<std::size_t>(node_of[static_cast<std::size_t>(p)])] = -1;
        ++settled;
    }

    void move(int p, int c)
    {
        node_path[static_cast<std::size_t>(node_of[static_cast<std::size_t>(p)])] = -1;
        const int n = new_node(p);
        node_of[static_cast<std::size_t>(p)] = n;
        join(c, n);
    }
};

// A path that differs between the commit in hand and its parent of this line.
void mark(history_walk* w, int p)
{
    const std::size_t at = static_cast<std::size_t>(p);
    if (!w->waiting_at(p, w->commit))
        return;
    if (w->slot == 0) {
        if (w->marked_at[at] == w->commit)
            return;  // named twice by one line: the path and what lies below it
        w->marked_at[at] = w->commit;
        w->changed[at] = 1;
        w->touched.push_back(p);
    } else if (w->marked_at[at] == w->commit && w->changed[at] == w->slot) {
        w->changed[at] = w->slot + 1;  // it differs from each parent so far
    }
}

// A path diff-tree names: the asked paths it is, or lies below.
void entry(history_walk* w, const char* path, std::size_t length)
{
    if (w->set_of[static_cast<std::size_t>(w->commit)] < 0)
        return;  // no line comes this way
    unsigned long long h = fnv_basis;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i == length || path[i] == '/') {
            const int p = w->asked.find(path, i, h);
            if (p >= 0)
                mark(w, p);
        }
        if (i < length)
            h = (h ^ static_cast<unsigned char>(path[i])) * fnv_prime;
    }
}

// The commit in hand has shown all its differences: each path that came to it is
// named by it or goes on to a parent.
void finish_commit(history_walk* w)
{
    const git_graph& g = *w->g;
    const int c = w->commit;
    const int r = w->set_of[static_cast<std::size_t>(c)];
    const int parents = g.parent_count(c);
    if (r < 0)
        return;
    const git_date named = g.boundary[static_cast<std::size_t>(c)] ? git_date{git_dating::beyond_boundary, 0}
                                                                     : git_date{git_dating::dated, g.time[static_cast<std::size_t>(c)]};
    for (const int p : w->touched) {
        const int k = w->changed[static_cast<std::size_t>(p)];
        if (k >= parents)
            w->settle(p, named);  // it differs from every parent (or, without one, the commit holds it)
        else
            w->move(p, g.parent(c, k));  // the first parent that has it as it is
    }
    w->touched.clear();
    w->set_of[static_cast<std::size_t>(c)] = -1;
    if (parents > 0) {
        w->join(g.parent(c, 0), r);
        return;
    }
    for (int n = w->head[static_cast<std::size_t>(r)]; n >= 0; n = w->next[static_cast<std::size_t>(n)])
        if (w->node_path[static_cast<std::size_t>(n)] >= 0)
            w->settle(w->node_path[static_cast<std::size_t>(n)], {git_dating::not_found, 0});  // the line ends
}

// The header of diff-tree's next line: the line before it is whole. False when it
// is not the commit the line names.
bool next_line(history_walk* w, const char* id)
{
    const git_graph& g = *w->g;
    if (w->line > 0) {
        const int lines = std::max(1, g.parent_count(w->commit));
        if (++w->slot == lines) {
            finish_commit(w);
            ++w->commit;
            w->slot = 0;
        }
    } else {
        w->commit = 0;
    }
    ++w->line;
    return w->commit < g.count() && std::memcmp(id, g.id(w->commit), static_cast<std::size_t>(g.id_length)) == 0;
}

// Reads diff-tree's fields as they come: a header, or a status and its path.
struct field_reader {
    history_walk* w;
    bool path_next = false;
    bool faulty = false;

    void take(const char* text, std::size_t length)
    {
        if (path_next) {
            entry(w, text, length);
            path_next = false;
        } else if (static_cast<int>(length) == w->g->id_length) {
            faulty = faulty || !next_line(w, text);
        } else if (length > 0 && length < 8 && w->line > 0) {
            path_next = true;  // a status: M, A, D, T, ...
        } else {
            faulty = true;
        }
    }
};

int walk_history(history_walk* w, const git_place& place, int pairs, long lines, git_error* error)
{
    static const char* const args[] = {"diff-tree", "--stdin", "--always", "-r", "-z", "--name-status",
                                       "--no-renames", "--root", "--no-ext-diff", "--ignore-submodules=none",
                                       nullptr};
    git_run run;
    const bool started = start_git(place.top, args, pairs, &run, error);
    close(pairs);
    if (!started)
        return -1;
    field_reader reader{w};
    std::vector<char> field;  // a field that a read cut in two
    static char block[65536];
    long got = 0;
    const int asked = static_cast<int>(w->asked.text.size());
    while (w->settled < asked && !reader.faulty && (got = read_output(run, block, sizeof block)) > 0) {
        for (const char* at = block; at < block + got && !reader.faulty;) {
            const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(block + got - at)));
            if (nul == nullptr) {
                field.insert(field.end(), at, static_cast<const char*>(block + got));
                break;
            }
            if (field.empty()) {
                reader.take(at, static_cast<std::size_t>(nul - at));
            } else {
                field.insert(field.end(), at, nul);
                reader.take(field.data(), field.size());
                field.clear();
            }
            at = nul + 1;
        }
    }
    if (got == 0 && !reader.faulty && w->line > 0) {
        w->slot = std::max(1, w->g->parent_count(w->commit)) - 1;  // the last line: its commit is whole
        finish_commit(w);
        reader.faulty = w->line != lines;
    }
    const bool stopped = w->settled == asked;
    if (stopped || reader.faulty)
        kill(run.pid, SIGTERM);  // all that was asked is known: the rest of the history is not needed
    if (got < 0)
        set_error(error, "cannot read what git says: %s", std::strerror(errno));
    else if (reader.faulty && !stopped)
        set_error(error, "%s", "git diff-tree says what is not understood");
    return finish_git(&run, got >= 0 && (stopped || !reader.faulty), error, nullptr, stopped);
}

}  // namespace

int git_last_changes(const git_repo& repo, const char* const paths[], int count, git_date dates[], git_error* error)
{
    error->message[0] = '\0';
    for (int i = 0; i < count; ++i)
        dates[i] = {git_dating::not_found, 0};
    if (count == 0)
        return 0;
    git_graph graph;
    if (git_graph_load(repo.place, &graph, error) != 0)
        return -1;
    history_walk w;
    w.g = &graph;
    std::vector<int> distinct_of;
    gather(&w.asked, paths, count, &distinct_of);
    const std::size_t distinct = w.asked.text.size();
    w.result.assign(distinct, {git_dating::not_found, 0});
    w.node_of.resize(distinct);
    w.marked_at.assign(distinct, -1);
    w.changed.assign(distinct, 0);
    w.set_of.assign(static_cast<std::size_t>(graph.count()), -1);
    // Every line starts at HEAD, the first commit listed.
    for (std::size_t p = 0; p < distinct && graph.count() > 0; ++p) {
        w.node_of[p] = w.new_node(static_cast<int>(p));
        w.join(0, w.node_of[p]);
    }
    long lines = 0;
    const int pairs = graph.count() > 0 ? git_graph_pairs(graph, &lines) : -1;
    if (graph.count() > 0 && pairs < 0) {
        set_error(error, "cannot run git: %s", std::strerror(errno));
        return -1;
    }
    if (pairs >= 0 && walk_history(&w, repo.place, pairs, lines, error) != 0)
        return -1;
    for (int i = 0; i < count; ++i)
        dates[i] = w.result[static_cast<std::size_t>(distinct_of[static_cast<std::size_t>(i)])];
    return 0;
}
