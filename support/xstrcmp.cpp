#include "support/xstrcmp.h"

#include "support/check.h"

// A build for measurement counts the steps of the matching loop.
#ifdef LMSTAMP_COUNT_MATCH_STEPS
unsigned long long match_steps;
#define COUNT_STEPS(n) (match_steps += (n))
#else
#define COUNT_STEPS(n) ((void)0)
#endif

#include <cstddef>

namespace {

unsigned char fold_none(unsigned char c) { return c; }

// Only a-z fold; bytes above 0x7F stand for themselves.
unsigned char fold_ascii(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// The first place from s on where the pattern byte after a star can match: there
// the text after the star is next worth trying. After a final star, the end.
template <unsigned char (*fold)(unsigned char)>
const unsigned char* next_candidate(const unsigned char* s, unsigned char after)
{
    if (after == '?')
        return s;
    const unsigned char* hit = s;
    while (*hit != '\0' && fold(*hit) != fold(after))
        ++hit;
    COUNT_STEPS(static_cast<unsigned long long>(hit - s));
    return hit;
}

// The text after the last star of a pattern stands for a fixed number of bytes, so it
// can match only at the end of the name: one comparison there settles the match.
template <unsigned char (*fold)(unsigned char)>
int match_final(const unsigned char* p, std::size_t p_length, const unsigned char* s)
{
    std::size_t s_length = 0;
    while (s[s_length] != '\0')
        ++s_length;
    COUNT_STEPS(s_length + p_length);
    if (s_length < p_length)
        return 0;
    const unsigned char* tail = s + s_length - p_length;
    for (std::size_t i = 0; i < p_length; ++i)
        if (p[i] != '?' && fold(p[i]) != fold(tail[i]))
            return 0;
    return 1;
}

// The length of the pattern text up to its next star or its end, and whether a
// star ends it.
std::size_t segment_length(const unsigned char* p, bool* star_follows)
{
    std::size_t length = 0;
    while (p[length] != '\0' && p[length] != '*')
        ++length;
    *star_follows = p[length] == '*';
    return length;
}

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
        COUNT_STEPS(1);
        if (*p == '*') {
            while (*p == '*')
                ++p;  // a run of stars acts as one
            bool star_follows;
            const std::size_t length = segment_length(p, &star_follows);
            if (!star_follows)
                return match_final<fold>(p, length, s);
            after_star = p;
            s = star_end = next_candidate<fold>(s, *p);
        } else if (*s == '\0') {
            // The name is used up (a star would have been taken above): so must the pattern be.
            return *p == '\0';
        } else if (*p != '\0' && (*p == '?' || fold(*p) == fold(*s))) {
            ++p;
            ++s;
        } else if (after_star != nullptr) {
            p = after_star;
            s = star_end = next_candidate<fold>(star_end + 1, *p);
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
