// What the read-back after each landing on FUSE costs by itself: every regular
// file of the current directory opened past the page cache (O_DIRECT), its status
// read before and after, read whole, closed. Nothing is compared or printed.
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

alignas(4096) static unsigned char block[1 << 20];

int main()
{
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return 1;
    long long total = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_type != DT_REG)
            continue;
        int fd = open(entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_DIRECT);
        if (fd < 0)
            fd = open(entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat status;
        fstat(fd, &status);
        for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;)
            total += got;
        fstat(fd, &status);
        close(fd);
    }
    closedir(dir);
    return total > 0 ? 0 : 1;
}
