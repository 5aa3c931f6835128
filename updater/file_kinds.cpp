#include "updater/file_kinds.h"

#include "support/xstrcmp.h"

// Order matters: MACROS.C is a C source before it is a MACROS file.
const file_kind file_kinds[file_kind_count] = {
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

const file_kind* classify(const char* name)
{
    for (const file_kind& kind : file_kinds)
        if (xstrcmp(kind.pattern, name) == 1)
            return &kind;
    return nullptr;
}
