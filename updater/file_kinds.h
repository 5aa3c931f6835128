// The file kinds that carry a date tag: a name pattern and the format of the tag line
// in that kind's comment style. The first row whose pattern matches a name decides.
#pragma once

struct file_kind {
    char pattern[13];  // at most 12 characters
    char format[20];   // at most 19 characters: the tag text "%s", the date "%s"
};

enum { file_kind_count = 29 };
extern const file_kind file_kinds[file_kind_count];

// The row for a name, or null when the name is of no kind. With ignore_case the
// patterns match whatever the case of the letters a-z.
const file_kind* classify(const char* name, bool ignore_case = false);

inline constexpr char date_tag[] = "+++Date last modified: ";

// The comment marks of a style: the text a tag line has before its tag text, and
// after its date up to the line end. Kinds of one's own may bring their own, up
// to comment_mark_length bytes each.
enum { comment_mark_length = 16 };
struct comment_marks {
    char opener[comment_mark_length + 1];
    char closer[comment_mark_length + 1];
};

// The styles of the rows above, each once, in the order they first appear.
extern const comment_marks* const kind_marks;
extern const int kind_mark_count;
