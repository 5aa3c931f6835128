/*
 * Follows the asked paths back through the commit graph to find, for each, the commit that gave it
 * its present state. line_walk_begin puts every distinct path in the set of commit 0;
 * line_walk_next opens each line of diff-tree, line_walk_entry marks the asked paths it names, and
 * line_walk_end closes the last commit. Once a commit's lines are over, finish_commit settles or
 * moves the marked paths and hands the remaining set to the first parent. Sets are union-find
 * trees whose nodes are also chained, so joining two takes constant time.
 */
#include "fsport/git_line_walk.h"

#include <algorithm>
#include <cstring>

namespace {

const unsigned long long fnv_basis = 14695981039346656037ULL, fnv_prime = 1099511628211ULL;

std::size_t at(int i)
{
    return static_cast<std::size_t>(i);
}

// Probing stops at the first empty slot, and gather leaves at least half the table empty, so it
// ends. The hash passed in must equal hash_of over the same bytes.
int find(const line_walk& w, const char* path, std::size_t size, unsigned long long h)
{
    const std::size_t mask = w.slots.size() - 1;
    for (std::size_t s = h & mask; w.slots[s] != 0; s = (s + 1) & mask) {
        const int p = w.slots[s] - 1;
        if (w.hash[at(p)] == h && w.length[at(p)] == size && std::memcmp(w.text[at(p)], path, size) == 0)
            return p;
    }
    return -1;
}

unsigned long long hash_of(const char* bytes, std::size_t size)
{
    unsigned long long h = fnv_basis;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ static_cast<unsigned char>(bytes[i])) * fnv_prime;
    return h;
}

// Each asked path's distinct path.
void gather(line_walk* w, const char* const paths[], int count)
{
    // A power of two, so that size - 1 is the mask, and at least twice the count: 9 paths get 32
    // slots.
    std::size_t size = 16;
    while (size < 2 * static_cast<std::size_t>(count))
        size *= 2;
    w->slots.assign(size, 0);
    for (int i = 0; i < count; ++i) {
        const std::size_t length = std::strlen(paths[i]);
        const unsigned long long h = hash_of(paths[i], length);
        int p = find(*w, paths[i], length, h);
        if (p < 0) {
            p = static_cast<int>(w->text.size());
            w->text.push_back(paths[i]);
            w->length.push_back(length);
            w->hash.push_back(h);
            std::size_t s = h & (size - 1);
            while (w->slots[s] != 0)
                s = (s + 1) & (size - 1);
            w->slots[s] = p + 1;
        }
        w->distinct_of.push_back(p);
    }
}

int root(line_walk* w, int n)
{
    while (w->up[at(n)] != n) {
        w->up[at(n)] = w->up[at(w->up[at(n)])];
        n = w->up[at(n)];
    }
    return n;
}

int new_node(line_walk* w, int path)
{
    const int n = static_cast<int>(w->up.size());
    w->up.push_back(n);
    w->next.push_back(-1);
    w->head.push_back(n);
    w->tail.push_back(n);
    w->node_path.push_back(path);
    return n;
}

// The set of root r joins the commit's.
void join(line_walk* w, int c, int r)
{
    int& own = w->set_of[at(c)];
    if (own < 0) {
        own = r;
        return;
    }
    // The receiving set keeps its root, so set_of stays right; r must itself be a root.
    w->up[at(r)] = own;
    w->next[at(w->tail[at(own)])] = w->head[at(r)];
    w->tail[at(own)] = w->tail[at(r)];
}

bool waiting_at(line_walk* w, int p, int c)
{
    const int own = w->set_of[at(c)];
    const int n = w->node_of[at(p)];
    return own >= 0 && w->node_path[at(n)] == p && root(w, n) == own;
}

void settle(line_walk* w, int p, git_date date)
{
    w->result[at(p)] = date;
    w->node_path[at(w->node_of[at(p)])] = -1;
    ++w->settled;
}

void move(line_walk* w, int p, int c)
{
    // A node cannot be cut out of a union-find tree, so the old one stays behind standing for no
    // path.
    w->node_path[at(w->node_of[at(p)])] = -1;
    const int n = new_node(w, p);
    w->node_of[at(p)] = n;
    join(w, c, n);
}

// A path that differs between the commit in hand and its parent of this line.
void mark(line_walk* w, int p)
{
    if (!waiting_at(w, p, w->commit))
        return;
    // With two parents, a path named in both lines goes from 1 to 2, one named only in the first
    // stays at 1, and one named only in the second is not touched.
    if (w->slot == 0) {
        if (w->marked_at[at(p)] == w->commit)
            return;  // named twice by one line: the path and what lies below it
        w->marked_at[at(p)] = w->commit;
        w->changed[at(p)] = 1;
        w->touched.push_back(p);
    } else if (w->marked_at[at(p)] == w->commit && w->changed[at(p)] == w->slot) {
        w->changed[at(p)] = w->slot + 1;  // it differs from each parent so far
    }
}

// The commit in hand has shown all its differences: each path that came to it is
// named by it or goes on to a parent.
void finish_commit(line_walk* w)
{
    const git_graph& g = *w->g;
    const int c = w->commit;
    const int r = w->set_of[at(c)];
    const int parents = g.parent_count(c);
    if (r < 0)
        return;
    const git_date named = g.boundary[at(c)] ? git_date{git_dating::beyond_boundary, 0}
                                             : git_date{git_dating::dated, g.time[at(c)]};
    // The count doubles as a parent's index: 1 with two parents sends the path to parent 1. These
    // paths must leave before the whole set joins parent 0 below.
    for (const int p : w->touched) {
        const int k = w->changed[at(p)];
        if (k >= parents)
            settle(w, p, named);  // it differs from every parent (or, without one, the commit holds it)
        else
            move(w, p, g.parent(c, k));  // the first parent that has it as it is
    }
    w->touched.clear();
    w->set_of[at(c)] = -1;
    if (parents > 0) {
        join(w, g.parent(c, 0), r);
        return;
    }
    for (int n = w->head[at(r)]; n >= 0; n = w->next[at(n)])
        if (w->node_path[at(n)] >= 0)
            settle(w, w->node_path[at(n)], {git_dating::not_found, 0});  // the line ends
}

}  // namespace

void line_walk_begin(line_walk* w, const git_graph& g, const char* const paths[], int count)
{
    *w = line_walk{};
    // Only pointers are kept, to the graph here and to the paths in text, so both must outlive the
    // walk.
    w->g = &g;
    gather(w, paths, count);
    const std::size_t distinct = w->text.size();
    w->result.assign(distinct, {git_dating::not_found, 0});
    w->node_of.resize(distinct);
    w->marked_at.assign(distinct, -1);
    w->changed.assign(distinct, 0);
    w->set_of.assign(at(g.count()), -1);
    for (std::size_t p = 0; p < distinct && g.count() > 0; ++p) {
        w->node_of[p] = new_node(w, static_cast<int>(p));
        join(w, 0, w->node_of[p]);
    }
}

bool line_walk_next(line_walk* w, const char* id)
{
    const git_graph& g = *w->g;
    if (w->line > 0) {
        // A commit without parents still takes up one line.
        if (++w->slot == std::max(1, g.parent_count(w->commit))) {
            finish_commit(w);
            ++w->commit;
            w->slot = 0;
        }
    } else {
        w->commit = 0;
    }
    ++w->line;
    // After false the commit may lie past the graph's end, so no line_walk_entry may follow.
    return w->commit < g.count() && std::memcmp(id, g.id(w->commit), static_cast<std::size_t>(g.id_length)) == 0;
}

void line_walk_entry(line_walk* w, const char* path, std::size_t length)
{
    if (w->set_of[at(w->commit)] < 0)
        return;  // no line comes this way
    unsigned long long h = fnv_basis;
    // For a/b/c this looks up a, a/b and a/b/c, since a change below an asked directory counts as
    // its own. At i the hash covers just the bytes before i, so one pass serves every prefix.
    for (std::size_t i = 0; i <= length; ++i) {
        if (i == length || path[i] == '/') {
            const int p = find(*w, path, i, h);
            if (p >= 0)
                mark(w, p);
        }
        if (i < length)
            h = (h ^ static_cast<unsigned char>(path[i])) * fnv_prime;
    }
}

bool line_walk_end(line_walk* w, long lines)
{
    if (w->line == 0)
        return lines == 0;
    w->slot = std::max(1, w->g->parent_count(w->commit)) - 1;
    // Finishing a commit is otherwise left to the line after it, and the last commit has none.
    finish_commit(w);
    return w->line == lines;
}
