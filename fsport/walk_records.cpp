#include "fsport/walk_records.h"

#include "fsport/sizes.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Records live in chunks that never move, so that a worker may read one while the
// walk makes others.
enum { chunk_records = 128, most_chunks = 8192 };

// What the workers read (the descriptor, the generation) and what the walk counts
// for each entry (the holds) lie on lines apart.
struct alignas(64) directory_record {
    int fd;
    unsigned generation;
    int parent;          // -1 for a directory named on the command line
    int operand;         // the operand whose walk made it
    char* path;          // a top record: its path as given (may be long)
    char name[name_size];  // a child: its own name
    alignas(64) unsigned refs;  // the walk's hold, entries in flight, children
    int next_free;
};

alignas(64) directory_record* chunks[most_chunks];  // read by the workers: no other variable on its lines
int chunk_count = 0;
int free_records = -1;
int records_in_use = 0;
char* shown = nullptr;  // the path being shown
std::size_t shown_room = 0;

directory_record& record(int index)
{
    return chunks[index / chunk_records][index % chunk_records];
}

}  // namespace

int new_record(int fd, int parent, int operand, const char* name, std::size_t length)
{
    if (free_records < 0) {
        if (chunk_count == most_chunks)
            std::abort();  // a million directories held at once
        void* room = std::aligned_alloc(alignof(directory_record), chunk_records * sizeof(directory_record));
        if (room == nullptr)
            std::abort();
        std::memset(room, 0, chunk_records * sizeof(directory_record));
        chunks[chunk_count] = static_cast<directory_record*>(room);
        for (int i = chunk_records - 1; i >= 0; --i) {
            chunks[chunk_count][i].next_free = free_records;
            free_records = chunk_count * chunk_records + i;
        }
        ++chunk_count;
    }
    const int index = free_records;
    directory_record& r = record(index);
    free_records = r.next_free;
    ++records_in_use;
    r.fd = fd;
    ++r.generation;
    r.refs = 1;
    r.parent = parent;
    r.operand = parent >= 0 ? record(parent).operand : operand;
    r.path = nullptr;
    r.name[0] = '\0';
    if (parent >= 0) {
        std::memcpy(r.name, name, length);
        r.name[length] = '\0';
        ++record(parent).refs;
    } else {
        r.path = static_cast<char*>(std::malloc(length + 1));
        if (r.path == nullptr)
            std::abort();
        std::memcpy(r.path, name, length);
        r.path[length] = '\0';
    }
    return index;
}

const char* top_path(int directory)
{
    return record(directory).path;
}

bool records_let_go()
{
    if (records_in_use > 0)
        return false;
    for (int i = 0; i < chunk_count; ++i)
        std::free(chunks[i]);
    chunk_count = 0;
    free_records = -1;
    std::free(shown);
    shown = nullptr;
    shown_room = 0;
    return true;
}

void walk_hold(int directory)
{
    ++record(directory).refs;
}

void walk_release(int directory)
{
    while (directory >= 0) {
        directory_record& r = record(directory);
        if (--r.refs > 0)
            return;
        close(r.fd);
        r.fd = -1;
        std::free(r.path);
        r.path = nullptr;
        const int parent = r.parent;
        r.next_free = free_records;
        free_records = directory;
        --records_in_use;
        directory = parent;  // a child held its parent
    }
}

int walk_directory_fd(int directory)
{
    return record(directory).fd;
}

unsigned walk_directory_generation(int directory)
{
    return record(directory).generation;
}

int walk_operand_of(int directory)
{
    return record(directory).operand;
}

std::size_t walk_below(int directory, const char* name, char* out, std::size_t size)
{
    // The length first, from the record up to (not into) the top, then the text.
    const std::size_t name_length = std::strlen(name);
    std::size_t total = name_length;
    for (int d = directory; d >= 0 && record(d).parent >= 0; d = record(d).parent)
        total += std::strlen(record(d).name) + 1;
    if (total + 1 > size)
        return total;
    std::size_t end = total;
    out[end] = '\0';
    end -= name_length;
    std::memcpy(out + end, name, name_length);
    for (int d = directory; d >= 0 && record(d).parent >= 0; d = record(d).parent) {
        const std::size_t length = std::strlen(record(d).name);
        out[--end] = '/';
        end -= length;
        std::memcpy(out + end, record(d).name, length);
    }
    return total;
}

const char* walk_shown(int directory, const char* name, std::size_t* length)
{
    // The length first, from the record up to the top, then the text from the end.
    const std::size_t name_length = std::strlen(name);
    std::size_t total = 0;
    for (int d = directory; d >= 0; d = record(d).parent) {
        const directory_record& r = record(d);
        total += (r.parent >= 0 ? std::strlen(r.name) : std::strlen(r.path)) + 1;
    }
    total += name_length;
    if (total + 1 > shown_room) {
        shown_room = total + 256;
        shown = static_cast<char*>(std::realloc(shown, shown_room));
        if (shown == nullptr)
            std::abort();
    }
    // Each child stands after a slash; a top record's path needs one before what
    // follows unless it ends in one or is empty (the current directory, shown bare).
    std::size_t end = total;
    std::memcpy(shown + end - name_length, name, name_length);
    end -= name_length;
    bool follows = name_length > 0;
    for (int d = directory; d >= 0; d = record(d).parent) {
        const directory_record& r = record(d);
        const char* part = r.parent >= 0 ? r.name : r.path;
        const std::size_t part_length = std::strlen(part);
        const bool slash = follows && part_length > 0 && part[part_length - 1] != '/';
        if (slash)
            shown[--end] = '/';
        end -= part_length;
        std::memcpy(shown + end, part, part_length);
        follows = true;
    }
    // Room was counted for a slash after every part; the text starts where it starts.
    const char* text = shown + end;
    const std::size_t shown_length = total - end;
    shown[total] = '\0';
    *length = shown_length;
    return text;
}
