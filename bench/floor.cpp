// The system-call floor of a check pass: list the current directory, open each
// entry, read its first bytes, close it. Nothing is printed or decided.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int main()
{
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return 1;
    char first[128];
    long total = 0;
    while (const dirent* entry = readdir(dir)) {
        const int fd = open(entry->d_name, O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            continue;
        const ssize_t got = read(fd, first, sizeof first);
        total += got > 0 ? got : 0;
        close(fd);
    }
    closedir(dir);
    return total > 0 ? 0 : 1;
}
