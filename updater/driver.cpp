#include "updater/driver.h"

#include "fsport/find.h"
#include "fsport/probe.h"
#include "fsport/replace.h"
#include "support/report.h"
#include "updater/file_kinds.h"
#include "updater/progress.h"
#include "updater/tag_check.h"
#include "updater/tag_rewrite.h"

#include <cerrno>
#include <cstdio>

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

int walk(find_data* search, scratch_area* area)
{
    static file_probe probe;
    static check_result found;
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
        probe_file(&probe, this_directory, name);
        check_file(probe, *kind, &found);
        print_check(name, found);
        switch (found.outcome) {
        case check_outcome::not_opened:
        case check_outcome::no_text:  // reported; it can never be stamped, so the walk goes on
        case check_outcome::up_to_date:
        case check_outcome::release_date:
            probe_close(&probe);
            break;
        case check_outcome::unreadable:
            probe_close(&probe);
            return 1;
        case check_outcome::stamp_keeping_first:
        case check_outcome::stamp_replacing_first:
            switch (rewrite_tag(area, "", name, &probe, found)) {
            case rewrite_result::stamped:
                return 0;  // one file per run
            case rewrite_result::lasting:
                break;     // reported like a file that cannot be opened
            case rewrite_result::failed:
            case rewrite_result::stamped_unsafe:
                return 1;
            }
            break;
        }
    } while (find_next(search) == 0);
    return end_of_listing(search);
}

}  // namespace

int run_updater()
{
    replace_make_scratch_dir(this_directory);  // it may be there already; a rewrite reports what it lacks
    scratch_area area;
    scratch_init(&area, this_directory);
    find_data search;
    const int status = walk(&search, &area);
    find_close(&search);
    scratch_close(&area, false);  // the classic run leaves it in place
    return status;
}
