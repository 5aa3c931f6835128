// Exclude patterns, for -e and the configuration file alike: a pattern without a
// '/' is matched against the entry's own name, one with a '/' against its path
// from the base the patterns belong to (the operand for -e, the configuration
// file's directory for its excludes). '*' matches any run of bytes, '/' included.
#pragma once

// Whether the pattern excludes the file or directory at the path (from the base,
// without a leading "./"). A directory is excluded too when its path and a '/'
// match a pattern that ends in '*' or '/' ("OLD/*", "*/BUILD/"): all beneath it would be.
bool exclude_matches(const char* pattern, const char* path, bool directory);

bool excluded_by(const char* const patterns[], int count, const char* path, bool directory);
