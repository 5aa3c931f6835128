#include "support/quote.h"

namespace {

// The length of the UTF-8 sequence at text[0], or 0 when it is not one: overlong
// forms, surrogates and code points past U+10FFFF are not UTF-8 either.
std::size_t sequence_length(const unsigned char* text, std::size_t left, unsigned* code_point)
{
    const unsigned char b = text[0];
    if (b < 0x80) {
        *code_point = b;
        return 1;
    }
    std::size_t length;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        *code_point = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        *code_point = b & 0x0F;
        if (b == 0xE0)
            low = 0xA0;
        if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        *code_point = b & 0x07;
        if (b == 0xF0)
            low = 0x90;
        if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        *code_point = *code_point << 6 | (text[i] & 0x3F);
    }
    return length;
}

// Code points that move the terminal or reorder what a reader sees.
bool unsafe_code_point(unsigned c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The character at text[0]: its length in bytes (a byte that is not UTF-8 counts
// as one) and whether it is shown escaped.
std::size_t character_at(const unsigned char* text, std::size_t left, bool* unsafe)
{
    unsigned c = 0;
    const std::size_t length = sequence_length(text, left, &c);
    *unsafe = length == 0 || unsafe_code_point(c);
    return length == 0 ? 1 : length;
}

// One byte as C writes it in a string: \n, \t, ... or three octal digits.
std::size_t escape_byte(unsigned char b, char out[4])
{
    const char* letters = "abtnvfr";
    out[0] = '\\';
    if (b >= 7 && b <= 13) {
        out[1] = letters[b - 7];
        return 2;
    }
    out[1] = static_cast<char>('0' + (b >> 6));
    out[2] = static_cast<char>('0' + (b >> 3 & 7));
    out[3] = static_cast<char>('0' + (b & 7));
    return 4;
}

void put_escaped(const unsigned char* bytes, std::size_t count, text_sink put, void* context)
{
    for (std::size_t i = 0; i < count; ++i) {
        char escaped[4];
        put(context, escaped, escape_byte(bytes[i], escaped));
    }
}

bool special_in_double_quotes(char c)
{
    return c == '"' || c == '$' || c == '`' || c == '\\' || c == '!';
}

}  // namespace

namespace {

bool has_unsafe_bytes(const char* name, std::size_t length)
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(name);
    for (std::size_t i = 0; i < length;) {
        bool unsafe;
        i += character_at(text + i, length - i, &unsafe);
        if (unsafe)
            return true;
    }
    return false;
}

}  // namespace

bool name_needs_quoting(const char* name, std::size_t length)
{
    return (length > 0 && (name[0] == '\'' || name[0] == '"')) || has_unsafe_bytes(name, length);
}

void put_name(const char* name, std::size_t length, bool always_quote, text_sink put, void* context)
{
    if (!always_quote && !name_needs_quoting(name, length)) {
        put(context, name, length);
        return;
    }
    const unsigned char* text = reinterpret_cast<const unsigned char*>(name);
    if (!has_unsafe_bytes(name, length)) {
        // Nothing to escape: in double quotes where the name has a single quote and
        // nothing that double quotes would take for their own, as the shell reads it.
        bool quote = false, special = false;
        for (std::size_t i = 0; i < length; ++i) {
            quote = quote || name[i] == '\'';
            special = special || special_in_double_quotes(name[i]);
        }
        if (quote && !special) {
            put(context, "\"", 1);
            put(context, name, length);
            put(context, "\"", 1);
            return;
        }
    }
    bool in_quotes = true;
    put(context, "'", 1);
    for (std::size_t i = 0; i < length;) {
        bool unsafe;
        std::size_t size = character_at(text + i, length - i, &unsafe);
        if (unsafe) {
            // A run of escaped bytes goes between $' and '.
            std::size_t end = i + size;
            while (end < length) {
                size = character_at(text + end, length - end, &unsafe);
                if (!unsafe)
                    break;
                end += size;
            }
            if (in_quotes)
                put(context, "'", 1);
            put(context, "$'", 2);
            put_escaped(text + i, end - i, put, context);
            put(context, "'", 1);
            in_quotes = false;
            i = end;
            continue;
        }
        if (!in_quotes) {
            put(context, "'", 1);
            in_quotes = true;
        }
        if (name[i] == '\'')
            put(context, "'\\''", 4);
        else
            put(context, name + i, size);
        i += size;
    }
    if (in_quotes)
        put(context, "'", 1);
}

void put_text(const char* text, std::size_t length, text_sink put, void* context)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t plain = 0;  // start of the bytes not yet put
    for (std::size_t i = 0; i < length;) {
        std::size_t unsafe = 0;
        if (bytes[i] < 0x20 || bytes[i] == 0x7F) {
            const bool kept = bytes[i] == '\t' || (bytes[i] == '\n' && i + 1 == length);
            unsafe = kept ? 0 : 1;
        } else if (bytes[i] == 0xC2 && i + 1 < length && bytes[i + 1] >= 0x80 && bytes[i + 1] < 0xA0) {
            unsafe = 2;  // a C1 control written in UTF-8
        }
        if (unsafe == 0) {
            ++i;
            continue;
        }
        put(context, text + plain, i - plain);
        put_escaped(bytes + i, unsafe, put, context);
        i += unsafe;
        plain = i;
    }
    put(context, text + plain, length - plain);
}

void put_said(const char* text, std::size_t length, text_sink put, void* context)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t plain = 0;  // start of the bytes not yet put
    for (std::size_t i = 0; i < length;) {
        bool unsafe;
        const std::size_t size = character_at(bytes + i, length - i, &unsafe);
        if (unsafe) {
            put(context, text + plain, i - plain);
            put_escaped(bytes + i, size, put, context);
            plain = i + size;
        }
        i += size;
    }
    put(context, text + plain, length - plain);
}
