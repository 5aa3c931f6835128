// The tag rewrite: the new tag line, then the rest of the old text, written through
// the safe replace, so that the file gets the new text whole or keeps the old.
#pragma once

#include "fsport/probe.h"
#include "updater/tag_check.h"

// Stamps the file `name` in dir_fd that the check found in need of a tag, reading
// the rest of its text through the probe's open descriptor, which it closes.
// Returns 0 when the file is stamped and has its time back, 1 after a reported
// failure, which leaves the file as it was.
int rewrite_tag(int dir_fd, const char* name, file_probe* input, const check_result& found);
