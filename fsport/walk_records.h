// The walk's directory records, as the walk itself makes and reads them: the rest
// of what they offer (holds, descriptors, paths) is in walk.h, for everyone.
#pragma once

#include "fsport/walk.h"

#include <cstddef>

// A record for a directory opened as fd: a child `name` of record `parent`, or a
// top record (parent -1) of the operand's path, `length` bytes of it. Held once.
int new_record(int fd, int parent, int operand, const char* name, std::size_t length);
// A top record's path as given.
const char* top_path(int directory);
// The records' memory goes back once none is held: true when it did.
bool records_let_go();
