#include "updater/stamping.h"

#include "fsport/utc_time.h"
#include "fsport/walk.h"
#include "updater/tag_rewrite.h"

#include <cerrno>
#include <cstring>

namespace {

// A group is put in place when it is full, or when its copies hold this much text.
const long long group_bytes = 64LL << 20;

// A stamp in hand: written alone, or waiting with its group to be put in place.
struct stamp_in_hand {
    replace_job job;
    char name[name_size];
    char date_text[date_text_size];
    const file_kind* kind;
    check_rules rules;  // as the file was checked: its kinds' marks, a date given
};

struct stamping_state {
    const options* o = nullptr;
    landed_callback landed = nullptr;
    bool classic = false;
    int directory = -1;  // the directory in hand, held; -1 when none
    scratch_area area;
    stamp_in_hand alone;  // the stamp put in place at once
    stamp_in_hand group[replace_group_room];
    int waiting = 0;
    bool group_in_place = false;  // its copies landed one at a time: the directory's sync waits
    long long waiting_bytes = 0;
    // Copies that failed for want of space while others waited: tried again alone.
    struct retry {
        char name[name_size];
        const file_kind* kind;
        check_rules rules;
    } retries[replace_group_room];
    int retry_count = 0;
} s;

entry_ref ref(const char* name)
{
    return {s.directory, name};
}

// The moment a copy has taken its file's place: said at once, and its new inode
// stands for the same file should the run reach it again.
void announce(replace_job* job)
{
    const stamp_in_hand& h = *static_cast<const stamp_in_hand*>(job->owner);
    walk_file_replaced(job->target.device, job->target.inode, job->copy_inode);
    s.landed(ref(h.name), h.date_text, {act_outcome::done, {}});
}

// A copy that could not be made or written for want of space or quota (write,
// fsync and syncfs alike, since delayed allocation reports there) may fit alone.
bool out_of_space(const failure& why)
{
    const bool copying = why.kind == failure_kind::scratch_create || why.kind == failure_kind::attributes ||
                         why.kind == failure_kind::write;
    return copying && (why.error == ENOSPC || why.error == EDQUOT);
}

void remember_retry(const stamp_in_hand& h)
{
    stamping_state::retry& r = s.retries[s.retry_count++];
    std::memcpy(r.name, h.name, sizeof r.name);
    r.kind = h.kind;
    r.rules = h.rules;
}

// What became of a stamp whose copy did not take its place, or that did but could
// not be made sure of: a directory not synced, or a time not checked, leaves it
// stamped (said so) with a report; a time the file system did not keep leaves it
// not counted as stamped.
act_result settle(stamp_in_hand& h, const failure& why)
{
    if (why.kind == failure_kind::final_look)
        announce(&h.job);
    if (why.kind == failure_kind::time_lost || why.kind == failure_kind::text_changed ||
        why.kind == failure_kind::read_back)
        walk_file_replaced(h.job.target.device, h.job.target.inode, h.job.copy_inode);
    const bool stamped = why.kind == failure_kind::dir_sync || why.kind == failure_kind::final_look;
    const act_result r{stamped ? act_outcome::unsynced : act_outcome::failed, why};
    s.landed(ref(h.name), h.date_text, r);
    return r;
}

// Writes the copy of a stamp; later, the copy waits to be put in place.
rewrite_result write_stamp(stamp_in_hand* h, file_probe* input, const check_result& c, bool later, failure* why)
{
    h->job.renamed = announce;
    h->job.owner = h;
    return rewrite_tag(&s.area, ref(h->name), input, c, s.o->keep_line_ends, later, &h->job, why);
}

void land_group()
{
    if (s.waiting == 0)
        return;
    replace_job* jobs[replace_group_room];
    for (int i = 0; i < s.waiting; ++i)
        jobs[i] = &s.group[i].job;
    if (s.group_in_place)
        replace_sync_landed(jobs, s.waiting);
    else
        replace_commit_group(jobs, s.waiting);
    s.group_in_place = false;
    for (int i = 0; i < s.waiting; ++i) {
        stamp_in_hand& h = s.group[i];
        if (h.job.failed == replace_step::none)
            continue;
        const failure why = failure_of_replace(h.job);
        if (s.waiting > 1 && out_of_space(why))
            remember_retry(h);
        else
            settle(h, why);
    }
    s.waiting = 0;
    s.waiting_bytes = 0;
}

// The copies that failed for want of space, each on its own now that the rest landed.
void retry_alone()
{
    for (int i = 0; i < s.retry_count; ++i) {
        stamp_in_hand& h = s.alone;
        std::memcpy(h.name, s.retries[i].name, sizeof h.name);
        h.kind = s.retries[i].kind;
        h.rules = s.retries[i].rules;
        file_probe input;
        probe_file(&input, walk_directory_fd(s.directory), h.name);
        check_result c{};
        check_file(input, *h.kind, &c, h.rules);
        std::memcpy(h.date_text, c.date_text, sizeof h.date_text);
        if (c.outcome == check_outcome::not_opened || c.outcome == check_outcome::unreadable) {
            const failure_kind kind = c.outcome == check_outcome::not_opened ? failure_kind::cannot_open
                                                                             : failure_kind::cannot_read;
            settle(h, {kind, c.error, 0, nullptr});
        } else if (c.outcome == check_outcome::utf32_text || c.outcome == check_outcome::not_text ||
                   c.outcome == check_outcome::shebang_too_long) {
            settle(h, {c.outcome == check_outcome::not_text           ? failure_kind::not_text
                       : c.outcome == check_outcome::shebang_too_long ? failure_kind::shebang_too_long
                                                                      : failure_kind::utf32_text});
        } else if (c.outcome == check_outcome::up_to_date || c.outcome == check_outcome::release_date) {
            s.landed(ref(h.name), h.date_text, {act_outcome::up_to_date, {}});
        } else {
            failure why{};
            if (write_stamp(&h, &input, c, false, &why) != rewrite_result::stamped)
                settle(h, why);
        }
        probe_close(&input);
    }
    s.retry_count = 0;
}

void land_waiting()
{
    land_group();
    retry_alone();
}

void use_directory(int directory)
{
    if (s.directory == directory)
        return;
    stamping_leave_directory();
    walk_hold(directory);
    s.directory = directory;
    scratch_init(&s.area, walk_directory_fd(directory));
}

}  // namespace

void stamping_begin(const options& o, landed_callback landed)
{
    s.o = &o;
    s.landed = landed;
    s.classic = o.mode == run_mode::classic;
    s.directory = -1;
    s.waiting = 0;
    s.group_in_place = false;
    s.waiting_bytes = 0;
    s.retry_count = 0;
}

act_result stamp_file(readahead_entry* e, const file_kind& kind, const check_result& c, const check_rules& rules)
{
    use_directory(e->directory);
    // On FUSE each copy lands before the next is written; with --all the directory
    // is synced once for the group all the same.
    const bool later = s.o->all;
    const bool alone = replace_one_at_a_time(&s.area, e->probe.fd, c.status);
    stamp_in_hand* h = later ? &s.group[s.waiting] : &s.alone;
    std::memcpy(h->name, e->name, sizeof h->name);
    std::memcpy(h->date_text, c.date_text, sizeof h->date_text);
    h->kind = &kind;
    h->rules = rules;
    failure why{};
    switch (write_stamp(h, &e->probe, c, later, &why)) {
    case rewrite_result::stamped:
        return {act_outcome::done, {}};
    case rewrite_result::waiting:
        if (alone) {
            replace_land_now(&h->job);
            if (h->job.failed != replace_step::none) {
                replace_job* one[1] = {&h->job};
                replace_sync_landed(one, 1);  // one in place with a report still has its directory synced
                return settle(*h, failure_of_replace(h->job));
            }
            s.group_in_place = true;
        }
        s.waiting_bytes += c.status.size;
        if (++s.waiting == replace_group_room || s.waiting_bytes >= group_bytes)
            land_waiting();
        return {act_outcome::waiting, {}};
    case rewrite_result::failed:
        break;
    }
    if (later && !alone && s.waiting > 0 && out_of_space(why)) {
        remember_retry(*h);
        return {act_outcome::waiting, {}};
    }
    // The files before it in its group are said first: a log follows the walk.
    if (later && s.waiting > 0)
        land_waiting();
    return settle(*h, why);
}

void stamping_land_waiting()
{
    if (s.directory >= 0)
        land_waiting();
}

act_result set_file_time(readahead_entry* e, const check_result& c)
{
    replace_step failed = replace_step::none;
    long long shown = 0;
    const long long noon = seconds_from_utc({c.tag_year, c.tag_month, c.tag_day, 12, 0, 0});
    if (replace_set_time(walk_directory_fd(e->directory), e->name, e->probe.fd, c.status, noon, &failed, &shown) != 0)
        return {act_outcome::failed, failure_of_time(failed, errno, shown)};
    return {act_outcome::done, {}};
}

void stamping_note_directory(int directory)
{
    if (s.directory >= 0 && s.directory != directory)
        stamping_leave_directory();
}

void stamping_leave_directory()
{
    if (s.directory < 0)
        return;
    land_waiting();
    scratch_close(&s.area, !s.classic);
    walk_release(s.directory);
    s.directory = -1;
}
