// The system-call floor of a check pass over a tree, on one thread: walk the tree
// from the current directory (each directory listed once, its subdirectories by
// the entry type the listing gives), open each file, read its first bytes, close
// it. Nothing is printed or decided. With --stat it also reads each file's status,
// as a check must to learn its date.
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool with_status = false;
long total = 0;

void walk(int dir_fd)
{
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr)
        return;
    char first[128];
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (entry->d_type == DT_DIR) {
            const int sub = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY);
            if (sub >= 0)
                walk(sub);
            continue;
        }
        const int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat status;
        if (with_status)
            fstat(fd, &status);
        const ssize_t got = read(fd, first, sizeof first);
        total += got > 0 ? got : 0;
        close(fd);
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char** argv)
{
    with_status = argc > 1 && std::strcmp(argv[1], "--stat") == 0;
    walk(open(".", O_RDONLY | O_DIRECTORY));
    return total > 0 ? 0 : 1;
}
