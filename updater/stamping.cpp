#include "updater/stamping.h"

#include "fsport/utc_time.h"
#include "fsport/walk.h"
#include "updater/tag_rewrite.h"

#include <cerrno>
#include <cstring>

namespace {

// A group is put in place when it is full, or when its copies hold this much text.
const long long group_bytes = 64LL << 20;

// A copy written and finished, waiting to be put in place with the others of its group.
struct waiting_stamp {
    replace_job job;
    char name[256];
    char date_text[date_text_size];
    const file_kind* kind;
    unsigned long long device, inode;  // of the old file
};

struct stamping_state {
    const options* o = nullptr;
    landed_callback landed = nullptr;
    bool classic = false;
    bool tag_dates = false;
    int directory = -1;  // the directory in hand, held; -1 when none
    bool area_ready = false;
    scratch_area area;
    waiting_stamp group[replace_group_room];
    int waiting = 0;
    long long waiting_bytes = 0;
    // Copies that failed for want of space while others waited: tried again alone.
    struct retry {
        char name[256];
        const file_kind* kind;
    } retries[replace_group_room];
    int retry_count = 0;
} s;

// A copy that could not be made or written for want of space or quota (write,
// fsync and syncfs alike, since delayed allocation reports there) may fit alone.
bool out_of_space(const replace_job& job)
{
    const bool copying = job.failed == replace_step::create || job.failed == replace_step::attributes ||
                         job.failed == replace_step::write || job.failed == replace_step::sync;
    return copying && (job.error == ENOSPC || job.error == EDQUOT);
}

entry_ref ref(const char* name)
{
    return {s.directory, name};
}

void use_directory(int directory)
{
    if (s.directory == directory)
        return;
    stamping_leave_directory();
    walk_hold(directory);
    s.directory = directory;
    scratch_init(&s.area, walk_directory_fd(directory));
    s.area_ready = true;
}

void remember_retry(const char* name, const file_kind* kind)
{
    stamping_state::retry& r = s.retries[s.retry_count++];
    std::memcpy(r.name, name, std::strlen(name) + 1);
    r.kind = kind;
}

// A file's new inode stands for the same file, should the run reach it again.
void note_replaced(const replace_job& job)
{
    walk_file_replaced(job.target.device, job.target.inode, job.copy_inode);
}

// A copy of the group has just taken its file's place: said at once.
void announce(replace_job* job)
{
    for (int i = 0; i < s.waiting; ++i) {
        waiting_stamp& w = s.group[i];
        if (&w.job != job)
            continue;
        note_replaced(w.job);
        s.landed(ref(w.name), w.date_text, {act_outcome::done, {}});
    }
}

void land_group()
{
    if (s.waiting == 0)
        return;
    replace_job* jobs[replace_group_room];
    for (int i = 0; i < s.waiting; ++i)
        jobs[i] = &s.group[i].job;
    replace_commit_group(jobs, s.waiting, announce);
    const bool alone = s.waiting == 1;
    for (int i = 0; i < s.waiting; ++i) {
        waiting_stamp& w = s.group[i];
        if (w.job.failed == replace_step::none)
            continue;
        if (w.job.failed == replace_step::dir_sync)
            s.landed(ref(w.name), w.date_text, {act_outcome::unsynced, failure_of_replace(w.job)});
        else if (!alone && out_of_space(w.job))
            remember_retry(w.name, w.kind);
        else
            s.landed(ref(w.name), w.date_text, {act_outcome::failed, failure_of_replace(w.job)});
    }
    s.waiting = 0;
    s.waiting_bytes = 0;
}

// The copies that failed for want of space, each on its own now that the rest landed.
void retry_alone();

void land_waiting()
{
    land_group();
    retry_alone();
}

void retry_alone()
{
    for (int i = 0; i < s.retry_count; ++i) {
        stamping_state::retry& r = s.retries[i];
        readahead_entry e{};
        e.event = walk_event::entry;
        e.type = entry_type::unknown;
        e.directory = s.directory;
        std::memcpy(e.name, r.name, sizeof e.name);
        probe_file(&e.probe, walk_directory_fd(s.directory), e.name);
        check_result c{};
        check_file(e.probe, *r.kind, &c, s.tag_dates);
        act_result result{act_outcome::up_to_date, {}};
        if (c.outcome == check_outcome::not_opened || c.outcome == check_outcome::unreadable) {
            result = {act_outcome::failed, {c.outcome == check_outcome::not_opened ? failure_kind::cannot_open : failure_kind::cannot_read,
                                            c.error, 0, nullptr}};
        } else if (c.outcome != check_outcome::up_to_date && c.outcome != check_outcome::release_date) {
            replace_job job;
            failure why{};
            const rewrite_result done =
                rewrite_tag(&s.area, ref(e.name), &e.probe, c, s.o->keep_line_ends, false, &job, &why);
            if (done == rewrite_result::stamped || why.kind == failure_kind::dir_sync)
                note_replaced(job);
            result = {done == rewrite_result::stamped || why.kind == failure_kind::dir_sync ? act_outcome::done
                                                                                              : act_outcome::failed,
                      why};
        }
        probe_close(&e.probe);
        s.landed(ref(e.name), c.date_text, result);
    }
    s.retry_count = 0;
}

}  // namespace

void stamping_begin(const options& o, landed_callback landed)
{
    s.o = &o;
    s.landed = landed;
    s.classic = o.mode == run_mode::classic;
    s.tag_dates = o.mode == run_mode::restore_times || o.any_date;
    s.directory = -1;
    s.area_ready = false;
    s.waiting = 0;
    s.waiting_bytes = 0;
    s.retry_count = 0;
}

act_result stamp_file(readahead_entry* e, const file_kind& kind, const check_result& c)
{
    use_directory(e->directory);
    const bool later = s.o->all;
    waiting_stamp* w = later ? &s.group[s.waiting] : nullptr;
    replace_job own_job;
    replace_job* job = later ? &w->job : &own_job;
    failure why{};
    const rewrite_result done = rewrite_tag(&s.area, ref(e->name), &e->probe, c, s.o->keep_line_ends, later, job, &why);
    if (done == rewrite_result::waiting) {
        std::memcpy(w->name, e->name, std::strlen(e->name) + 1);
        std::memcpy(w->date_text, c.date_text, sizeof w->date_text);
        w->kind = &kind;
        s.waiting_bytes += c.status.size;
        if (++s.waiting == replace_group_room || s.waiting_bytes >= group_bytes)
            land_waiting();
        return {act_outcome::waiting, {}};
    }
    const bool copy_failed = why.kind == failure_kind::write || why.kind == failure_kind::scratch_create ||
                             why.kind == failure_kind::attributes;
    if (done == rewrite_result::failed && later && s.waiting > 0 && copy_failed &&
        (why.error == ENOSPC || why.error == EDQUOT)) {
        remember_retry(e->name, &kind);
        return {act_outcome::waiting, {}};
    }
    if (done == rewrite_result::stamped || why.kind == failure_kind::dir_sync)
        note_replaced(*job);
    return {done == rewrite_result::stamped || why.kind == failure_kind::dir_sync ? act_outcome::done
                                                                                  : act_outcome::failed,
            why};
}

act_result set_file_time(readahead_entry* e, const check_result& c)
{
    replace_step failed = replace_step::none;
    const long long noon = seconds_from_utc({c.tag_year, c.tag_month, c.tag_day, 12, 0, 0});
    if (replace_set_time(walk_directory_fd(e->directory), e->name, e->probe.fd, c.status, noon, &failed) != 0)
        return {act_outcome::failed, failure_of_time(failed, errno)};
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
    if (s.area_ready)
        scratch_close(&s.area, !s.classic);
    s.area_ready = false;
    walk_release(s.directory);
    s.directory = -1;
}
