#include "updater/decide.h"

#include <cerrno>

namespace {

using a = action;
using t = then;

// Rows: what the check found; columns: the modes, in the order of table_mode.
constexpr decision table[static_cast<int>(finding::count)][static_cast<int>(table_mode::count)] = {
    //  classic                          stamp_one                      stamp_all                     check                          restore                        restore_check
    /* directory   */ {{a::fail, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}},
    /* not_opened  */ {{a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}},
    /* unreadable  */ {{a::fail, t::end_when_failed}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}},
    /* not_written */ {{a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}},
    /* no_text     */ {{a::fail, t::go_on}, {a::stamp, t::end_when_done}, {a::stamp, t::go_on}, {a::report_needs, t::go_on}, {a::untagged, t::go_on}, {a::untagged, t::go_on}},
    /* up_to_date  */ {{a::none, t::go_on}, {a::up_to_date, t::go_on}, {a::up_to_date, t::go_on}, {a::up_to_date, t::go_on}, {a::up_to_date, t::go_on}, {a::up_to_date, t::go_on}},
    /* any_date    */ {{a::stamp, t::end_when_done}, {a::up_to_date, t::go_on}, {a::up_to_date, t::go_on}, {a::up_to_date, t::go_on}, {a::up_to_date, t::go_on}, {a::up_to_date, t::go_on}},
    /* needs_stamp */ {{a::stamp, t::end_when_done}, {a::stamp, t::end_when_done}, {a::stamp, t::go_on}, {a::report_needs, t::go_on}, {a::untagged, t::go_on}, {a::untagged, t::go_on}},
    /* untagged    */ {{a::none, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}, {a::untagged, t::go_on}, {a::untagged, t::go_on}},
    /* same_day    */ {{a::none, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}, {a::up_to_date, t::go_on}, {a::up_to_date, t::go_on}},
    /* other_day   */ {{a::none, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}, {a::set_time, t::go_on}, {a::report_time, t::go_on}},
    /* undated     */ {{a::none, t::go_on}, {a::date, t::end_when_done}, {a::date, t::go_on}, {a::date, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}},
    /* undatable   */ {{a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}, {a::fail, t::go_on}},
    /* refused     */ {{a::stamp, t::end_when_done}, {a::stamp, t::end_when_done}, {a::stamp, t::go_on}, {a::fail, t::go_on}, {a::none, t::go_on}, {a::none, t::go_on}},
};

}  // namespace

table_mode mode_of(const options& o)
{
    switch (o.mode) {
    case run_mode::classic: return table_mode::classic;
    case run_mode::check: return table_mode::check;
    case run_mode::restore_times: return o.check ? table_mode::restore_check : table_mode::restore;
    case run_mode::stamp: break;
    }
    return o.all ? table_mode::stamp_all : table_mode::stamp_one;
}

namespace {

// A file that needs a stamp: with --check, one that a look found no stamp could
// replace is a failure, as the stamp would report it (the stamp itself looks).
finding needing(finding f, const verdict& v)
{
    return v.refused ? finding::refused : f;
}

}  // namespace

finding find(const options& o, const verdict& v)
{
    const check_result& r = v.check;
    switch (r.outcome) {
    case check_outcome::not_opened: return r.error == EISDIR ? finding::directory : finding::not_opened;
    case check_outcome::unreadable: return finding::unreadable;
    case check_outcome::utf32_text:
    case check_outcome::not_text:
    case check_outcome::shebang_too_long: return finding::not_written;
    default: break;
    }
    if (o.mode == run_mode::restore_times) {
        if (!r.well_formed)
            return finding::untagged;
        const bool same = r.tag_year == r.year && r.tag_month == r.month && r.tag_day == r.day;
        return same ? finding::same_day : finding::other_day;
    }
    if (v.dating == dating_result::beyond_boundary || v.dating == dating_result::not_found)
        return finding::undatable;
    // A clean file of a repository carries the right tag whatever its date: it was
    // right when it was committed. Without one, it is dated by that commit.
    if (o.git && v.git == git_state::clean && v.dating == dating_result::none)
        return tag_in_place(r) || r.outcome == check_outcome::up_to_date ? finding::up_to_date : finding::undated;
    switch (r.outcome) {
    case check_outcome::no_text: return needing(finding::no_text, v);
    case check_outcome::up_to_date:
    case check_outcome::release_date: return finding::up_to_date;
    default: break;
    }
    return o.any_date && tag_in_place(r) ? finding::any_date : needing(finding::needs_stamp, v);
}

decision decide(table_mode mode, finding f)
{
    return table[static_cast<int>(f)][static_cast<int>(mode)];
}
