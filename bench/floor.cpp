// The system-call floor of a check pass: list the current directory, open each
// entry, read its first bytes, close it. Nothing is printed or decided. With
// --stat it also reads each file's status, as a check must to learn its date.
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const bool with_status = argc > 1 && std::strcmp(argv[1], "--stat") == 0;
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return 1;
    char first[128];
    long total = 0;
    while (const dirent* entry = readdir(dir)) {
        const int fd = open(entry->d_name, O_RDONLY | O_NONBLOCK);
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
    return total > 0 ? 0 : 1;
}
