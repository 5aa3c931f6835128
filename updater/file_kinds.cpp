#include "updater/file_kinds.h"

#include "support/xstrcmp.h"

#include <array>
#include <cstring>
#include <string_view>

// Order matters: MACROS.C is a C source before it is a MACROS file.
constexpr file_kind file_kinds[file_kind_count] = {
    {"*.(C)", "%s%s\n\n"},
    {"*.ASM", ";  %s%s\n\n"},
    {"*.AWK", "# %s%s\n\n"},
    {"*.BAT", "@REM %s%s\n\n"},
    {"*.C", "/* %s%s */\n\n"},
    {"*.CMD", "@REM %s%s\n\n"},
    {"*.CPP", "// %s%s\n\n"},
    {"*.DOC", "%s%s\n\n"},
    {"*.FAQ", "%s%s\n\n"},
    {"*.H", "/* %s%s */\n\n"},
    {"*.HPP", "// %s%s\n\n"},
    {"*.INI", "# %s%s\n\n"},
    {"*.LST", "%s%s\n\n"},
    {"*.MAK", "# %s%s\n\n"},
    {"*.MAN", "%s%s\n\n"},
    {"*.ME", "%s%s\n\n"},
    {"*.NDX", "| %s%s\n"},
    {"*.NEW", "%s%s\n\n"},
    {"*.NFO", "%s%s\n\n"},
    {"*.NTS", "%s%s\n\n"},
    {"*.OUT", "%s%s\n\n"},
    {"*.RAT", "%s%s\n\n"},
    {"*.TXT", "%s%s\n\n"},
    {"*.TYP", "%s%s\n\n"},
    {"*.HOW", "%s%s\n\n"},
    {"MAKEFILE", "# %s%s\n\n"},
    {"MAKEFILE.*", "# %s%s\n\n"},
    {"LICENSE.*", "%s%s\n\n"},
    {"MACROS.*", ";  %s%s\n\n"},
};

namespace {

// The last byte of each row's pattern, worked out by the compiler.
constexpr std::array<char, file_kind_count> pattern_ends = [] {
    std::array<char, file_kind_count> ends{};
    for (int row = 0; row < file_kind_count; ++row) {
        const char* pattern = file_kinds[row].pattern;
        int length = 0;
        while (pattern[length] != '\0')
            ++length;
        ends[row] = pattern[length - 1];
    }
    return ends;
}();

// The marks of each row's format, a pair met before not listed again.
struct marks_table {
    comment_marks rows[file_kind_count];
    int count;
};

constexpr comment_marks marks_in(const char* f)
{
    comment_marks marks{};
    int length = 0;
    while (!(f[0] == '%' && f[1] == 's'))
        marks.opener[length++] = *f++;
    f += 2;
    while (!(f[0] == '%' && f[1] == 's'))
        ++f;
    f += 2;
    length = 0;
    while (*f != '\0' && *f != '\n')
        marks.closer[length++] = *f++;
    return marks;
}

constexpr marks_table kind_marks_table = [] {
    marks_table table{};
    for (const file_kind& kind : file_kinds) {
        const comment_marks marks = marks_in(kind.format);
        bool known = false;
        for (int row = 0; row < table.count && !known; ++row) {
            const comment_marks& seen = table.rows[row];
            known = std::string_view(seen.opener) == marks.opener && std::string_view(seen.closer) == marks.closer;
        }
        if (!known)
            table.rows[table.count++] = marks;
    }
    return table;
}();

}  // namespace

const comment_marks* const kind_marks = kind_marks_table.rows;
const int kind_mark_count = kind_marks_table.count;

comment_marks marks_of(const char* format)
{
    return marks_in(format);
}

const file_kind* classify_among(const file_kind* own, int own_count, const char* name, bool ignore_case)
{
    const auto match = ignore_case ? xstricmp : xstrcmp;
    for (int i = 0; i < own_count; ++i)
        if (match(own[i].pattern, name) == 1)
            return &own[i];
    return classify(name, ignore_case);
}

const file_kind* classify(const char* name, bool ignore_case)
{
    const std::size_t length = std::strlen(name);
    char last = length > 0 ? name[length - 1] : '\0';
    if (ignore_case && last >= 'a' && last <= 'z')
        last = static_cast<char>(last - 'a' + 'A');  // the patterns are upper case
    const auto match = ignore_case ? xstricmp : xstrcmp;
    for (int row = 0; row < file_kind_count; ++row) {
        // A match covers the name to its end, so a pattern that ends in a byte of
        // its own fits only names that end in it; most rows go no further.
        const char end = pattern_ends[row];
        if (end != '*' && end != '?' && end != last)
            continue;
        if (match(file_kinds[row].pattern, name) == 1)
            return &file_kinds[row];
    }
    return nullptr;
}
