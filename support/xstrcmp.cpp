#include "support/xstrcmp.h"

#include "support/check.h"

// A build for measurement counts the steps of the matching loop.
#ifdef LMSTAMP_COUNT_MATCH_STEPS
unsigned long long match_steps;
#define COUNT_STEP() (++match_steps)
#else
#define COUNT_STEP() ((void)0)
#endif

namespace {

unsigned char fold_none(unsigned char c) { return c; }

// Only a-z fold; bytes above 0x7F stand for themselves.
unsigned char fold_ascii(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// Iterative matching with one remembered star. When the text after the latest star
// fails, that star takes one more byte and the text after it is tried again; earlier
// stars never need to be revisited, since whatever they could take the latest star
// can take as well. Each step advances the name or the latest star's share, so the
// work stays within (pattern length + 1) x (name length + 1) steps and the stack
// does not grow with the operands.
template <unsigned char (*fold)(unsigned char)>
int match_from(const unsigned char* p, const unsigned char* s)
{
    const unsigned char* after_star = nullptr;  // pattern just after the latest star
    const unsigned char* star_end = nullptr;    // name position where its share ends
    for (;;) {
        COUNT_STEP();
        if (*p == '*') {
            after_star = ++p;
            star_end = s;
        } else if (*s == '\0') {
            // The name is used up: only stars may remain, and they take nothing.
            while (*p == '*')
                ++p;
            return *p == '\0';
        } else if (*p != '\0' && (*p == '?' || fold(*p) == fold(*s))) {
            ++p;
            ++s;
        } else if (after_star != nullptr) {
            p = after_star;
            s = ++star_end;
        } else {
            return 0;
        }
    }
}

int match_tail(const char* pat, const char* str)
{
    return match_from<fold_none>(reinterpret_cast<const unsigned char*>(pat),
                                 reinterpret_cast<const unsigned char*>(str));
}

int match_tail_nocase(const char* pat, const char* str)
{
    return match_from<fold_ascii>(reinterpret_cast<const unsigned char*>(pat),
                                  reinterpret_cast<const unsigned char*>(str));
}

}  // namespace

int xstrcmp(const char* pat, const char* str)
{
    LMSTAMP_CHECK(str && pat);
    return match_tail(pat, str);
}

int xstricmp(const char* pat, const char* str)
{
    LMSTAMP_CHECK(str && pat);
    return match_tail_nocase(pat, str);
}
