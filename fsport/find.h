// Directory search over POSIX: find_first, find_next and find_close walk every entry
// of the current directory in listing order; the ff_ accessors give the current
// entry's last-write time as UTC calendar fields or as MS-DOS date and time words.
#pragma once

#include <dirent.h>

enum { find_name_size = 256 };  // the longest name (255 bytes) and its terminator

struct find_entry {
    char name[find_name_size];
    bool time_loaded;   // the status is read on first use, so unmatched entries cost none
    long long mtime;    // last write, in seconds since 1970-01-01 UTC
};

struct find_data {
    find_entry entry;
    DIR* handle;  // null when no search is open
    int error;    // errno of a listing that failed; 0 while it merely ended
};

// "*.*" (or "*") selects every entry of the current directory: ".", "..", hidden
// entries and directories included. Returns 0 when an entry stands in the record;
// 1 when there is none or the search cannot start (record->error then tells).
// Other patterns are not supported and fail with EINVAL.
int find_first(const char* pattern, int attributes, find_data* record);

// 0 when the next entry stands in the record; 1 at the end of the listing or when
// it fails, record->error telling the two apart.
int find_next(find_data* record);

// As find_first with "*.*", in the directory dir_fd (which stays the caller's).
int find_first_in(int dir_fd, find_data* record);

// Non-zero when an open search was closed; 0 when none was open.
int find_close(find_data* record);

// Reads the current entry's last-write time now: 0, or -1 with errno set. The
// accessors call it on first use; for an entry it cannot read they give 1970-01-01.
int ff_stat(find_data* record);

long long ff_seconds(find_data* record);  // seconds since 1970-01-01 UTC
unsigned short ff_yr(find_data* record);  // the full year
unsigned short ff_mo(find_data* record);  // 1-12
unsigned short ff_day(find_data* record); // 1-31
unsigned short ff_hr(find_data* record);  // 0-23
unsigned short ff_min(find_data* record); // 0-59
unsigned short ff_tsec(find_data* record);// the seconds halved, 0-29

// MS-DOS words; the date word is 0 for a year outside 1980-2107, which it cannot hold.
unsigned short ff_dosdate(find_data* record);
unsigned short ff_dostime(find_data* record);
