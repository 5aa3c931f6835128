#include "updater/driver.h"

#include "fsport/find.h"
#include "support/report.h"
#include "updater/file_kinds.h"
#include "updater/progress.h"
#include "updater/tag_check.h"
#include "updater/tag_rewrite.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace {

// The listing is over: a normal end, unless it ended because it failed.
int end_of_listing(const find_data* search)
{
    if (search->error != 0) {
        errno = search->error;
        print_error(stderr, "Unable to search the current directory");
        return 1;
    }
    return 0;
}

int walk(find_data* search)
{
    static stamp_job job;
    if (find_first("*.*", 0, search) != 0)
        return end_of_listing(search);
    do {
        const char* name = search->entry.name;
        const file_kind* kind = classify(name);
        if (kind == nullptr) {
            progress_column(name, " > Skipping\n");
            continue;
        }
        progress_line("Found ", name);
        switch (check_tag(name, search, kind, &job)) {
        case check_outcome::not_opened:
        case check_outcome::up_to_date:
        case check_outcome::release_date:
            break;
        case check_outcome::unreadable:
            return 1;
        case check_outcome::rewrite_keeping_first:
        case check_outcome::rewrite_replacing_first:
            return rewrite_tag(name, search, &job);  // one file per run
        }
    } while (find_next(search) == 0);
    return end_of_listing(search);
}

}  // namespace

int run_updater()
{
    mkdir(temp_dir, 0777);  // it may be there already; a rewrite reports what it lacks
    find_data search;
    const int status = walk(&search);
    find_close(&search);
    return status;
}
