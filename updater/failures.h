// Why a file or directory was not dealt with, and the words each face of the
// reporter says it in: one table for the check, the stamp, the times and the walk.
#pragma once

#include "fsport/replace.h"
#include "updater/shown.h"

enum class failure_kind : unsigned char {
    none,            // no failure
    cannot_open,     // the file could not be opened
    cannot_read,     // its text could not be read
    utf32_text,      // it is UTF-32 text, which the tool does not write
    not_text,        // it holds NUL bytes in its first line: no text
    shebang_too_long,  // its #! line is longer than the tool reads
    not_regular,     // a FIFO, socket or device named like a kind: never opened
    operand,         // a path named on the command line cannot be reached
    directory,       // a directory could not be opened, looked at or read
    listing,         // the classic run could not list the current directory
    symbolic_link,   // the stamp: the name is a symbolic link
    hard_links,      //   the file has other names
    owner,           //   its owner cannot be kept
    mode,            //   its mode cannot be kept on this file system
    attributes_unseen,  // its attributes cannot be seen on this file system, and may be there
    flags,           //   its chattr flags cannot be kept on this file system
    flags_copy,      //   its chattr flags could not be read or set
    scratch_too_open,  // the scratch directory is more open than its directory
    scratch_owner,   //   the scratch directory is another user's
    locked,          //   another run holds the scratch directory
    open_for_writing,  // another program has it open for writing
    changed,         //   the file, or its copy, changed meanwhile
    changed_kept,    //   so, and the other version could not be put back: it is kept
    scratch_create,  //   the copy could not be made
    attributes,      //   its extended attributes could not be copied
    write,           //   the copy could not be written or made durable
    copy_time,       //   the copy could not be given its time
    copy_time_not_kept,  // the file system did not keep the copy's time
    put_in_place,    //   the copy could not take the file's place
    time_lost,       //   stamped, but the file system did not keep its time
    final_look,      //   stamped, but its time could not be checked
    text_changed,    //   stamped, but read back the file shows another text
    read_back,       //   stamped, but its text could not be read back
    dir_sync,        //   stamped, but the directory could not be synced
    time_link,       // --restore-times: the name is a symbolic link
    time_changed,    //   the file changed meanwhile
    time,            //   the time could not be set
    time_not_kept,   //   the file system did not keep it
    beyond_history,  // --git: its last change lies beyond a shallow clone's history
    undated_by_git,  //   git could not say when it last changed
};

struct failure {
    failure_kind kind = failure_kind::none;
    int error = 0;            // errno, where the system refused
    int links = 0;            // hard_links: how many names
    const char* link_target = nullptr;  // link: where it points, when in the same directory
    long long shown_time = 0;  // a time not kept: the one the file system shows instead
    const char* kept = nullptr;  // changed_kept: where the other version is, from the directory
};

// The failure of a stamp, by the replace step that stopped it.
failure failure_of_replace(const replace_job& job);
// The same of a step found by a look (see stamp_look.h) before any stamp.
failure failure_of_step(replace_step step, int error, int links, const char* link_target);
// The failure of --restore-times, by the step that stopped it.
failure failure_of_time(replace_step step, int error, long long shown_time);

// Failures the file keeps whatever the next run does: the file can never be
// stamped as it stands.
bool failure_lasting(failure_kind kind);

// The words of a failure, with %p for the path, %c the copy in the scratch
// directory, %s the scratch directory, %n the number of names, %t "; stamp TARGET
// instead" where the link's target is known, %w the time a file system showed
// instead, %k where another version is kept, %e the system's reason. Classic: the
// message, and whether ": reason" follows. Lines: "lmstamp: VERB 'PATH': REASON",
// the system's reason where none is given, and ", REASON" where it begins so.
struct failure_words {
    const char* classic;
    bool classic_reason;
    const char* verb;
    const char* reason;
};
const failure_words& words_of(failure_kind kind);

// Says the failure on standard error: in the classic run's own words, or as one
// line of the tool, "lmstamp: cannot stamp 'PATH': REASON".
void say_failure(bool classic, entry_ref e, const failure& f);
