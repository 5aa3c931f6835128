// libFuzzer target: the matcher against the recursive definition of a match (with a
// memo, so that long operands stay cheap). Input: pattern, a NUL byte, name.
#include "support/xstrcmp.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct reference {
    const std::string& p;
    const std::string& s;
    bool nocase;
    std::vector<signed char> memo;

    reference(const std::string& pat, const std::string& str, bool fold)
        : p(pat), s(str), nocase(fold), memo((pat.size() + 1) * (str.size() + 1), -1) {}

    unsigned char fold(unsigned char c) const { return nocase && c >= 'a' && c <= 'z' ? c - 32 : c; }

    bool match(size_t i, size_t j)
    {
        signed char& known = memo[i * (s.size() + 1) + j];
        if (known >= 0)
            return known;
        bool result;
        if (i == p.size())
            result = j == s.size();
        else if (p[i] == '*')
            result = match(i + 1, j) || (j < s.size() && match(i, j + 1));
        else if (p[i] == '?')
            result = j < s.size() && match(i + 1, j + 1);
        else
            result = j < s.size() && fold(p[i]) == fold(s[j]) && match(i + 1, j + 1);
        known = result;
        return result;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 600)
        return 0;  // the memoised reference recurses once per byte pair
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string pat = input.substr(0, split);
    std::string str = split == std::string::npos ? "" : input.substr(split + 1);
    str = str.substr(0, str.find('\0'));
    if (xstrcmp(pat.c_str(), str.c_str()) != reference(pat, str, false).match(0, 0))
        __builtin_trap();
    if (xstricmp(pat.c_str(), str.c_str()) != reference(pat, str, true).match(0, 0))
        __builtin_trap();
    return 0;
}
