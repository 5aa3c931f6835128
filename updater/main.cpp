// lmstamp: keeps a date stamp on the first line of the text files of the current
// directory.
#include "fsport/confine.h"
#include "fsport/console.h"
#include "fsport/replace.h"
#include "updater/driver.h"
#include "updater/progress.h"

#include <cstdio>
#include <unistd.h>

int main()
{
    // A closed standard stream must not lend its number to a file opened later.
    if (console_reserve_standard_streams() != 0)
        return 1;
    // Progress lines: by line on a terminal, otherwise in 16 KiB blocks. Standard
    // error stays unbuffered.
    static char stdout_buffer[16384];
    std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof stdout_buffer);
    replace_guard_signals();
    const char* const here[] = {"."};
    confine_writes_beneath(here, 1);
    const int status = run_updater();
    return progress_finish() != 0 ? 1 : status;
}
