// Progress lines on standard output, each put together from its pieces and handed
// over whole: the check prints six lines for each file and a walk may meet tens of
// thousands of files, so no format is parsed for them.
#pragma once

// The classic lines are printed when on (the run without arguments, and --verbose);
// off, every function below but progress_finish prints nothing.
void progress_enable(bool on);

void progress(const char* prefix, const char* text = "");          // as they are, up to a NUL
void progress_line(const char* prefix, const char* text);           // prefix, text, newline
void progress_column(const char* name, const char* rest);           // "%-12s" then rest
void progress_numbers(const char* names[3], const long values[3]);  // "a=1, b=2, c=3\n"
void progress_number(const char* prefix, long long value);          // "pos=42\n"

// Standard output at the end of a run: what is buffered goes out, and a write that
// failed on the way, now or before, is reported as "lmstamp: write error: ...".
// 0, or 1 after such a report.
int progress_finish();
