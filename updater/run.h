// One run of the tool, as the options say: the classic run over the current
// directory (every step shown, at most one file stamped), or a run with arguments.
#pragma once

#include "updater/options.h"

// The exit status.
int run(const options& o);
