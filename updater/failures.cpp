/*
 * Turns the reason a file or directory was not dealt with into one message. The failure_of_
 * functions map a replace step to a failure_kind and pack it with the details the words may need,
 * such as an errno value, a link target or a time. The kind is then the index into one table,
 * which holds a classic sentence and a verb with a reason for the tool's own lines. say_failure
 * picks one of the two forms, and put_words fills in the % fields while the text goes into a
 * report_line that is written once, at the end.
 */
#include "updater/failures.h"

#include "fsport/utc_time.h"
#include "fsport/walk.h"
#include "support/report.h"
#include "updater/shown.h"
#include "updater/tag_check.h"

// The shebang_too_long row spells out 256 in both of its texts, so a new value of shebang_room
// needs both changed along with this check.
static_assert(shebang_room == 256, "the words say the room");

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using k = failure_kind;

// In the order of failure_kind.
const failure_words words[] = {
    /* none           */ {"", false, "", ""},
    /* open           */ {"Unable to open TOLVANE file %p", true, "cannot open", nullptr},
    /* read           */ {"Unable to read %p", true, "cannot read", nullptr},
    /* utf32_text     */ {"Unable to read %p: it is UTF-32 text", false, "cannot read", "it is UTF-32 text"},
    /* not_text       */ {"Unable to read %p: it is not text (it holds NUL bytes)", false, "cannot stamp",
                          "it is not text (it holds NUL bytes)"},
    /* shebang_too_long */ {"Unable to replace %p: its #! line is longer than 256 bytes", false, "cannot stamp",
                            "its #! line is longer than 256 bytes"},
    /* not_regular    */ {"Unable to open TOLVANE file %p", true, "cannot read", "not a regular file"},
    /* operand        */ {"Unable to access %p", true, "cannot access", nullptr},
    /* directory      */ {"Unable to search %p", true, "cannot read directory", nullptr},
    /* listing        */ {"Unable to search the current directory", true, "cannot read directory", nullptr},
    /* link           */ {"Unable to replace %p: it is a symbolic link%t", false, "cannot stamp", "it is a symbolic link%t"},
    /* hard_links     */ {"Unable to replace %p: it has %n names", false, "cannot stamp", "it has %n names"},
    /* owner          */ {"Unable to replace %p: its owner cannot be kept", false, "cannot stamp", "its owner cannot be kept"},
    /* mode           */ {"Unable to replace %p: its mode cannot be kept on this file system", false, "cannot stamp",
                          "its mode cannot be kept on this file system"},
    /* attributes_unseen */ {"Unable to replace %p: its extended attributes cannot be seen on this file system "
                             "(--no-attributes stamps it without them)",
                             false, "cannot stamp",
                             "its extended attributes cannot be seen on this file system (--no-attributes stamps it "
                             "without them)"},
    /* flags          */ {"Unable to replace %p: its file flags cannot be kept on this file system", false, "cannot stamp",
                          "its file flags cannot be kept on this file system"},
    /* flags_copy     */ {"Unable to copy the file flags of %p", true, "cannot stamp", "cannot copy its file flags: %e"},
    /* scratch_too_open */ {"Unable to use %s: it is more open than its directory", false, "cannot stamp",
                            "%s is more open than its directory"},
    /* scratch_owner  */ {"Unable to use %s: it belongs to another user", false, "cannot stamp", "%s belongs to another user"},
    /* locked         */ {"Unable to lock %s: another run is stamping here", false, "cannot stamp", "another run holds %s"},
    /* open_for_writing */ {"Unable to replace %p: it is open for writing by another program", false, "cannot stamp",
                            "it is open for writing by another program"},
    /* changed        */ {"Unable to replace %p: it changed while being stamped", false, "cannot stamp", "it changed while being stamped"},
    /* changed_kept   */ {"Unable to replace %p: it changed while being stamped, and the other version could not be put "
                          "back: it is kept as %k",
                          false, "cannot stamp",
                          "it changed while being stamped, and the other version could not be put back: it is kept as %k"},
    /* scratch_create */ {"Unable to open temporary file %c", true, "cannot stamp", "cannot create %c: %e"},
    /* attributes     */ {"Unable to copy the extended attributes of %p", true, "cannot stamp", "cannot copy its extended attributes: %e"},
    /* write          */ {"Unable to write temporary file %c", true, "cannot stamp", "cannot write %c: %e"},
    /* copy_time      */ {"Unable to set the time of %c", true, "cannot stamp", "cannot set the time of %c: %e"},
    /* copy_time_not_kept */ {"Unable to set the time of %c: this file system did not keep it (it shows %w)", false,
                              "cannot stamp", "this file system did not keep the time of %c (it shows %w)"},
    /* put_in_place   */ {"Unable to replace %p", true, "cannot stamp", nullptr},
    /* time_lost      */ {"%p is stamped, but this file system did not keep its time (it shows %w)", false, "stamped",
                          ", but this file system did not keep its time (it shows %w)"},
    /* final_look     */ {"%p is stamped, but its time could not be checked", true, "stamped",
                          ", but its time could not be checked: %e"},
    /* text_changed   */ {"%p is stamped, but the file system changed its text: restore it from a backup", false, "stamped",
                          ", but the file system changed its text: restore it from a backup"},
    /* read_back      */ {"%p is stamped, but its text could not be read back", true, "stamped",
                          ", but its text could not be read back: %e"},
    /* dir_sync       */ {"%p is stamped, but the directory could not be synced", true, "stamped", ", but its directory could not be synced: %e"},
    /* time_link      */ {"Unable to set the time of %p: it is a symbolic link", false, "cannot set the time of", "it is a symbolic link"},
    /* time_changed   */ {"Unable to set the time of %p: it changed meanwhile", false, "cannot set the time of", "it changed meanwhile"},
    /* time           */ {"Unable to set the time of %p", true, "cannot set the time of", nullptr},
    /* time_not_kept  */ {"Unable to set the time of %p: this file system did not keep it (it shows %w)", false,
                          "cannot set the time of", "this file system did not keep it (it shows %w)"},
    /* beyond_history */ {"Unable to date %p: its last change lies beyond the history of this shallow clone", false,
                          "cannot date", "its last change lies beyond the history of this shallow clone"},
    /* undated_by_git */ {"Unable to date %p: git does not say when it last changed", false, "cannot date",
                          "git does not say when it last changed"},
};
// This compares only the number of rows, so two rows in the wrong order would still build and give
// wrong messages. The count is taken from undated_by_git, which therefore has to stay the last
// kind; a new kind goes before it, with its row at the same place.
static_assert(sizeof words / sizeof words[0] == static_cast<int>(k::undated_by_git) + 1, "a message for each failure");

// Several steps can share one kind where the words are the same: making the scratch directory and
// making the copy both give scratch_create, and write and sync both give write. The switch has no
// default, so a compiler that warns of unhandled enumerators can point out a new step.
failure_kind kind_of_step(replace_step step)
{
    switch (step) {
    case replace_step::symbolic_link: return k::symbolic_link;
    case replace_step::hard_links: return k::hard_links;
    case replace_step::owner: return k::owner;
    case replace_step::mode: return k::mode;
    case replace_step::attributes_unseen: return k::attributes_unseen;
    case replace_step::flags: return k::flags;
    case replace_step::flags_copy: return k::flags_copy;
    case replace_step::scratch_too_open: return k::scratch_too_open;
    case replace_step::time_not_kept: return k::copy_time_not_kept;
    case replace_step::time_lost: return k::time_lost;
    case replace_step::final_look: return k::final_look;
    case replace_step::scratch_owner: return k::scratch_owner;
    case replace_step::locked: return k::locked;
    case replace_step::open_for_writing: return k::open_for_writing;
    case replace_step::changed: return k::changed;
    case replace_step::changed_kept: return k::changed_kept;
    case replace_step::text_changed: return k::text_changed;
    case replace_step::read_back: return k::read_back;
    case replace_step::scratch_dir:
    case replace_step::create: return k::scratch_create;
    case replace_step::attributes: return k::attributes;
    case replace_step::write:
    case replace_step::sync: return k::write;
    case replace_step::time: return k::copy_time;
    case replace_step::dir_sync: return k::dir_sync;
    // These steps have no words of their own and share the general "Unable to replace" message,
    // which ends in the system's reason.
    case replace_step::none:
    case replace_step::look:
    case replace_step::put_in_place: break;
    }
    return k::put_in_place;
}

}  // namespace

// The failure takes link_target and kept as pointers, not copies, so it has to be said while the
// strings the job gave are still there.
failure failure_of_replace(const replace_job& job)
{
    return {kind_of_step(job.failed), job.error, job.links, job.link_target, job.shown_mtime, job.kept};
}

// No time and no kept name are known here: shown_time is 0 and kept stays null, which put_words
// shows as an empty name for %k.
failure failure_of_step(replace_step step, int error, int links, const char* link_target)
{
    return {kind_of_step(step), error, links, link_target, 0};
}

// The same step means something else here than in a stamp: time_not_kept gives a message about the
// file itself, where kind_of_step gives copy_time_not_kept, about the scratch copy. A step not
// named here becomes the plain time kind, whose words end in the reason for the error.
failure failure_of_time(replace_step step, int error, long long shown_time)
{
    const failure_kind kind = step == replace_step::symbolic_link   ? k::time_link
                              : step == replace_step::changed       ? k::time_changed
                              : step == replace_step::time_not_kept ? k::time_not_kept
                                                                    : k::time;
    return {kind, error, 0, nullptr, shown_time};
}

// The kinds listed are refusals with no system reason in their words. flags is among them but
// flags_copy is not, since that one reports a call that failed; locked, changed and
// open_for_writing also give false.
bool failure_lasting(failure_kind kind)
{
    return kind == k::symbolic_link || kind == k::hard_links || kind == k::owner || kind == k::mode ||
           kind == k::attributes_unseen || kind == k::flags;
}

// The index is not checked, so the kind has to be a declared enumerator. The row is static, and
// the reference stays good for the whole run.
const failure_words& words_of(failure_kind kind)
{
    return words[static_cast<int>(kind)];
}

namespace {

// Puts a failure's words with their fields filled in.
void put_words(const char* pattern, entry_ref e, const failure& f, bool quoted, text_sink put, void* context)
{
    // Shared by the fields that build text; each one puts its text out before the next field can
    // overwrite it.
    char room[512];
    for (const char* p = pattern; *p != '\0'; ++p) {
        // Plain bytes go out one at a time. A '%' that ends the pattern is taken as plain too, so
        // the step to the field letter below never lands on the NUL.
        if (p[0] != '%' || p[1] == '\0') {
            put(context, p, 1);
            continue;
        }
        switch (*++p) {
        case 'p': put_path(path_of(e, e.name), quoted, put, context); break;
        case 'c': put_path(scratch_path_of(e, true, room, sizeof room), quoted, put, context); break;
        case 's': put_path(scratch_path_of(e, false, room, sizeof room), quoted, put, context); break;
        case 'k': put_path(path_of(e, f.kept != nullptr ? f.kept : ""), quoted, put, context); break;
        case 'n': {
            const int length = std::snprintf(room, sizeof room, "%d", f.links);
            put(context, room, static_cast<std::size_t>(length));
            break;
        }
        case 't':
            // The hint is given only for a target without a '/', because the name is joined to the
            // entry's own directory. For a link docs/a.txt to b.txt it reads "; stamp 'docs/b.txt'
            // instead", with the quotes only where quoted is set; for "../b.txt", or with no
            // target, %t leaves nothing.
            if (f.link_target != nullptr && f.link_target[0] != '\0' && std::strchr(f.link_target, '/') == nullptr) {
                // The 8 is the length of the literal, here and for " instead" below; it has to
                // change with the words.
                put(context, "; stamp ", 8);
                put_path(path_of(e, f.link_target), quoted, put, context);
                put(context, " instead", 8);
            }
            break;
        case 'w': {
            const utc_fields t = utc_from_seconds(f.shown_time);
            char date[date_text_size];
            format_date(date, sizeof date, t.year, t.month, t.day);
            const int length = std::snprintf(room, sizeof room, "%s %02d:%02d:%02d", date, t.hour, t.minute, t.second);
            put(context, room, static_cast<std::size_t>(length));
            break;
        }
        case 'e': {
            const char* reason = std::strerror(f.error);
            put(context, reason, std::strlen(reason));
            break;
        }
        // An unknown letter is put out as it stands, together with its '%'.
        default: put(context, p - 1, 2);
        }
    }
}

// The path goes out unquoted. The rows that set classic_reason have no %e in their classic text,
// so the reason is not said twice.
void classic_failure(entry_ref e, const failure& f)
{
    const failure_words& w = words_of(f.kind);
    report_line line;
    put_words(w.classic, e, f, false, line_sink, &line);
    if (w.classic_reason) {
        line_add(&line, ": ");
        line_add_reason(&line, f.error);
    }
    line_write(&line);
}

void line_failure(entry_ref e, const failure& f)
{
    const failure_words& w = words_of(f.kind);
    report_line line;
    line_add(&line, "lmstamp: ");
    line_add(&line, w.verb);
    line_add(&line, " ");
    put_path(path_of(e, e.name), true, line_sink, &line);
    // For a directory, error may hold walk_changed, which has words of its own. The test has to
    // come before the one for a null reason, because the directory row has none and the value
    // would go to line_add_reason.
    if (f.kind == failure_kind::directory && f.error == walk_changed) {
        line_add(&line, ": it changed while being walked");
    } else if (w.reason == nullptr) {
        line_add(&line, ": ");
        line_add_reason(&line, f.error);
    } else {
        // A reason that begins with a comma belongs to a file that was stamped after all, and it
        // continues the sentence: "lmstamp: stamped 'a.txt', but its time could not be checked:
        // ...". The other reasons follow a colon: "lmstamp: cannot stamp 'a.txt': it has 2 names".
        if (w.reason[0] != ',')
            line_add(&line, ": ");
        put_words(w.reason, e, f, true, line_sink, &line);
    }
    line_write(&line);
}

}  // namespace

// The kind and the details are the same for both forms; classic changes only the wording and the
// quoting of paths.
void say_failure(bool classic, entry_ref e, const failure& f)
{
    if (classic)
        classic_failure(e, f);
    else
        line_failure(e, f);
}
