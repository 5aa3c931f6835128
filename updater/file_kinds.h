// The file kinds that carry a date tag: a name pattern and the format of the tag line
// in that kind's comment style. The first row whose pattern matches a name decides.
#pragma once

// Kinds of one's own (from a configuration file) have patterns of up to 64 bytes
// and marks of up to comment_mark_length bytes each.
enum { comment_mark_length = 16, kind_pattern_size = 64 + 1, kind_format_size = 2 * comment_mark_length + 4 + 2 + 1 };

struct file_kind {
    char pattern[kind_pattern_size];
    char format[kind_format_size];  // opener, "%s" for the tag text, "%s" for the date, closer, line ends
};

enum { file_kind_count = 29 };
extern const file_kind file_kinds[file_kind_count];

// The row for a name, or null when the name is of no kind. With ignore_case the
// patterns match whatever the case of the letters a-z.
const file_kind* classify(const char* name, bool ignore_case = false);

// As classify, over the kinds given (tried in order) and then the built-in rows.
const file_kind* classify_among(const file_kind* own, int own_count, const char* name, bool ignore_case);

inline constexpr char date_tag[] = "+++Date last modified: ";

// The comment marks of a style: the text a tag line has before its tag text, and
// after its date up to the line end. Kinds of one's own may bring their own.
struct comment_marks {
    char opener[comment_mark_length + 1];
    char closer[comment_mark_length + 1];
};

// The styles of the rows above, each once, in the order they first appear.
extern const comment_marks* const kind_marks;
extern const int kind_mark_count;

// The marks of a format (as the rows'): its opener and its closer.
comment_marks marks_of(const char* format);
