// Confinement, as defence in depth: where the kernel offers Landlock, the process
// may from then on create, write, rename and remove only beneath the directories
// it works in. Reading stays open everywhere, since links may lead outside.
#pragma once

// Each directory is the first lengths[i] bytes of directories[i] (all of it when
// lengths is null). Returns true when the confinement is in force; false where
// the kernel has no Landlock (or refuses it), and the process then runs as before.
bool confine_writes_beneath(const char* const directories[], const int lengths[], int count);
