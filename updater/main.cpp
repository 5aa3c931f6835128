// lmstamp: keeps a date stamp on the first line of the text files of the current
// directory. It takes no arguments.
#include "updater/driver.h"

#include <cstdio>
#include <unistd.h>

int main()
{
    // Progress lines: by line on a terminal, otherwise in 16 KiB blocks. Standard
    // error stays unbuffered.
    static char stdout_buffer[16384];
    std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof stdout_buffer);
    return run_updater();
}
