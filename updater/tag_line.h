// Which first lines are tag lines, that a new tag replaces: blanks, at most one
// comment opener, blanks, the tag text, a date as format_date writes it, then
// nothing but blanks and at most one comment closer. Any other line is the
// user's own text, even when it holds the tag text, and is kept.
#pragma once

#include "updater/file_kinds.h"

#include <cstddef>

// A first line longer than this, its line end included, is never a tag line.
enum { tag_line_room = 256 };

// The line's text, without its line end. The openers and closers are those of
// the marks given, each with or without the blanks on its inner side, their
// letters in any case (as DOS reads @REM).
bool is_tag_line(const char* text, std::size_t length, const comment_marks* marks, int mark_count);
