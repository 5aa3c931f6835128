// The decision table in process: what becomes of a checked file in each mode, and
// when the run ends after it.
#include "updater/decide.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

// Checks the decision logic on hand-built values, without running the tool or touching a file. The
// helpers result and with build what a check found and the options of a run; each table row pairs
// them with the expected action. A loop puts the row into a verdict, passes it with the options
// through find, and gives that and the mode from mode_of to decide. Results made here carry 5
// March 1998 as the file's day and no well-formed tag unless a test sets one, so a row differs
// from the next only in what it names.
check_result result(check_outcome outcome, int error = 0)
{
    check_result r{};
    r.outcome = outcome;
    r.error = error;
    r.year = 1998;
    r.month = 3;
    r.day = 5;
    return r;
}

// The flags are positional: all, check, any_date, git. So with(run_mode::check, false, true,
// false, true) is a check with git and without any_date. The check flag is separate from the mode,
// since a restore run can carry it too.
options with(run_mode mode, bool all = false, bool check = false, bool any_date = false, bool git = false)
{
    options o;
    o.mode = mode;
    o.all = all;
    o.check = check;
    o.any_date = any_date;
    o.git = git;
    return o;
}

// The same finding leads to different actions by mode. A file with no text fails in the classic
// run, is stamped in a run with arguments and is reported by a check. An unreadable first line
// ends the classic run, while a run with all set goes on.
TEST(Decide, EachModeDoesWhatItsNameSays)
{
    // The rows refer to these objects rather than copy them, so they are declared first and
    // outlive the table.
    const options classic = with(run_mode::classic), one = with(run_mode::stamp), all = with(run_mode::stamp, true),
                  check = with(run_mode::check, false, true), any = with(run_mode::check, false, true, true),
                  restore = with(run_mode::restore_times), restore_check = with(run_mode::restore_times, false, true);
    // A well-formed tag for 1 January 1990 on a file of 5 March 1998: the days differ, so a
    // restore has a time to set, and a check accepts the tag only with any_date.
    check_result tagged = result(check_outcome::stamp_replacing_first);
    tagged.well_formed = true;
    tagged.tag_year = 1990;
    tagged.tag_month = 1;
    tagged.tag_day = 1;
    // Only the tag's day changes; the outcome still says the tag would be replaced. The restore
    // row that expects up_to_date therefore depends on comparing the two days, not on the outcome.
    check_result same_day = tagged;
    same_day.tag_year = 1998;
    same_day.tag_month = 3;
    same_day.tag_day = 5;
    // The act column is what to do with the file, and next says whether the run goes on after it.
    // They are separate because one action can have either sequel: a stamp ends the run without
    // all and lets it go on with it.
    const struct {
        const char* why;
        const options& o;
        check_result r;
        action act;
        then next;
    } rows[] = {
        {"the classic run stamps one file and ends", classic, result(check_outcome::stamp_keeping_first),
         action::stamp, then::end_when_done},
        {"the classic run stops at a first line it cannot read", classic, result(check_outcome::unreadable, EIO),
         action::fail, then::end_when_failed},
        {"the classic run reports a file it cannot open and goes on", classic,
         result(check_outcome::not_opened, EACCES), action::fail, then::go_on},
        {"the classic run reports a directory named like a kind", classic, result(check_outcome::not_opened, EISDIR),
         action::fail, then::go_on},
        {"the classic run reports a file with no text and goes on", classic, result(check_outcome::no_text),
         action::fail, then::go_on},
        {"a run with arguments passes over a directory", one, result(check_outcome::not_opened, EISDIR),
         action::none, then::go_on},
        {"a run with arguments gives a file with no text its tag", one, result(check_outcome::no_text),
         action::stamp, then::end_when_done},
        {"without --all one stamp ends the run", one, result(check_outcome::stamp_replacing_first), action::stamp,
         then::end_when_done},
        {"with --all the run goes on", all, result(check_outcome::stamp_keeping_first), action::stamp, then::go_on},
        {"with --all a read failure is counted and the run goes on", all, result(check_outcome::unreadable, EIO),
         action::fail, then::go_on},
        {"--check says what needs a stamp", check, result(check_outcome::stamp_keeping_first), action::report_needs,
         then::go_on},
        {"--check says a file with no text needs one", check, result(check_outcome::no_text), action::report_needs,
         then::go_on},
        {"--check counts what is up to date", check, result(check_outcome::up_to_date), action::up_to_date,
         then::go_on},
        {"--any-date takes a well-formed tag of another day", any, tagged, action::up_to_date, then::go_on},
        {"without --any-date that tag needs a stamp", check, tagged, action::report_needs, then::go_on},
        {"--restore-times sets the day a tag names", restore, tagged, action::set_time, then::go_on},
        {"--restore-times leaves the day it already has", restore, same_day, action::up_to_date, then::go_on},
        {"--restore-times counts a file without a tag", restore, result(check_outcome::stamp_keeping_first),
         action::untagged, then::go_on},
        {"--restore-times --check only says so", restore_check, tagged, action::report_time, then::go_on},
        {"--restore-times reports what it cannot open", restore, result(check_outcome::not_opened, EACCES),
         action::fail, then::go_on},
    };
    for (const auto& row : rows) {
        // Empty braces clear the parts of the verdict that this table does not set, so nothing
        // carries over from an earlier row.
        verdict v{};
        v.check = row.r;
        const decision d = decide(mode_of(row.o), find(row.o, v));
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's
        // text tells which one failed.
        EXPECT_EQ(d.act, row.act) << row.why;
        EXPECT_EQ(d.next, row.next) << row.why;
    }
}

// Dating is a step of its own. An untagged clean file first yields action::date; once the verdict
// says dated, the same file yields report_needs in a check. If the history does not reach far
// enough, the result is a failure instead.
TEST(Decide, WithGitACleanFileIsJudgedByTheRepository)
{
    const options check = with(run_mode::check, false, true, false, true), all = with(run_mode::stamp, true, false, false, true),
                  one = with(run_mode::stamp, false, false, false, true);
    // The same tagged result appears in two check rows: with a clean file it is up to date,
    // although any_date is off, and with a changed file it needs a stamp. Only the git state
    // differs between them.
    check_result tagged = result(check_outcome::stamp_replacing_first);
    tagged.well_formed = true;  // a tag of its kind, of another day than the checkout's
    const check_result untagged = result(check_outcome::stamp_keeping_first);
    // The git and dating columns stand for what is known about the file when decide is asked. In
    // the last row the action is only to date the file, yet next is already end_when_done, as for
    // the stamp it leads to.
    const struct {
        const char* why;
        const options& o;
        check_result r;
        git_state git;
        dating_result dating;
        action act;
        then next;
    } rows[] = {
        {"a clean file with a tag of any date is up to date", check, tagged, git_state::clean, dating_result::none,
         action::up_to_date, then::go_on},
        {"a clean file without a tag is dated by its commit first", check, untagged, git_state::clean,
         dating_result::none, action::date, then::go_on},
        {"and once dated needs its stamp", check, untagged, git_state::clean, dating_result::dated,
         action::report_needs, then::go_on},
        {"a clean file with no text is dated too", all, result(check_outcome::no_text), git_state::clean,
         dating_result::none, action::date, then::go_on},
        {"a changed file goes by its own time", check, tagged, git_state::changed, dating_result::none,
         action::report_needs, then::go_on},
        {"so does an untracked one", all, untagged, git_state::untracked, dating_result::none, action::stamp,
         then::go_on},
        {"a file beyond a shallow clone's history cannot be dated", check, untagged, git_state::clean,
         dating_result::beyond_boundary, action::fail, then::go_on},
        {"without --all the dated stamp ends the run", one, untagged, git_state::clean, dating_result::none,
         action::date, then::end_when_done},
    };
    for (const auto& row : rows) {
        verdict v{};
        v.check = row.r;
        v.git = row.git;
        // Setting the dating by hand lets a row start after that step, so no repository is needed.
        v.dating = row.dating;
        const decision d = decide(mode_of(row.o), find(row.o, v));
        EXPECT_EQ(d.act, row.act) << row.why;
        EXPECT_EQ(d.next, row.next) << row.why;
    }
}

// A refusal turns a needed stamp into a failure only in a check. A file that is up to date needs
// no stamp, so the refusal does not matter there, and a stamping run still gets action::stamp.
TEST(Decide, WithCheckAFileNoStampCouldReplaceIsAFailure)
{
    const options check = with(run_mode::check, false, true), all = with(run_mode::stamp, true);
    // The first and third rows differ only in refused, which shows that this flag alone turns
    // report_needs into fail. There is no next column, as this table is about the action only.
    const struct {
        const char* why;
        const options& o;
        check_result r;
        bool refused;
        action act;
    } rows[] = {
        {"--check fails a file a look found no stamp could replace", check, result(check_outcome::stamp_keeping_first),
         true, action::fail},
        {"so with no text", check, result(check_outcome::no_text), true, action::fail},
        {"and says what needs a stamp otherwise", check, result(check_outcome::stamp_keeping_first), false,
         action::report_needs},
        {"one up to date is up to date, whatever a look would find", check, result(check_outcome::up_to_date), true,
         action::up_to_date},
        {"--all stamps, and the stamp finds the refusal itself", all, result(check_outcome::stamp_keeping_first), true,
         action::stamp},
    };
    for (const auto& row : rows) {
        verdict v{};
        v.check = row.r;
        // The refusal is part of the verdict, beside the check result, so the outcome itself stays
        // the same whether or not a stamp could replace the file.
        v.refused = row.refused;
        EXPECT_EQ(decide(mode_of(row.o), find(row.o, v)).act, row.act) << row.why;
    }
}

}  // namespace
