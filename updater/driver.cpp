#include "updater/driver.h"

#include "fsport/confine.h"
#include "fsport/find.h"
#include "fsport/probe.h"
#include "fsport/readahead.h"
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

// One run is a pipeline: the walk puts the entries in listing order into the
// read-ahead ring (whose workers, in a large directory, open and read the files
// ahead); the one thread that writes takes them back in the same order, checks
// each file, decides by the mode what to do, does it and reports it.

namespace {

enum { path_room = shown_path_size };

// A walk reads this many entries ahead before it decides whether workers are worth it.
const unsigned readahead_threshold = 256;

// What an entry of the ring stands for.
enum entry_event { file_entry, skipped_entry, leave_entry, unreadable_entry };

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
    bool ready = false;  // fd holds the directory (or this_directory), and area is set up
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
    bool classic;
    int status = 0;        // the classic run's
    tally count;
    bool finished = false;  // the one stamp of a run without --all is done, or the classic run stopped
    bool operand_given = false;
    bool ahead_allowed = true;  // false once the read-ahead was dropped for the run's one stamp
    directory_in_hand dir;
    char shown_for[path_room];  // the directory that `where` was worked out for
    char where[path_room];      // what the names of that directory are shown after
};

check_result found;  // what the check found of the file in hand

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
// directory goes when this run made it and left nothing in it (the classic run
// leaves it in place).
void leave_directory(run_state* run)
{
    directory_in_hand& d = run->dir;
    put_group_in_place(run);
    if (d.ready) {
        scratch_close(&d.area, !run->classic);
        if (d.own_fd)
            close_directory(d.fd);
    }
    d.fd = -1;
    d.ready = false;
    d.own_fd = false;
    d.known = false;
}

void enter_directory(run_state* run, const char* path)
{
    directory_in_hand& d = run->dir;
    if (d.known && std::strcmp(d.path, path) == 0)
        return;
    leave_directory(run);
    std::snprintf(d.path, sizeof d.path, "%s", path);
    d.known = true;
}

// The descriptor of the directory in hand, opened when a file of it is first stamped.
bool directory_ready(run_state* run)
{
    directory_in_hand& d = run->dir;
    if (d.ready)
        return true;
    if (d.path[0] == '\0') {
        d.fd = this_directory;
    } else {
        d.fd = open_directory(d.path);
        if (d.fd < 0) {
            print_error(stderr, "Unable to open the directory %s", d.path);
            return false;
        }
        d.own_fd = true;
    }
    scratch_init(&d.area, d.fd);
    d.ready = true;
    return true;
}

void stamp(run_state* run, file_probe* input, const char* where, const char* name, const char* shown)
{
    directory_in_hand& d = run->dir;
    if (!directory_ready(run)) {
        probe_close(input);
        ++run->count.failed;
        return;
    }
    if (run->classic) {
        switch (rewrite_tag(&d.area, where, name, input, found)) {
        case rewrite_result::stamped:
            run->finished = true;  // one file per run
            break;
        case rewrite_result::lasting:
            break;  // reported like a file that cannot be opened
        case rewrite_result::waiting:
        case rewrite_result::failed:
        case rewrite_result::stamped_unsafe:
            run->status = 1;
            run->finished = true;
            break;
        }
        return;
    }
    if (!run->o->all) {
        count_stamp(run, rewrite_tag(&d.area, where, name, input, found, run->o->keep_line_ends), shown,
                    found.date_text);
        run->finished = run->count.done > 0;
        return;
    }
    waiting_stamp* later = &waiting_room[d.waiting_count];
    const rewrite_result result = rewrite_tag(&d.area, where, name, input, found, run->o->keep_line_ends, later);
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
void restore_time(run_state* run, const file_probe& input, const char* name, const char* shown)
{
    char date[date_text_size];
    format_date(date, sizeof date, found.tag_year, found.tag_month, found.tag_day);
    if (!run->o->check) {
        replace_step failed = replace_step::none;
        const long long noon = seconds_from_utc({found.tag_year, found.tag_month, found.tag_day, 12, 0, 0});
        if (!directory_ready(run) ||
            replace_set_time(run->dir.fd, name, input.fd, found.status, noon, &failed) != 0) {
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

// What becomes of a checked file, by the mode: one table for all of them.
enum class action {
    pass,         // nothing, counted nowhere (the classic run's open failures, links to directories)
    up_to_date,
    untagged,
    failed,       // reported by the check
    stop,         // the classic run ends here with status 1
    stamp,
    needs_stamp,  // --check
    set_time,     // --restore-times
};

action decide(const run_state& run, const check_result& r)
{
    const run_mode mode = run.o->mode;
    const bool restoring = mode == run_mode::restore_times;
    switch (r.outcome) {
    case check_outcome::not_opened:
        if (run.classic || r.error == EISDIR)  // a directory named like a kind: walked with -r
            return action::pass;
        return action::failed;
    case check_outcome::unreadable:
        return run.classic ? action::stop : action::failed;
    case check_outcome::utf32_text:
        return run.classic ? action::pass : action::failed;  // reported: it can never be stamped
    case check_outcome::no_text:
        if (run.classic)
            return action::pass;  // reported: it can never be stamped in this run, so the walk goes on
        break;
    case check_outcome::up_to_date:
    case check_outcome::release_date:
        if (!restoring || !r.well_formed)
            return restoring ? action::untagged : action::up_to_date;
        break;
    case check_outcome::stamp_keeping_first:
    case check_outcome::stamp_replacing_first:
        break;
    }
    if (restoring) {
        if (!r.well_formed)
            return action::untagged;
        const bool same_day = r.tag_year == r.year && r.tag_month == r.month && r.tag_day == r.day;
        return same_day ? action::up_to_date : action::set_time;
    }
    if (r.outcome == check_outcome::up_to_date || r.outcome == check_outcome::release_date ||
        (run.o->any_date && r.well_formed))
        return action::up_to_date;
    return mode == run_mode::check ? action::needs_stamp : action::stamp;
}

// The action needs the file open: a probe made ahead has closed it.
bool needs_descriptor(const run_state& run, action a)
{
    return a == action::stamp || (a == action::set_time && !run.o->check);
}

// Directory records are used again for other directories: the path tells.
const char* where_for(run_state* run, int directory)
{
    const char* path = readahead_directory_path(directory);
    if (std::strcmp(run->shown_for, path) != 0) {
        std::snprintf(run->shown_for, sizeof run->shown_for, "%s", path);
        // The operand as given and a slash, or nothing for the current directory
        // when no operand was given.
        if (!run->operand_given && path[0] == '.' && (path[1] == '\0' || path[1] == '/'))
            path += path[1] == '\0' ? 1 : 2;
        const std::size_t length = std::strlen(path);
        std::snprintf(run->where, sizeof run->where, "%s%s", path, length > 0 && path[length - 1] != '/' ? "/" : "");
    }
    return run->where;
}

// One file of the walk, taken from the ring with its probe made.
void check_entry(run_state* run, readahead_entry* e)
{
    const char* where = where_for(run, e->directory);
    char shown[path_room + 256];
    const std::size_t where_length = std::strlen(where), name_length = std::strlen(e->name);
    std::memcpy(shown, where, where_length);
    std::memcpy(shown + where_length, e->name, name_length + 1);
    const file_kind* kind = static_cast<const file_kind*>(e->detail);
    if (kind == nullptr) {
        progress_column(shown, " > Skipping\n");
        return;
    }
    enter_directory(run, readahead_directory_path(e->directory));
    file_probe* input = &e->result;
    // The date a tag carries matters only to --restore-times and --any-date.
    const bool tag_dates = run->o->mode == run_mode::restore_times || run->o->any_date;
    check_file(*input, *kind, &found, tag_dates);
    action a = decide(*run, found);
    if (e->ahead && needs_descriptor(*run, a)) {
        // Its file is to be written: from here on as without workers when only one
        // stamp is made, and the file is opened afresh and checked as it is now.
        if (run->classic || (run->o->mode == run_mode::stamp && !run->o->all)) {
            readahead_drop();
            run->ahead_allowed = false;
        }
        if (!directory_ready(run)) {
            ++run->count.failed;
            return;
        }
        probe_file(input, run->dir.fd, e->name);
        check_file(*input, *kind, &found, tag_dates);
        a = decide(*run, found);
    }
    progress_line("Found ", shown);
    if (a == action::pass && found.outcome == check_outcome::not_opened && found.error == EISDIR && !run->classic)
        return;
    print_check(shown, found, run->classic);
    switch (a) {
    case action::pass:
        break;
    case action::up_to_date:
        ++run->count.up_to_date;
        break;
    case action::untagged:
        ++run->count.untagged;
        break;
    case action::failed:
        ++run->count.failed;
        break;
    case action::stop:
        run->status = 1;
        run->finished = true;
        break;
    case action::needs_stamp:
        ++run->count.done;
        say_done(*run, shown, found.date_text);
        break;
    case action::set_time:
        restore_time(run, *input, e->name, shown);
        break;
    case action::stamp:
        stamp(run, input, where, e->name, shown);
        break;
    }
}

// Takes the oldest entry of the ring and deals with it.
void take_one(run_state* run)
{
    readahead_entry* e = readahead_front();
    switch (e->event) {
    case file_entry:
        check_entry(run, e);
        break;
    case skipped_entry:
        break;
    case leave_entry:
        if (run->dir.known && std::strcmp(run->dir.path, readahead_directory_path(e->directory)) == 0)
            leave_directory(run);
        break;
    case unreadable_entry:
        std::fprintf(stderr, "lmstamp: cannot read directory '%s': %s\n", readahead_directory_path(e->directory),
                     std::strerror(e->error));
        ++run->count.failed;
        break;
    }
    readahead_pop();
}

// Takes the entries of the ring in order, until it is empty or the run is finished.
void take_entries(run_state* run)
{
    while (!run->finished && readahead_held() > 0)
        take_one(run);
}

// Workers for a walk that has read this far ahead, when the machine has cores to
// spare and the walk is large enough to pay for them (and they were not dropped).
void begin_reading_ahead_if_worth_it(const run_state& run)
{
    static const int workers = readahead_workers_wanted();
    if (run.ahead_allowed && !readahead_running() && workers > 0 && readahead_held() > readahead_threshold)
        readahead_begin(workers);
}

bool excluded(const options& o, const char* name)
{
    for (int i = 0; i < o.exclude_count; ++i)
        if (xstrcmp(o.excludes[i], name) == 1)
            return true;
    return false;
}

// Puts an entry of a walk into the ring, making room first when it is full.
readahead_entry* push_entry(run_state* run, int event, const char* name)
{
    readahead_entry* e;
    while ((e = readahead_push()) == nullptr && !run->finished)
        take_one(run);
    if (e == nullptr)
        return nullptr;
    e->event = event;
    const std::size_t length = strnlen(name, sizeof e->name - 1);
    std::memcpy(e->name, name, length);
    e->name[length] = '\0';
    return e;
}

void push_file(run_state* run, const char* name)
{
    const bool skipped = !run->classic && excluded(*run->o, name);
    readahead_entry* e = push_entry(run, skipped ? skipped_entry : file_entry, name);
    if (e == nullptr || skipped)
        return;
    const file_kind* kind = classify(name, run->o->ignore_case);
    e->detail = kind;
    e->probe = kind != nullptr;
    begin_reading_ahead_if_worth_it(*run);
}

// The directory that the next entries belong to, taking entries until a record is
// free. False when the run is finished, or the path is too long to keep.
bool use_directory(run_state* run, const char* path, std::size_t length)
{
    int record;
    while ((record = readahead_directory(path, length)) == -1 && !run->finished)
        take_one(run);
    if (record == -2) {
        std::fprintf(stderr, "lmstamp: cannot read directory '%.*s': %s\n", static_cast<int>(length), path,
                     std::strerror(ENAMETOOLONG));
        ++run->count.failed;
    }
    return record >= 0;
}

// The entries of one directory, in listing order ("" for the current directory).
// False when the listing failed (reported, but for the classic run's own report).
bool walk_listing(run_state* run, const char* path)
{
    const int fd = path[0] == '\0' ? this_directory : open_directory(path);
    if (fd < 0 && path[0] != '\0') {
        std::fprintf(stderr, "lmstamp: cannot access '%s': %s\n", path, std::strerror(errno));
        ++run->count.failed;
        return true;
    }
    if (!use_directory(run, path, std::strlen(path))) {
        if (path[0] != '\0')
            close_directory(fd);
        return true;  // finished, or reported
    }
    static find_data search;
    const bool listed = (path[0] == '\0' ? find_first("*.*", 0, &search) : find_first_in(fd, &search)) == 0;
    if (listed) {
        do {
            push_file(run, search.entry.name);
        } while (!run->finished && find_next(&search) == 0);
    }
    const int error = search.error;
    find_close(&search);
    if (path[0] != '\0')
        close_directory(fd);
    readahead_publish();
    if (error == 0)
        return true;
    take_entries(run);  // the report comes after the entries that were listed
    if (!run->classic) {
        std::fprintf(stderr, "lmstamp: cannot read directory '%s': %s\n", path, std::strerror(error));
        ++run->count.failed;
    }
    errno = error;
    return false;
}

bool never_entered(const options& o, const char* name)
{
    return name[0] == '.' || std::strcmp(name, scratch_dir_name) == 0 || excluded(o, name);
}

void walk_tree(run_state* run, const char* root)
{
    tree_walk* walk = tree_open(root, run->o->one_file_system);
    if (walk == nullptr) {
        std::fprintf(stderr, "lmstamp: cannot access '%s': %s\n", root, std::strerror(errno));
        ++run->count.failed;
        return;
    }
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
            if (use_directory(run, e.path, std::strlen(e.path)))
                push_entry(run, leave_entry, "");
            break;
        case tree_event::unreadable:
            if (use_directory(run, e.path, std::strlen(e.path))) {
                if (readahead_entry* entry = push_entry(run, unreadable_entry, ""))
                    entry->error = e.error;
            }
            break;
        case tree_event::file:
            if (use_directory(run, e.path, e.directory_length > 0 ? e.directory_length - 1 : 0))
                push_file(run, e.name);
            break;
        case tree_event::end:
            break;
        }
    }
    tree_close(walk);
    readahead_publish();
}

void walk_operand_file(run_state* run, const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const std::size_t dir_length = slash != nullptr ? static_cast<std::size_t>(slash - path) + (slash == path) : 0;
    if (use_directory(run, path, dir_length))
        push_file(run, slash != nullptr ? slash + 1 : path);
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

// The end of a run: whatever waits goes in place, the workers stop.
void finish(run_state* run)
{
    take_entries(run);
    leave_directory(run);
    readahead_reset();
}

}  // namespace

int run_updater()
{
    static const options classic_options;
    static run_state run;
    run = run_state{};
    run.o = &classic_options;
    run.classic = true;
    readahead_reset();
    replace_make_scratch_dir(this_directory);  // it may be there already; a rewrite reports what it lacks
    const bool listed = walk_listing(&run, "");
    finish(&run);
    if (!listed && run.status == 0) {
        print_error(stderr, "Unable to search the current directory");
        return 1;
    }
    return run.status;
}

int run_with_options(const options& o)
{
    static run_state run;
    run = run_state{};
    run.o = &o;
    run.classic = false;
    run.operand_given = o.operand_count > 0;
    progress_enable(o.output == verbosity::verbose);
    confine_to_operands(o);
    readahead_reset();
    if (o.operand_count == 0) {
        if (o.recursive)
            walk_tree(&run, ".");
        else
            walk_listing(&run, "");
    }
    for (int i = 0; i < o.operand_count && !run.finished; ++i) {
        const char* path = o.operands[i];
        switch (look_at_operand(path)) {
        case operand_kind::missing:
            take_entries(&run);  // reported in the order of the operands
            std::fprintf(stderr, "lmstamp: cannot access '%s': %s\n", path, std::strerror(errno));
            ++run.count.failed;
            break;
        case operand_kind::directory:
            if (o.recursive)
                walk_tree(&run, path);
            else
                walk_listing(&run, path);
            break;
        case operand_kind::file:
            walk_operand_file(&run, path);
            break;
        }
    }
    finish(&run);
    summarise(run);
    return exit_status(run);
}
