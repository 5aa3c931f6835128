// The unified diff of one file that a stamp would change, as git diff writes it:
// headers "--- a/PATH" and "+++ b/PATH", three lines of context, the bytes of
// each line as they are (a CR included), and "\ No newline at end of file" where
// a last line has none. patch -p1 applies it to the old text to give the new.
#pragma once

#include <cstddef>
#include <cstdio>

enum class diff_failure { none, old_text, new_text, output };

struct diff_outcome {
    diff_failure failed;  // which side a failure was on
    int error;            // errno of it
    bool changed;         // a diff was written: the texts differ
};

// Writes the diff of the old text (old_fd) against the new one (new_fd), both
// read from offset 0 and never moved, under the path given (a relative one, a
// leading "./" dropped). A stamp changes only lines at the top: old_head lines of
// the old text give way to new_head lines of the new one, and from there on each
// line of the one stands for the same line of the other, equal or differing in
// its line end. Counts that are off make a longer diff, never a wrong one.
// Memory stays flat whatever the size of the files and of their lines.
diff_outcome diff_write(std::FILE* out, const char* path, int old_fd, int new_fd, long old_head, long new_head);

// The same, written through a sink: put(context, bytes, length) is false when it failed.
struct diff_sink {
    bool (*put)(void* context, const char* bytes, std::size_t length);
    void* context;
};
diff_outcome diff_write(const diff_sink& out, const char* path, int old_fd, int new_fd, long old_head, long new_head);

// The header label of a path as git writes it: prefix and path, quoted in the C
// manner when they hold a control byte, a byte above 0x7E, '"' or '\\', then a TAB
// when the label holds a space. Put out in pieces, whatever its length: false
// when a put failed.
bool diff_put_label(const diff_sink& out, const char* prefix, const char* path);
// The same into a buffer: the length it needs, written when it fits in size (with
// a terminating NUL), as snprintf does.
int diff_label(char* label, int size, const char* prefix, const char* path);
