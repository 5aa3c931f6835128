// Text as a reader takes it in: each run of white space one space, so that a message
// that a program wrapped at some column can be looked for whole.
#pragma once

#include <cctype>
#include <string>

inline std::string flowed(const std::string& text)
{
    std::string out;
    for (const char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    return out;
}
