// Where an operand leads, as a path below the current directory: "./" and empty
// names dropped, ".." taken back against the real directories, an absolute path
// made relative. A ".." after a symbolic link is not taken back, as its meaning
// depends on the link, and a directory reached through a link that leads out of
// the current directory is outside it.
#pragma once

#include <cstddef>

enum class operand_place {
    below,         // the current directory or a path below it
    outside,       // it leads outside the current directory
    link_then_up,  // a ".." follows a symbolic link
};

// The operand's path below the current directory ("" for the directory itself)
// into out when it is below: its length, written when it fits in size (with a
// terminator).
operand_place operand_below_here(const char* operand, char* out, std::size_t size, std::size_t* length);
