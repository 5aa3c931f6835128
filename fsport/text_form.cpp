#include "fsport/text_form.h"

#include <cstring>

namespace {

const unsigned lf = '\n', cr = '\r', ctrl_z = 0x1A;

bool starts_with(const unsigned char* bytes, std::size_t length, const char* mark, std::size_t mark_length)
{
    return length >= mark_length && std::memcmp(bytes, mark, mark_length) == 0;
}

char* put_utf8(char* out, unsigned c)
{
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | c >> 6);
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | c >> 12);
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | c >> 18);
        *out++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

text_form text_form_of(const unsigned char* bytes, std::size_t length)
{
    // UTF-32 LE begins as UTF-16 LE does: it is looked for first.
    if (starts_with(bytes, length, "\xFF\xFE\0\0", 4) || starts_with(bytes, length, "\0\0\xFE\xFF", 4))
        return {text_encoding::utf32, 4, 4};
    if (starts_with(bytes, length, "\xFF\xFE", 2))
        return {text_encoding::utf16le, 2, 2};
    if (starts_with(bytes, length, "\xFE\xFF", 2))
        return {text_encoding::utf16be, 2, 2};
    if (starts_with(bytes, length, "\xEF\xBB\xBF", 3))
        return {text_encoding::bytes, 3, 1};
    return {text_encoding::bytes, 0, 1};
}

unsigned text_unit(const text_form& form, const unsigned char* at)
{
    switch (form.encoding) {
    case text_encoding::utf16le:
        return at[0] | static_cast<unsigned>(at[1]) << 8;
    case text_encoding::utf16be:
        return static_cast<unsigned>(at[0]) << 8 | at[1];
    case text_encoding::bytes:
    case text_encoding::utf32:
        break;
    }
    return at[0];
}

void put_text_unit(const text_form& form, unsigned unit, unsigned char* at)
{
    switch (form.encoding) {
    case text_encoding::utf16le:
        at[0] = static_cast<unsigned char>(unit);
        at[1] = static_cast<unsigned char>(unit >> 8);
        return;
    case text_encoding::utf16be:
        at[0] = static_cast<unsigned char>(unit >> 8);
        at[1] = static_cast<unsigned char>(unit);
        return;
    case text_encoding::bytes:
    case text_encoding::utf32:
        break;
    }
    at[0] = static_cast<unsigned char>(unit);
}

line_span first_line_span(const text_form& form, const unsigned char* data, std::size_t length, bool file_end)
{
    const std::size_t w = static_cast<std::size_t>(form.unit);
    std::size_t i = 0;
    if (w == 1) {
        while (i < length && data[i] != lf && data[i] != cr && data[i] != ctrl_z)
            ++i;
    } else {
        while (i + w <= length) {
            const unsigned u = text_unit(form, data + i);
            if (u == lf || u == cr || u == ctrl_z)
                break;
            i += w;
        }
    }
    if (i + w > length)
        return {i, file_end ? line_end::text_end : line_end::unknown, 0};
    const unsigned u = text_unit(form, data + i);
    if (u == ctrl_z)
        return {i, line_end::text_end, 0};
    if (u == lf)
        return {i, line_end::lf, w};
    if (i + 2 * w > length) {
        if (file_end)
            return {i, line_end::cr, w};
        return {i, line_end::unknown, 0};  // a LF may follow
    }
    if (text_unit(form, data + i + w) == lf)
        return {i, line_end::crlf, 2 * w};
    return {i, line_end::cr, w};
}

std::size_t utf16_first_line(const text_form& form, const unsigned char* data, std::size_t length, int characters,
                             char* line)
{
    char* out = line;
    std::size_t i = 0;
    for (int count = 0; count < characters && i + 2 <= length; ++count) {
        unsigned c = text_unit(form, data + i);
        i += 2;
        if (c == ctrl_z)
            break;
        if (c == cr && i + 2 <= length && text_unit(form, data + i) == lf) {
            *out++ = '\n';  // a CR before a LF is not delivered
            break;
        }
        if (c >= 0xD800 && c < 0xDC00 && i + 2 <= length) {
            const unsigned low = text_unit(form, data + i);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;  // half of a pair
        out = put_utf8(out, c);
        if (c == lf)
            break;
    }
    *out = '\0';
    return static_cast<std::size_t>(out - line);
}

namespace {

// The offset of the last byte that is neither NUL nor Ctrl-Z, plus one: what
// comes after it is padding.
std::size_t padded_from(const unsigned char* data, std::size_t length)
{
    while (length > 0 && (data[length - 1] == 0 || data[length - 1] == ctrl_z))
        --length;
    return length;
}

// A NUL before the first line end; a Ctrl-Z ends the look only where nothing but
// padding follows it (a Word 97 signature holds one). Or a first line end of LF
// or lone CR with a NUL right after it.
bool nul_in_first_line(const unsigned char* data, std::size_t length, std::size_t padding)
{
    std::size_t i = 0;
    bool text_ended = false;  // by a Ctrl-Z: what follows is not the first line
    for (; i < length; ++i) {
        if (data[i] == 0)
            return true;
        if (data[i] == lf || data[i] == cr || (data[i] == ctrl_z && i + 1 >= padding))
            break;
        text_ended = text_ended || data[i] == ctrl_z;
    }
    if (i + 1 >= length || data[i] == ctrl_z || text_ended)
        return false;
    if (data[i] == cr && data[i + 1] == lf)
        return false;  // CR LF: padding may follow
    return data[i + 1] == 0;
}

// NULs as UTF-16 stores them: a CR LF of UTF-16, or NULs that padding does not
// explain, two or more, all at offsets of one parity and one byte in eight at
// least of what they lie in (a stray NUL now and then in DOS text is none).
bool nuls_of_utf16(const unsigned char* data, std::size_t length, std::size_t padding)
{
    std::size_t count = 0, odd = 0, last = 0;
    for (const unsigned char* nul = static_cast<const unsigned char*>(std::memchr(data, 0, padding)); nul != nullptr;
         nul = static_cast<const unsigned char*>(std::memchr(nul + 1, 0, padding - (nul + 1 - data)))) {
        const std::size_t at = static_cast<std::size_t>(nul - data);
        if ((at > 0 && length - at >= 3 && std::memcmp(nul - 1, "\r\0\n\0", 4) == 0) ||
            (length - at >= 4 && std::memcmp(nul, "\0\r\0\n", 4) == 0))
            return true;
        if (at + 1 >= padding)
            break;
        ++count;
        odd += at % 2;
        last = at;
    }
    return count >= 2 && (odd == 0 || odd == count) && count * 8 >= last + 1;
}

}  // namespace

bool bytes_are_not_text(const unsigned char* data, std::size_t length)
{
    // Every sign is a NUL: text without one, as nearly all is, is looked at once.
    if (std::memchr(data, 0, length) == nullptr)
        return false;
    const std::size_t padding = padded_from(data, length);
    return nul_in_first_line(data, length, padding) || nuls_of_utf16(data, length, padding);
}
