#include "updater/driver.h"

#include "fsport/confine.h"
#include "fsport/find.h"
#include "fsport/probe.h"
#include "fsport/replace.h"
#include "fsport/utc_time.h"
#include "fsport/walk.h"
#include "support/report.h"
#include "support/xstrcmp.h"
#include "updater/file_kinds.h"
#include "updater/progress.h"
#include "updater/tag_check.h"
#include "updater/tag_rewrite.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

file_probe probe;     // the file in hand
check_result found;   // what its check found

// ---- The classic run: the current directory, every step shown, one stamp ----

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

int classic_walk(find_data* search, scratch_area* area)
{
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
        print_check(name, found, true);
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
            case rewrite_result::waiting:
            case rewrite_result::failed:
            case rewrite_result::stamped_unsafe:
                return 1;
            }
            break;
        }
    } while (find_next(search) == 0);
    return end_of_listing(search);
}

// ---- The runs that arguments switch on ----

enum { path_room = shown_path_size };

struct tally {
    int done = 0;        // stamped or given its time, or with --check found to need it
    int up_to_date = 0;
    int untagged = 0;    // with --restore-times: no tag to take a date from
    int failed = 0;
    bool trouble = false;  // a failure that counts no file as failed
};

// The directory whose files are in hand: its path, a descriptor opened when a
// file of it is stamped, its scratch area, and the copies waiting to go in place.
struct directory_in_hand {
    char path[path_room];
    bool known = false;
    int fd = -1;
    bool own_fd = false;
    scratch_area area;
    waiting_stamp* waiting[replace_group_room];
    int waiting_count = 0;
    long long waiting_bytes = 0;
};

// A group is put in place when it is full, or when its copies hold this much text.
const long long group_bytes = 64LL << 20;

waiting_stamp waiting_room[replace_group_room];

struct run_state {
    const options* o;
    tally count;
    bool finished = false;  // the one stamp of a run without --all is done
    directory_in_hand dir;
};

void say_done(const run_state& run, const char* shown, const char* date)
{
    if (run.o->output == verbosity::verbose)
        return;  // the classic lines have said it
    if (run.o->output == verbosity::quiet)
        std::printf("%s\n", shown);
    else if (run.o->mode == run_mode::restore_times)
        std::printf("%s: time %s %s\n", shown, run.o->check ? "would be set to" : "set to", date);
    else if (run.o->mode == run_mode::check)
        std::printf("%s: not up to date (%s)\n", shown, date);
    else
        std::printf("%s: stamped %s\n", shown, date);
}

void count_stamp(run_state* run, rewrite_result result, const char* shown, const char* date)
{
    switch (result) {
    case rewrite_result::stamped_unsafe:
        run->count.trouble = true;
        [[fallthrough]];
    case rewrite_result::stamped:
        ++run->count.done;
        say_done(*run, shown, date);
        break;
    case rewrite_result::waiting:
        break;
    case rewrite_result::lasting:
    case rewrite_result::failed:
        ++run->count.failed;
        break;
    }
}

void put_group_in_place(run_state* run)
{
    directory_in_hand& d = run->dir;
    if (d.waiting_count == 0)
        return;
    rewrite_result results[replace_group_room];
    rewrite_commit_group(d.waiting, d.waiting_count, results);
    for (int i = 0; i < d.waiting_count; ++i)
        count_stamp(run, results[i], d.waiting[i]->shown, d.waiting[i]->date_text);
    d.waiting_count = 0;
    d.waiting_bytes = 0;
}

// Done with the directory in hand: its copies go in place, and its scratch
// directory goes when this run made it and left nothing in it.
void leave_directory(run_state* run)
{
    directory_in_hand& d = run->dir;
    put_group_in_place(run);
    if (d.fd >= 0) {
        scratch_close(&d.area, true);
        if (d.own_fd)
            close_directory(d.fd);
    }
    d.fd = -1;
    d.own_fd = false;
    d.known = false;
}

void enter_directory(run_state* run, const char* path, std::size_t length, int fd)
{
    directory_in_hand& d = run->dir;
    if (d.known && std::strlen(d.path) == length && std::strncmp(d.path, path, length) == 0)
        return;
    leave_directory(run);
    std::snprintf(d.path, sizeof d.path, "%.*s", static_cast<int>(length), path);
    if (d.path[0] == '\0')
        std::snprintf(d.path, sizeof d.path, ".");
    d.known = true;
    d.fd = fd;
    if (fd >= 0)
        scratch_init(&d.area, fd);
}

// The descriptor of the directory in hand, opened when a file of it is first stamped.
bool directory_ready(run_state* run)
{
    directory_in_hand& d = run->dir;
    if (d.fd >= 0)
        return true;
    d.fd = open_directory(d.path);
    if (d.fd < 0) {
        print_error(stderr, "Unable to open the directory %s", d.path);
        return false;
    }
    d.own_fd = true;
    scratch_init(&d.area, d.fd);
    return true;
}

void stamp(run_state* run, const char* where, const char* name, const char* shown)
{
    directory_in_hand& d = run->dir;
    if (!directory_ready(run)) {
        probe_close(&probe);
        ++run->count.failed;
        return;
    }
    if (!run->o->all) {
        count_stamp(run, rewrite_tag(&d.area, where, name, &probe, found, run->o->keep_line_ends), shown,
                    found.date_text);
        run->finished = run->count.done > 0;
        return;
    }
    waiting_stamp* later = &waiting_room[d.waiting_count];
    const rewrite_result result = rewrite_tag(&d.area, where, name, &probe, found, run->o->keep_line_ends, later);
    if (result != rewrite_result::waiting) {
        count_stamp(run, result, shown, found.date_text);
        return;
    }
    d.waiting[d.waiting_count++] = later;
    d.waiting_bytes += later->size;
    if (d.waiting_count == replace_group_room || d.waiting_bytes >= group_bytes)
        put_group_in_place(run);
}

// --restore-times: a file whose tag says another day than its last write gets
// noon UTC of the tag's day, which reads as that day from UTC-12 to UTC+11.
void restore_time(run_state* run, const char* name, const char* shown)
{
    if (!found.well_formed) {
        ++run->count.untagged;
        return;
    }
    if (found.tag_year == found.year && found.tag_month == found.month && found.tag_day == found.day) {
        ++run->count.up_to_date;
        return;
    }
    char date[date_text_size];
    format_date(date, sizeof date, found.tag_year, found.tag_month, found.tag_day);
    if (!run->o->check) {
        replace_step failed = replace_step::none;
        const long long noon = seconds_from_utc({found.tag_year, found.tag_month, found.tag_day, 12, 0, 0});
        if (!directory_ready(run) ||
            replace_set_time(run->dir.fd, name, probe.fd, found.status, noon, &failed) != 0) {
            if (failed == replace_step::symbolic_link)
                std::fprintf(stderr, "Unable to set the time of %s: it is a symbolic link\n", shown);
            else if (failed == replace_step::changed)
                std::fprintf(stderr, "Unable to set the time of %s: it changed meanwhile\n", shown);
            else if (failed != replace_step::none)
                print_error(stderr, "Unable to set the time of %s", shown);
            ++run->count.failed;
            return;
        }
    }
    ++run->count.done;
    say_done(*run, shown, date);
}

bool excluded(const options& o, const char* name)
{
    for (int i = 0; i < o.exclude_count; ++i)
        if (xstrcmp(o.excludes[i], name) == 1)
            return true;
    return false;
}

// One file, opened by open_name in open_dir, named `name` in the directory in
// hand and shown as where + name.
void handle_file(run_state* run, int open_dir, const char* open_name, const char* where, const char* name)
{
    char shown[path_room];
    std::snprintf(shown, sizeof shown, "%s%s", where, name);
    const file_kind* kind = classify(name, run->o->ignore_case);
    if (kind == nullptr) {
        progress_column(shown, " > Skipping\n");
        return;
    }
    progress_line("Found ", shown);
    probe_file(&probe, open_dir, open_name);
    check_file(probe, *kind, &found);
    if (found.outcome == check_outcome::not_opened && found.error == EISDIR)
        return;  // a directory named like a kind: walked with -r, not a file to check
    print_check(shown, found, false);
    switch (found.outcome) {
    case check_outcome::not_opened:
    case check_outcome::unreadable:
        ++run->count.failed;
        break;
    case check_outcome::up_to_date:
    case check_outcome::release_date:
        if (run->o->mode == run_mode::restore_times)
            restore_time(run, name, shown);
        else
            ++run->count.up_to_date;
        break;
    case check_outcome::no_text:
    case check_outcome::stamp_keeping_first:
    case check_outcome::stamp_replacing_first:
        if (run->o->mode == run_mode::restore_times) {
            restore_time(run, name, shown);
            break;
        }
        if (run->o->any_date && found.well_formed) {
            ++run->count.up_to_date;  // carries its tag; the date is not asked about
            break;
        }
        if (run->o->mode == run_mode::check) {
            ++run->count.done;
            say_done(*run, shown, found.date_text);
            break;
        }
        stamp(run, where, name, shown);
        return;  // the rewrite closed the file
    }
    probe_close(&probe);
}

// The prefix that names of a directory's entries are shown after: the operand as
// given and a slash, or nothing for the current directory when no operand was.
void shown_prefix(char* prefix, std::size_t size, const char* path, std::size_t length, bool operand_given)
{
    if (!operand_given && length >= 1 && path[0] == '.' && (length == 1 || path[1] == '/')) {
        path += length == 1 ? 1 : 2;
        length -= length == 1 ? 1 : 2;
    }
    const bool slash = length > 0 && path[length - 1] != '/';
    std::snprintf(prefix, size, "%.*s%s", static_cast<int>(length), path, slash ? "/" : "");
}

void cannot_access(const char* path)
{
    const int error = errno;
    std::fprintf(stderr, "lmstamp: cannot access '%s': %s\n", path, std::strerror(error));
}

void walk_listing(run_state* run, const char* path, bool operand_given)
{
    // The current directory is listed as the classic run lists it; an operand
    // through a descriptor of its own, which stamping then uses too.
    const int fd = operand_given ? open_directory(path) : this_directory;
    if (operand_given && fd < 0) {
        cannot_access(path);
        ++run->count.failed;
        return;
    }
    char where[path_room];
    shown_prefix(where, sizeof where, path, std::strlen(path), operand_given);
    enter_directory(run, path, std::strlen(path), operand_given ? fd : -1);
    run->dir.own_fd = operand_given;
    static find_data search;
    if (find_first_in(fd, &search) == 0) {
        do {
            if (!excluded(*run->o, search.entry.name))
                handle_file(run, fd, search.entry.name, where, search.entry.name);
        } while (!run->finished && find_next(&search) == 0);
    }
    if (search.error != 0) {
        errno = search.error;
        std::fprintf(stderr, "lmstamp: cannot read directory '%s': %s\n", path, std::strerror(errno));
        ++run->count.failed;
    }
    find_close(&search);
    leave_directory(run);
}

bool never_entered(const options& o, const char* name)
{
    return name[0] == '.' || std::strcmp(name, scratch_dir_name) == 0 || excluded(o, name);
}

void walk_tree(run_state* run, const char* root, bool operand_given)
{
    tree_walk* walk = tree_open(root, run->o->one_file_system);
    if (walk == nullptr) {
        cannot_access(root);
        ++run->count.failed;
        return;
    }
    char where[path_room];
    while (!run->finished) {
        const tree_entry e = tree_next(walk);
        if (e.event == tree_event::end)
            break;
        switch (e.event) {
        case tree_event::enter:
            if (e.level > 0 && never_entered(*run->o, e.name))
                tree_skip(walk);
            break;
        case tree_event::leave:
            if (run->dir.known && std::strcmp(run->dir.path, e.path) == 0)
                leave_directory(run);
            break;
        case tree_event::unreadable:
            std::fprintf(stderr, "lmstamp: cannot read directory '%s': %s\n", e.path, std::strerror(e.error));
            ++run->count.failed;
            break;
        case tree_event::file:
            if (excluded(*run->o, e.name))
                break;
            enter_directory(run, e.path, e.directory_length > 0 ? e.directory_length - 1 : 0, -1);
            shown_prefix(where, sizeof where, e.path, e.directory_length, operand_given);
            handle_file(run, this_directory, e.path, where, e.name);
            break;
        case tree_event::end:
            break;
        }
    }
    tree_close(walk);
    leave_directory(run);
}

void walk_operand_file(run_state* run, const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (excluded(*run->o, name))
        return;
    const std::size_t dir_length = slash != nullptr ? static_cast<std::size_t>(slash - path) + (slash == path) : 0;
    enter_directory(run, path, dir_length, -1);
    char where[path_room];
    std::snprintf(where, sizeof where, "%.*s", static_cast<int>(name - path), path);
    handle_file(run, this_directory, path, where, name);
}

// Writing is allowed beneath each directory operand and the directory of each
// file operand, and nowhere else. A hook hands over many files of few
// directories: each directory is named once.
void confine_to_operands(const options& o)
{
    enum { confined_room = 4096 };
    static const char* paths[confined_room];
    static int lengths[confined_room];
    int count = 0;
    auto add = [&](const char* path, int length) {
        for (int i = 0; i < count; ++i)
            if (lengths[i] == length && std::strncmp(paths[i], path, static_cast<std::size_t>(length)) == 0)
                return true;
        if (count == confined_room)
            return false;
        paths[count] = path;
        lengths[count++] = length;
        return true;
    };
    bool all_named = true;
    if (o.operand_count == 0)
        add(".", 1);
    for (int i = 0; i < o.operand_count && all_named; ++i) {
        const char* path = o.operands[i];
        const char* slash = std::strrchr(path, '/');
        switch (look_at_operand(path)) {
        case operand_kind::missing:
            break;
        case operand_kind::directory:
            all_named = add(path, static_cast<int>(std::strlen(path)));
            break;
        case operand_kind::file:
            all_named = slash == nullptr ? add(".", 1) : add(path, static_cast<int>(slash - path) + (slash == path));
            break;
        }
    }
    // With more directories than rules, none is made: the run then goes unconfined.
    if (all_named)
        confine_writes_beneath(paths, lengths, count);
}

void summarise(const run_state& run)
{
    if (run.o->output == verbosity::quiet)
        return;
    const tally& c = run.count;
    if (run.o->mode == run_mode::restore_times)
        std::fprintf(stderr, "lmstamp: %d times %s, %d up to date, %d without a tag, %d failed\n", c.done,
                     run.o->check ? "to set" : "set", c.up_to_date, c.untagged, c.failed);
    else if (run.o->mode == run_mode::check)
        std::fprintf(stderr, "lmstamp: %d not up to date, %d up to date, %d failed\n", c.done, c.up_to_date, c.failed);
    else
        std::fprintf(stderr, "lmstamp: %d stamped, %d up to date, %d failed\n", c.done, c.up_to_date, c.failed);
}

int exit_status(const run_state& run)
{
    const tally& c = run.count;
    if (run.o->check)
        return c.failed > 0 || c.trouble ? 2 : c.done > 0 ? 1 : 0;
    return c.failed > 0 || c.trouble ? 1 : 0;
}

}  // namespace

int run_updater()
{
    replace_make_scratch_dir(this_directory);  // it may be there already; a rewrite reports what it lacks
    scratch_area area;
    scratch_init(&area, this_directory);
    static find_data search;
    const int status = classic_walk(&search, &area);
    find_close(&search);
    scratch_close(&area, false);  // the classic run leaves it in place
    return status;
}

int run_with_options(const options& o)
{
    static run_state run;
    run = run_state{};
    run.o = &o;
    progress_enable(o.output == verbosity::verbose);
    confine_to_operands(o);
    if (o.operand_count == 0) {
        if (o.recursive)
            walk_tree(&run, ".", false);
        else
            walk_listing(&run, ".", false);
    }
    for (int i = 0; i < o.operand_count && !run.finished; ++i) {
        const char* path = o.operands[i];
        switch (look_at_operand(path)) {
        case operand_kind::missing:
            cannot_access(path);
            ++run.count.failed;
            break;
        case operand_kind::directory:
            if (o.recursive)
                walk_tree(&run, path, true);
            else
                walk_listing(&run, path, true);
            break;
        case operand_kind::file:
            walk_operand_file(&run, path);
            break;
        }
    }
    leave_directory(&run);
    summarise(run);
    return exit_status(run);
}
