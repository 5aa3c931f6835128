// Whole-name wildcard matching: '*' stands for any run of bytes (none included),
// '?' for exactly one byte, every other pattern byte for itself. Results are 1 for a
// match and 0 for none; a null argument fails the check and ends the process.
#pragma once

int xstrcmp(const char* pat, const char* str);   // bytes compared exactly
int xstricmp(const char* pat, const char* str);  // a-z and A-Z compared alike
