// The standard streams as the process found them: a closed one is given /dev/null,
// opened for reading only, so that no file the tool opens takes its number and
// writes to it fail (EBADF) instead of landing in that file.
#pragma once

// 0, or -1 with errno set when /dev/null cannot be opened.
int console_reserve_standard_streams();
