/*
 * Turns the text of rev-list into a graph of commits numbered in the order listed, and writes from
 * it the lines that diff-tree reads. git_graph_parse records each commit with read_line, hashes
 * the ids, and then looks up parents and boundaries through git_graph_find. Ids are not copied:
 * the graph keeps offsets into text, which must stay unchanged as long as the graph is used.
 * git_graph_pairs needs a graph that has been parsed.
 */
#include "fsport/git_graph.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Gives -1 for anything but a digit or a lower-case a to f; an id in capitals is therefore
// refused.
int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The first 16 digits of an id: as good a hash as any, an id being one already.
unsigned long long id_hash(const char* id)
{
    unsigned long long value = 0;
    // Sixteen digits of 4 bits fill the 64 bits exactly. The digits must have passed is_id, since
    // a -1 here would overwrite the bits gathered so far.
    for (int i = 0; i < 16; ++i)
        value = value << 4 | static_cast<unsigned>(hex_value(id[i]));
    return value;
}

bool is_id(const char* text, std::size_t length)
{
    if (length != 40 && length != 64)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (hex_value(text[i]) < 0)
            return false;
    return true;
}

// Fills an open-addressed table whose size is a power of two, so that a mask does for a remainder.
// It has at least two slots for each commit (256 for 100 commits), which leaves empty ones for
// every search to end at.
void hash_ids(git_graph* g)
{
    std::size_t size = 16;
    while (size < 2 * g->id_at.size())
        size *= 2;
    g->slots.assign(size, 0);
    for (int c = 0; c < g->count(); ++c) {
        std::size_t at = id_hash(g->id(c)) & (size - 1);
        while (g->slots[at] != 0)
            at = (at + 1) & (size - 1);
        // Commits count from 0 and 0 marks an empty slot, hence the 1 added.
        g->slots[at] = c + 1;
    }
}

// One line of the format "\0ID TIME PARENT...": the commit, and where its
// parents' ids are (resolved once every commit is known). False when it is not one.
bool read_line(git_graph* g, unsigned long at, unsigned long end, std::vector<unsigned long>* parent_ids)
{
    const char* text = g->text.data();
    const char* id = text + at + 1;
    const char* space = static_cast<const char*>(std::memchr(id, ' ', end - at - 1));
    if (space == nullptr || !is_id(id, static_cast<std::size_t>(space - id)))
        return false;
    const int length = static_cast<int>(space - id);
    // The first commit sets the id length, and a later one of another length fails the parse.
    if (g->id_length != 0 && length != g->id_length)
        return false;
    g->id_length = length;
    char* after;
    const long long time = std::strtoll(space + 1, &after, 10);
    // No digits at all leave after where the number should begin; anything but a space or newline
    // behind them is not this format either.
    if (after == space + 1 || (*after != ' ' && *after != '\n'))
        return false;
    g->id_at.push_back(static_cast<unsigned long>(id - text));
    g->time.push_back(time);
    // Noted before this commit's parents are added, so it is where they begin.
    g->parents_from.push_back(static_cast<int>(parent_ids->size()));
    for (const char* p = after; p < text + end && *p == ' ';) {
        ++p;
        if (p + length > text + end || !is_id(p, static_cast<std::size_t>(length)))
            return p == text + end;  // "%P" of a commit without parents leaves a space
        // An offset for now: a parent is listed after its children and has no number yet.
        parent_ids->push_back(static_cast<unsigned long>(p - text));
        p += length;
    }
    return true;
}

// Marks the commits of the shallow file, one id a line.
void mark_boundaries(git_graph* g, const char* shallow_file)
{
    // One flag for each commit, set to 0 first, so the array is complete even if the file cannot
    // be opened.
    g->boundary.assign(g->time.size(), 0);
    const int fd = open(shallow_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;  // no boundary: the clone was deepened to its roots meanwhile
    std::vector<char> ids;
    char block[8192];
    for (ssize_t got; (got = read(fd, block, sizeof block)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        ids.insert(ids.end(), block, block + got);
    }
    close(fd);
    for (std::size_t at = 0; at + static_cast<std::size_t>(g->id_length) <= ids.size();) {
        // The shallow file may name commits that HEAD does not reach; those give -1 and are passed
        // over.
        const int c = git_graph_find(*g, ids.data() + at, static_cast<std::size_t>(g->id_length));
        if (c >= 0)
            g->boundary[static_cast<std::size_t>(c)] = 1;
        const char* newline = static_cast<const char*>(std::memchr(ids.data() + at, '\n', ids.size() - at));
        at = newline != nullptr ? static_cast<std::size_t>(newline - ids.data()) + 1 : ids.size();
    }
}

}  // namespace

int git_graph_find(const git_graph& g, const char* id, std::size_t length)
{
    // Ids are matched whole, so an abbreviated one is not found. The check also comes before
    // id_hash, which needs 16 valid digits.
    if (g.slots.empty() || static_cast<int>(length) != g.id_length || !is_id(id, length))
        return -1;
    const std::size_t mask = g.slots.size() - 1;
    // Goes slot by slot from the hashed one, wrapping at the end, until the id matches in full or
    // an empty slot shows that it is absent.
    for (std::size_t at = id_hash(id) & mask; g.slots[at] != 0; at = (at + 1) & mask)
        if (std::memcmp(g.id(g.slots[at] - 1), id, length) == 0)
            return g.slots[at] - 1;
    return -1;
}

// Each commit as "commit ID" (rev-list's own line, passed over) and ours.
const char* const git_graph_arguments[] = {"rev-list", "--topo-order", "--format=%x00%H %at %P", "HEAD", "--", nullptr};

int git_graph_parse(const git_place& place, git_graph* g, git_error* error)
{
    std::vector<unsigned long> parent_ids;
    for (unsigned long at = 0; at < g->text.size();) {
        const char* line = g->text.data() + at;
        const char* newline = static_cast<const char*>(std::memchr(line, '\n', g->text.size() - at));
        const unsigned long end = newline != nullptr ? static_cast<unsigned long>(newline - g->text.data())
                                                     : static_cast<unsigned long>(g->text.size());
        if (line[0] == '\0' && !read_line(g, at, end, &parent_ids)) {
            set_error(error, "%s", "git rev-list says what is not understood");
            return -1;
        }
        at = end + 1;
    }
    // One more offset than there are commits, so that parent_count works for the last one too.
    // Commits with 1, 2 and 0 parents give 0, 1, 3, 3.
    g->parents_from.push_back(static_cast<int>(parent_ids.size()));
    // Parents and boundaries are both looked up in this table, so it comes before them.
    hash_ids(g);
    g->parents.resize(parent_ids.size());
    for (std::size_t i = 0; i < parent_ids.size(); ++i) {
        g->parents[i] = git_graph_find(*g, g->text.data() + parent_ids[i], static_cast<std::size_t>(g->id_length));
        // Every parent must have a number of its own, since git_graph_pairs uses it as an index.
        if (g->parents[i] < 0) {
            set_error(error, "%s", "git rev-list names a parent it does not list");
            return -1;
        }
    }
    if (place.shallow)
        mark_boundaries(g, place.shallow_file);
    else
        g->boundary.assign(g->time.size(), 0);
    return 0;
}

int git_graph_pairs(const git_graph& g, std::vector<unsigned long>* line_at)
{
    const int fd = memfd_create("git-pairs", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::vector<char> block;
    // A block is written out once it reaches 65536 bytes, so it can pass that by one line: two ids
    // of 64 digits, a space and a newline.
    block.reserve(65536 + 2 * 65 + 2);
    // Writes the block in as many pieces as it takes and empties it. After the last one the file
    // is wound back, because diff-tree reads from where the descriptor stands.
    auto put = [&](bool last) {
        for (std::size_t done = 0; done < block.size();) {
            const ssize_t put = write(fd, block.data() + done, block.size() - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += static_cast<std::size_t>(put);
        }
        block.clear();
        return !last || lseek(fd, 0, SEEK_SET) == 0;
    };
    line_at->clear();
    unsigned long written_before = 0;  // bytes of the lines in earlier blocks
    const std::size_t length = static_cast<std::size_t>(g.id_length);
    bool written = true;
    for (int c = 0; c < g.count() && written; ++c) {
        const int parents = g.parent_count(c);
        // A merge with two parents gives two lines, and a commit with none still gets its one.
        for (int k = 0; k < (parents > 0 ? parents : 1) && written; ++k) {
            // Where the line begins in the file: the bytes of earlier blocks and those still
            // waiting in this one.
            line_at->push_back(written_before + block.size());
            block.insert(block.end(), g.id(c), g.id(c) + length);
            if (parents > 0) {
                block.push_back(' ');
                block.insert(block.end(), g.id(g.parent(c, k)), g.id(g.parent(c, k)) + length);
            }
            block.push_back('\n');
            if (block.size() >= 65536) {
                // Counted before put empties the block.
                written_before += block.size();
                written = put(false);
            }
        }
    }
    // The end of the last line, so line_at holds one more offset than there are lines.
    line_at->push_back(written_before + block.size());
    if (!written || !put(true)) {
        // close may change errno, so it is saved for the caller. A write that took nothing may
        // have set none, and EIO stands in.
        const int saved = errno != 0 ? errno : EIO;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
