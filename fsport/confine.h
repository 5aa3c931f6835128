// Confinement, as defence in depth: where the kernel offers Landlock, the process
// may from then on create, write, rename and remove only beneath the directories
// it works in. Reading stays open everywhere, since links may lead outside.
#pragma once

enum class confinement { in_force, unavailable, refused };

// Beneath each directory operand and the directory of each file operand (with no
// operand, the current directory): one rule for each distinct directory, however
// many operands name it. A directory that is not there now gets no rule: nothing
// can be written in it. Refused (or unavailable), with *error set, the process runs
// as before.
confinement confine_writes_to_operands(const char* const operands[], int count, int* error);
