#include "updater/run.h"

#include "fsport/readahead.h"
#include "fsport/replace.h"
#include "fsport/stamp_look.h"
#include "fsport/walk.h"
#include "updater/context.h"
#include "updater/dating.h"
#include "updater/decide.h"
#include "updater/diff_paths.h"
#include "updater/reporter.h"
#include "updater/show_diff.h"
#include "updater/stamping.h"
#include "updater/verdict.h"

#include <cerrno>
#include <cstring>

// One run is a loop: take the next entry of the walk (judged, maybe ahead by the
// read-ahead workers: its kind and what the check found), decide by the table what
// becomes of it, act, report; then what waits lands, and the summary.

namespace {

struct alignas(64) judge_options {
    options o;
} judged_with;

struct run_state {
    const options* o;
    table_mode mode;
    bool classic;
    tally count;
} run_s;

entry_ref ref_of(const readahead_entry* e)
{
    return {e->directory, e->name};
}

// Directories a tree walk never enters: dot directories (.git), scratch
// directories, and those passed over by an exclude pattern or by git.
bool may_enter(const void*, const char* name)
{
    return name[0] != '.' && std::strcmp(name, scratch_dir_name) != 0;
}

bool enter(const void* context, int parent, const char* name)
{
    const options& o = *static_cast<const options*>(context);
    return may_enter(context, name) && !passed_over(o, parent, name, true);
}

// A result of a stamp (the moment its file is replaced, or when it failed) or of a time.
void count_result(entry_ref e, const char* date, const act_result& a)
{
    tally& c = run_s.count;
    switch (a.outcome) {
    case act_outcome::done:
        ++c.done;
        report_done(e, date);
        break;
    case act_outcome::up_to_date:
        ++c.up_to_date;
        break;
    case act_outcome::failed:
        ++c.failed;
        report_failure(e, a.why);
        break;
    case act_outcome::unsynced:
        report_failure(e, a.why);
        c.trouble = true;
        break;
    case act_outcome::waiting:
        break;
    }
}

failure failure_of_check(const check_result& r)
{
    if (r.outcome == check_outcome::not_opened)
        return {r.error == ENXIO ? failure_kind::not_regular : failure_kind::cannot_open, r.error};
    if (r.outcome == check_outcome::utf32_text)
        return {failure_kind::utf32_text};
    if (r.outcome == check_outcome::not_text)
        return {failure_kind::not_text};
    if (r.outcome == check_outcome::shebang_too_long)
        return {failure_kind::shebang_too_long};
    return {failure_kind::cannot_read, r.error};
}

bool needs_open_file(action a)
{
    return a == action::stamp || a == action::set_time || (a == action::report_needs && run_s.o->diff);
}

// With --check (and --diff), a file that needs a stamp is looked at as the stamp
// would look at it: one that no stamp could replace as it stands (a link, other
// names, a read-only mount, an owner the run cannot keep) is a failure, with the
// very reason the stamp would give, never a file to be stamped.
stamp_look looked;
struct {
    int directory = -1;
    unsigned generation = 0;
    stamp_look_directory look;
} looked_directory;  // the directory of the latest look, looked at once

bool refused_by_look(readahead_entry* e, verdict* v, failure* why)
{
    const unsigned generation = walk_directory_generation(e->directory);
    if (looked_directory.directory != e->directory || looked_directory.generation != generation) {
        look_at_directory(walk_directory_fd(e->directory), v->check.status.device, &looked_directory.look);
        looked_directory.directory = e->directory;
        looked_directory.generation = generation;
    }
    look_before_stamp(looked_directory.look, e->name, e->type, v->check.status, &looked);
    if (looked.refused == replace_step::none)
        return false;
    v->refused = true;
    *why = failure_of_step(looked.refused, looked.error, looked.links, looked.link_target);
    return true;
}

// The stamp's result decides whether the run goes on: false to end it.
bool after_stamp(const act_result& a, then next)
{
    if (run_s.classic) {
        // One file per run. A failure the file keeps (a link, other names) is passed
        // over, as a file that cannot be opened is; any other ends the run.
        const bool lasting = a.outcome == act_outcome::failed && failure_lasting(a.why.kind);
        if (a.outcome == act_outcome::done)
            return false;
        if (lasting)
            return true;
        run_s.count.stopped = true;
        return false;
    }
    const bool stamped = a.outcome == act_outcome::done || a.outcome == act_outcome::unsynced;
    return !(next == then::end_when_done && stamped);
}

// The rules the entry's file was checked with: its context's, and the date git gave.
check_rules rules_of(const readahead_entry* e, const verdict& v)
{
    check_rules rules = check_rules_of(*run_s.o, context_of(e->directory));
    rules.date_given = v.dating == dating_result::dated;
    rules.date_seconds = v.check.date_seconds;
    return rules;
}

// What becomes of a file of a kind, checked: decided by the table, done and
// reported. False when the run ends with it.
// What the table decides of a file of a kind, its verdict and finding filled: for
// a file to be written or shown, as it is now; for one to be reported as needing a
// stamp, after the look.
decision decide_on(readahead_entry* e, verdict** v, finding* f, failure* refusal)
{
    const options& o = *run_s.o;
    *v = &verdict_of(e);
    *f = find(o, **v);
    decision d = decide(run_s.mode, *f);
    if (needs_open_file(d.act) && e->ahead) {
        // Its file is to be written or shown: opened afresh and checked as it is now.
        // A run that stamps one file goes on without workers from here.
        if (run_s.mode == table_mode::classic || run_s.mode == table_mode::stamp_one)
            readahead_drop();
        readahead_judge_again(e);
        *v = &verdict_of(e);
        *f = find(o, **v);
        d = decide(run_s.mode, *f);
    }
    if (d.act == action::report_needs && refused_by_look(e, *v, refusal)) {
        *f = find(o, **v);
        d = decide(run_s.mode, *f);
    }
    return d;
}

bool act_on(readahead_entry* e)
{
    const entry_ref ref = ref_of(e);
    tally& c = run_s.count;
    const options& o = *run_s.o;
    verdict* v;
    finding f;
    failure refusal;
    const decision d = decide_on(e, &v, &f, &refusal);
    if (d.act == action::date)
        return date_later(e);  // acted on once dated
    const check_result& r = v->check;
    report_found(ref);
    if (f == finding::directory && !run_s.classic)
        return true;  // walked with -r, never opened
    report_check(ref, r, run_s.classic);
    char date[date_text_size];
    failure why;
    switch (d.act) {
    case action::none:
    case action::date:
        break;
    case action::up_to_date:
        ++c.up_to_date;
        break;
    case action::untagged:
        ++c.untagged;
        break;
    case action::fail:
        stamping_land_waiting();
        report_failure(ref, f == finding::refused                        ? refusal
                            : f != finding::undatable                     ? failure_of_check(r)
                            : v->dating == dating_result::beyond_boundary ? failure{failure_kind::beyond_history}
                                                                          : failure{failure_kind::undated_by_git});
        if (d.next == then::end_when_failed) {
            c.stopped = true;
            return false;
        }
        if (!run_s.classic)
            ++c.failed;
        break;
    case action::report_needs:
        if (o.diff) {
            const diff_shown shown = show_diff(e, r, o.keep_line_ends, &why);
            if (shown == diff_shown::output_failed) {
                c.trouble = true;
                return false;  // nothing more can be shown; the end of the run says why
            }
            if (shown == diff_shown::file_failed) {
                report_failure(ref, why);
                ++c.failed;
                break;
            }
        }
        ++c.done;
        report_done(ref, r.date_text);
        break;
    case action::report_time:
        format_date(date, sizeof date, r.tag_year, r.tag_month, r.tag_day);
        ++c.done;
        report_done(ref, date);
        break;
    case action::set_time:
        format_date(date, sizeof date, r.tag_year, r.tag_month, r.tag_day);
        count_result(ref, date, set_file_time(e, r));
        break;
    case action::stamp:
        return after_stamp(stamp_file(e, *v->kind, r, rules_of(e, *v)), d.next);  // the stamp reports itself
    }
    return true;
}

// One entry of the walk. False when the run ends with it.
bool step(readahead_entry* e)
{
    const entry_ref ref = ref_of(e);
    tally& c = run_s.count;
    if (e->event != walk_event::entry)
        stamping_land_waiting();  // its lines come first
    if (e->event == walk_event::failed_operand) {
        report_failure(ref, {failure_kind::operand, e->error});
        ++c.failed;
        return true;
    }
    if (e->event == walk_event::failed_directory) {
        if (run_s.classic) {
            report_failure(ref, {failure_kind::listing, e->error});
            c.stopped = true;
            return false;
        }
        report_failure(ref, {failure_kind::directory, e->error});
        ++c.failed;
        return true;
    }
    const verdict& v = verdict_of(e);
    if (v.kind == nullptr) {
        if (!v.excluded)
            report_skipped(ref);
        return true;
    }
    stamping_note_directory(e->directory);
    // A file reached before, by another operand or another of its names, is passed over.
    if (e->type != entry_type::symbolic_link && e->probe.opened &&
        !walk_claim_file(v.check.status.device, v.check.status.inode, v.check.status.links))
        return true;
    return act_on(e);
}

// An entry that a run with --all would look at: a failure to report, or a file of a
// kind by its name that nothing passes over. Subdirectories of a tree are walked
// into, and their entries asked in turn.
bool worth_a_look(const void* context, const walk_item& item)
{
    const options& o = *static_cast<const options*>(context);
    if (item.event != walk_event::entry)
        return true;
    const bool directory = item.type == entry_type::directory;
    if ((directory && o.recursive) || passed_over(o, item.directory, item.name, directory))
        return false;
    const kind_set& kinds = *context_of(item.directory).kinds;
    return classify_among(kinds.kinds, kinds.kind_count, item.name, kinds.ignore_case) != nullptr;
}

int exit_status(const tally& c)
{
    if (run_s.classic)
        return c.stopped ? 1 : 0;
    if (run_s.o->check)
        return c.failed > 0 || c.trouble ? 2 : c.done > 0 ? 1 : 0;
    return c.failed > 0 || c.trouble ? 1 : 0;
}

}  // namespace

int run(const options& o)
{
    run_s = run_state{&o, mode_of(o), o.mode == run_mode::classic, tally{}};
    reporter_begin(o);
    stamping_begin(o, count_result);
    replace_accept_unseen_attributes(o.no_attributes);
    dating_begin(o, act_on);
    if (!diff_paths_begin(o) || !contexts_begin(o)) {
        contexts_end();
        diff_paths_end();
        reporter_finish();
        return 2;  // an operand, a configuration file or a repository said no: nothing touched
    }
    if (run_s.classic)
        replace_make_scratch_dir(this_directory);  // it may be there already; a stamp reports what it lacks
    // The workers and the listing threads read the options for every entry: from a
    // copy of their own, on lines no one writes while they run.
    judged_with.o = o;
    const walk_rules rules{o.recursive, o.one_file_system, enter, may_enter, &judged_with.o};
    walk_begin(rules, o.operands, o.operand_count);
    readahead_begin(judge_entry, &judged_with.o);
    bool go_on = true;
    for (readahead_entry* e; go_on && (e = readahead_next()) != nullptr;) {
        go_on = step(e);
        readahead_pop();
    }
    if (go_on)
        dating_flush();
    // A run that stamps one file ends after it: the summary says so when the walk
    // had more to look at. (A --diff that cannot write ends early too, and says why.)
    else if (run_s.mode == table_mode::stamp_one)
        run_s.count.stopped_early = readahead_more(worth_a_look, &o, readahead_room);
    dating_end();
    readahead_end();
    stamping_leave_directory();
    walk_end();
    contexts_end();
    diff_paths_end();
    report_summary(run_s.count);
    const int status = exit_status(run_s.count);
    // Output that did not all go out: with --check (and --diff) nothing can be
    // trusted of what it said; otherwise a failure beside the others.
    if (reporter_finish() != 0)
        return o.check ? 2 : status > 1 ? status : 1;
    return status;
}
