#include "updater/failures.h"

#include <cerrno>

namespace {

using k = failure_kind;

// In the order of failure_kind.
const failure_words words[] = {
    /* none           */ {"", false, "", ""},
    /* open           */ {"Unable to open TOLVANE file %p", true, "cannot open", nullptr},
    /* read           */ {"Unable to read %p", true, "cannot read", nullptr},
    /* not_regular    */ {"Unable to open TOLVANE file %p", true, "cannot read", "not a regular file"},
    /* operand        */ {"Unable to access %p", true, "cannot access", nullptr},
    /* directory      */ {"Unable to search %p", true, "cannot read directory", nullptr},
    /* listing        */ {"Unable to search the current directory", true, "cannot read directory", nullptr},
    /* link           */ {"Unable to replace %p: it is a symbolic link%t", false, "cannot stamp", "it is a symbolic link%t"},
    /* hard_links     */ {"Unable to replace %p: it has %n names", false, "cannot stamp", "it has %n names"},
    /* owner          */ {"Unable to replace %p: its owner cannot be kept", false, "cannot stamp", "its owner cannot be kept"},
    /* scratch_owner  */ {"Unable to use %s: it belongs to another user", false, "cannot stamp", "%s belongs to another user"},
    /* locked         */ {"Unable to lock %s: another run is stamping here", false, "cannot stamp", "another run holds %s"},
    /* changed        */ {"Unable to replace %p: it changed while being stamped", false, "cannot stamp", "it changed while being stamped"},
    /* scratch_create */ {"Unable to open temporary file %c", true, "cannot stamp", "cannot create %c: %e"},
    /* attributes     */ {"Unable to copy the extended attributes of %p", true, "cannot stamp", "cannot copy its extended attributes: %e"},
    /* write          */ {"Unable to write temporary file %c", true, "cannot stamp", "cannot write %c: %e"},
    /* copy_time      */ {"Unable to set the time of %c", true, "cannot stamp", "cannot set the time of %c: %e"},
    /* put_in_place   */ {"Unable to replace %p", true, "cannot stamp", nullptr},
    /* dir_sync       */ {"%p is stamped, but the directory could not be synced", true, "stamped", ", but its directory could not be synced: %e"},
    /* time_link      */ {"Unable to set the time of %p: it is a symbolic link", false, "cannot set the time of", "it is a symbolic link"},
    /* time_changed   */ {"Unable to set the time of %p: it changed meanwhile", false, "cannot set the time of", "it changed meanwhile"},
    /* time           */ {"Unable to set the time of %p", true, "cannot set the time of", nullptr},
};
static_assert(sizeof words / sizeof words[0] == static_cast<int>(k::time) + 1, "a message for each failure");

failure_kind kind_of_step(replace_step step)
{
    switch (step) {
    case replace_step::symbolic_link: return k::symbolic_link;
    case replace_step::hard_links: return k::hard_links;
    case replace_step::owner: return k::owner;
    case replace_step::scratch_owner: return k::scratch_owner;
    case replace_step::locked: return k::locked;
    case replace_step::changed: return k::changed;
    case replace_step::scratch_dir:
    case replace_step::create: return k::scratch_create;
    case replace_step::attributes: return k::attributes;
    case replace_step::write:
    case replace_step::sync: return k::write;
    case replace_step::time: return k::copy_time;
    case replace_step::dir_sync: return k::dir_sync;
    case replace_step::none:
    case replace_step::look:
    case replace_step::put_in_place: break;
    }
    return k::put_in_place;
}

}  // namespace

failure failure_of_replace(const replace_job& job)
{
    return {kind_of_step(job.failed), job.error, job.links, job.link_target};
}

failure failure_of_time(replace_step step, int error)
{
    const failure_kind kind = step == replace_step::symbolic_link ? k::time_link
                              : step == replace_step::changed     ? k::time_changed
                                                                  : k::time;
    return {kind, error, 0, nullptr};
}

bool failure_lasting(failure_kind kind)
{
    return kind == k::symbolic_link || kind == k::hard_links || kind == k::owner;
}

const failure_words& words_of(failure_kind kind)
{
    return words[static_cast<int>(kind)];
}
