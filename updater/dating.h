// Dates from git (--git): a file git knows as clean that carries no tag of its
// kind is dated by the author time of the commit `git log -1 -- PATH` names. Such
// files are gathered and dated in batches, one walk of the history for many
// (git_dates.h), then checked again with that date and handed back to the run to
// be acted on, each in turn.
#pragma once

#include "fsport/readahead.h"
#include "updater/context.h"
#include "updater/options.h"
#include "updater/verdict.h"

// The run's act on a file checked with its date: false when the run ends with it.
using dated_callback = bool (*)(readahead_entry* e);

void dating_begin(const options& o, dated_callback act);

// Takes the entry to be dated (with a batch, or at once when the run stamps one
// file): false when the run ends with it.
bool date_later(readahead_entry* e);

// Dates what is gathered and acts on it: false when the run ends.
bool dating_flush();

// Lets go of what is gathered and not acted on (the run ended before).
void dating_end();
