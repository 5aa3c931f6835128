// lmstamp: keeps a date stamp on the first line of the text files of a directory.
#include "fsport/confine.h"
#include "fsport/console.h"
#include "fsport/replace.h"
#include "updater/notices.h"
#include "updater/options.h"
#include "updater/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // A closed standard stream must not lend its number to a file opened later.
    if (console_reserve_standard_streams() != 0)
        return 1;
    static options o;
    switch (parse_options(argc, argv, &o)) {
    case parse_result::bad_usage:
        return 2;
    case parse_result::done:
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            report_write_error(errno);
            return 1;
        }
        return 0;
    case parse_result::run:
        break;
    }
    replace_guard_signals();
    int error = 0;
    const confinement confined = confine_writes_to_operands(o.operands, o.operand_count, &error);
    if (confined != confinement::in_force && o.output == verbosity::verbose)
        report_unconfined(confined == confinement::unavailable ? "the kernel has no Landlock" : std::strerror(error));
    return run(o);
}
