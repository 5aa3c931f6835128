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

bool bytes_are_not_text(const unsigned char* data, std::size_t length)
{
    // Every sign is a NUL: text without one, as nearly all is, is looked at once.
    // A CR LF of UTF-16 is found at its first NUL: the second byte of 0D 00 0A 00,
    // the first of 00 0D 00 0A.
    const unsigned char* const end = data + length;
    const void* found = std::memchr(data, 0, length);
    if (found == nullptr)
        return false;
    for (const unsigned char* nul = static_cast<const unsigned char*>(found); nul != nullptr;) {
        if ((nul > data && end - nul >= 3 && std::memcmp(nul - 1, "\r\0\n\0", 4) == 0) ||
            (end - nul >= 4 && std::memcmp(nul, "\0\r\0\n", 4) == 0))
            return true;
        nul = static_cast<const unsigned char*>(std::memchr(nul + 1, 0, static_cast<std::size_t>(end - nul - 1)));
    }
    std::size_t i = 0;
    while (i < length && data[i] != lf && data[i] != cr && data[i] != ctrl_z) {
        if (data[i] == 0)
            return true;
        ++i;
    }
    if (i + 1 >= length || data[i] == ctrl_z)
        return false;
    if (data[i] == cr && data[i + 1] == lf)
        return false;  // CR LF: bytes, whatever follows
    return data[i + 1] == 0;
}
