// lmstamp: keeps a date stamp on the first line of the text files of a directory.
#include "fsport/confine.h"
#include "fsport/console.h"
#include "fsport/replace.h"
#include "updater/driver.h"
#include "updater/options.h"
#include "updater/progress.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    // A closed standard stream must not lend its number to a file opened later.
    if (console_reserve_standard_streams() != 0)
        return 1;
    // Progress lines: by line on a terminal, otherwise in 16 KiB blocks. Standard
    // error stays unbuffered.
    static char stdout_buffer[16384];
    std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof stdout_buffer);

    static options o;
    switch (parse_options(argc, argv, &o)) {
    case parse_result::bad_usage:
        return 2;
    case parse_result::done:
        return progress_finish();
    case parse_result::run:
        break;
    }
    replace_guard_signals();
    int status;
    if (o.mode == run_mode::classic) {
        const char* const here[] = {"."};
        confine_writes_beneath(here, nullptr, 1);
        status = run_updater();
    } else {
        status = run_with_options(o);
    }
    if (progress_finish() != 0 && status == 0)
        status = o.check ? 2 : 1;
    return status;
}
