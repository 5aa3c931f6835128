#include "fsport/operand_path.h"

#include "fsport/sizes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool is(const char* name, std::size_t length, const char* what)
{
    return std::strlen(what) == length && std::memcmp(name, what, length) == 0;
}

// Calls take(name, length) for each of the path's names, "." and empty ones left out.
template <typename Take>
void each_name(const char* path, Take take)
{
    for (const char* at = path; *at != '\0';) {
        const char* slash = std::strchr(at, '/');
        const std::size_t length = slash != nullptr ? static_cast<std::size_t>(slash - at) : std::strlen(at);
        if (length > 0 && !is(at, length, "."))
            take(at, length);
        at += length + (slash != nullptr ? 1 : 0);
    }
}

// A path held as "/NAME/NAME...", "" for the root, and NUL-ended on demand.
struct held_path {
    std::vector<char> bytes;

    void add(const char* name, std::size_t length)
    {
        bytes.push_back('/');
        bytes.insert(bytes.end(), name, name + length);
    }
    void drop_last()
    {
        while (!bytes.empty() && bytes.back() != '/')
            bytes.pop_back();
        if (!bytes.empty())
            bytes.pop_back();
    }
    // The first `length` bytes as a path to ask the system of.
    const char* as_path(std::size_t length, std::vector<char>* room) const
    {
        room->assign(bytes.begin(), bytes.begin() + static_cast<long>(length));
        if (room->empty())
            room->push_back('/');
        room->push_back('\0');
        return room->data();
    }
};

operand_place give(const char* path, std::size_t path_length, char* out, std::size_t size, std::size_t* length)
{
    *length = path_length;
    if (path_length < size) {
        if (path_length > 0)
            std::memcpy(out, path, path_length);
        out[path_length] = '\0';
    }
    return operand_place::below;
}

// Whether the directory, where it is there to be looked at, is really below the
// current directory: a path that reaches it through a symbolic link that leads
// elsewhere is not (patch follows no link out of its directory).
bool really_below_here(const char* directory)
{
    char here[path_size], there[path_size];
    if (realpath(directory[0] != '\0' ? directory : ".", there) == nullptr)
        return true;  // not there: the walk says so
    if (realpath(".", here) == nullptr)
        return false;
    const std::size_t length = std::strlen(here);
    return (length == 1 && here[0] == '/') ||
           (std::strncmp(here, there, length) == 0 && (there[length] == '/' || there[length] == '\0'));
}

}  // namespace

operand_place operand_below_here(const char* operand, char* out, std::size_t size, std::size_t* length)
{
    if (!really_below_here(operand))
        return operand_place::outside;
    bool up = false;
    each_name(operand, [&up](const char* name, std::size_t l) { up = up || is(name, l, ".."); });
    held_path path;
    if (operand[0] != '/' && !up) {
        each_name(operand, [&path](const char* name, std::size_t l) { path.add(name, l); });
        return path.bytes.empty() ? give("", 0, out, size, length)
                                  : give(path.bytes.data() + 1, path.bytes.size() - 1, out, size, length);
    }

    // From the top: the current directory's real path, then the operand's names,
    // each ".." taking back the name before it where that is no symbolic link.
    std::vector<char> room;
    if (operand[0] != '/') {
        std::vector<char> here(4096);
        while (getcwd(here.data(), here.size()) == nullptr) {
            if (errno != ERANGE)
                return operand_place::outside;
            here.resize(here.size() * 2);
        }
        each_name(here.data(), [&path](const char* name, std::size_t l) { path.add(name, l); });
    }
    bool after_link = false;
    each_name(operand, [&](const char* name, std::size_t l) {
        if (!is(name, l, "..")) {
            path.add(name, l);
            return;
        }
        struct stat status;
        after_link = after_link || (!path.bytes.empty() && lstat(path.as_path(path.bytes.size(), &room), &status) == 0 &&
                                    S_ISLNK(status.st_mode));
        path.drop_last();
    });
    if (after_link)
        return operand_place::link_then_up;
    // Below the current directory from the first of its leading paths that is it.
    struct stat here, leading;
    if (stat(".", &here) != 0)
        return operand_place::outside;
    for (std::size_t end = 0; end <= path.bytes.size(); ++end) {
        if (end < path.bytes.size() && path.bytes[end] != '/')
            continue;
        if (stat(path.as_path(end, &room), &leading) == 0 && leading.st_dev == here.st_dev &&
            leading.st_ino == here.st_ino) {
            const std::size_t from = end < path.bytes.size() ? end + 1 : end;
            return give(path.bytes.data() + from, path.bytes.size() - from, out, size, length);
        }
    }
    return operand_place::outside;
}
