// How a file stores its text, told by its byte-order mark: bytes (plain, or UTF-8
// behind its mark) or UTF-16 of either byte order; UTF-32 is only recognised. And
// where the first line of such text ends, and whether bytes are text at all.
#pragma once

#include <cstddef>

enum class text_encoding { bytes, utf16le, utf16be, utf32 };

struct text_form {
    text_encoding encoding;
    int mark_length;  // bytes of the byte-order mark, which stays first
    int unit;         // bytes of a code unit: 1, or 2 for UTF-16
};

text_form text_form_of(const unsigned char* bytes, std::size_t length);

// The code unit stored at `at`, which holds form.unit bytes.
unsigned text_unit(const text_form& form, const unsigned char* at);

// Stores a code unit below 0x10000 in form.unit bytes at `at`.
void put_text_unit(const text_form& form, unsigned unit, unsigned char* at);

enum class line_end {
    lf,
    crlf,
    cr,        // a CR with no LF after it: the file's lines end so
    text_end,  // a Ctrl-Z, or the end of the file: no line end
    unknown,   // not within the bytes looked at
};

// The first line of text stored in data: its line end is the first LF, CR LF or
// lone CR; a Ctrl-Z or, when data holds the rest of the file, the end of data
// ends the text. Lengths in bytes; a unit cut short by the end counts as none.
struct line_span {
    std::size_t length;      // before the line end
    line_end end;
    std::size_t end_length;  // of the line end
};
line_span first_line_span(const text_form& form, const unsigned char* data, std::size_t length, bool file_end);

// The first line of UTF-16 text as DOS text reads it (CR LF as one newline, a lone
// CR kept, up to a newline or a Ctrl-Z, at most `characters` of it), written as
// UTF-8 to line with its terminator; line must have room for 4 bytes a character
// and one more. Returns the bytes written.
std::size_t utf16_first_line(const text_form& form, const unsigned char* data, std::size_t length, int characters,
                             char* line);

// Whether stored bytes, read as bytes, are no text, as a Word document or UTF-16
// text without its mark is, whatever its script: a NUL before the first line end
// (a Ctrl-Z ends the look only where nothing but NUL and Ctrl-Z padding follows
// it), or right after a first line end of LF or lone CR (0A 00, 0D 00); a CR LF of
// UTF-16 (0D 00 0A 00, 00 0D 00 0A); or NULs that padding does not explain, two
// or more, all at offsets of one parity, one byte in eight at least of the bytes
// up to the last. NUL padding, a stray NUL now and then in a later line, and NULs
// past the bytes looked at are no sign.
bool bytes_are_not_text(const unsigned char* data, std::size_t length);
