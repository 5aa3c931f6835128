// One run of the tool: the classic run over the current directory (every step
// shown, at most one file stamped), or the run that the command line asks for.
#pragma once

#include "updater/options.h"

// The exit status: 0 at the normal end, 1 after a failure that stops the run.
int run_updater();

// The exit status of the mode (see the usage text).
int run_with_options(const options& o);
