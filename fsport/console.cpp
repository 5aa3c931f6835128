#include "fsport/console.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int console_reserve_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0)
            return -1;
        if (null != fd) {  // the lowest free number is this one, unless a lower one was free too
            dup2(null, fd);
            close(null);
        }
    }
    return 0;
}
