/*
 * Turns the text of a configuration file into a config_rules record and answers questions from it:
 * which kind fits a name, and whether a path is excluded. config_load empties the record, obtains
 * a file by name or by searching, and gives its text to config_parse, which sends each line
 * through split and on to the handler of its first word. Faults travel up as constant strings, and
 * config_parse adds the path and line number. A load that does not succeed leaves the record
 * empty. Loading works in static buffers, so two loads must not overlap; the lookups only read the
 * record.
 */
#include "updater/config.h"

#include "support/xstrcmp.h"
#include "updater/excludes.h"
#include "updater/notices.h"

#include <cstdio>
#include <cstring>

namespace {

enum { line_room = 1024, word_room = 8 };

// The text always fits: parse_line refuses lines over line_room before splitting, and unescaping
// only shortens a word, so the extra byte is left for the terminator.
struct word {
    char text[line_room + 1];
    std::size_t length;
    bool quoted;
};

struct line_words {
    word words[word_room];
    int count;
};

// The fault of a line, or null for none.
using fault = const char*;

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits a line into words: bare ones end at a blank, quoted ones at their
// closing quote (\" and \\ stand for themselves); a '#' that begins a word
// begins a comment.
fault split(const char* line, std::size_t length, line_words* out)
{
    out->count = 0;
    std::size_t i = 0;
    for (;;) {
        while (i < length && blank(line[i]))
            ++i;
        if (i == length || line[i] == '#')
            return nullptr;
        // Tested only once another word is known to begin, so eight words followed by blanks or a
        // comment still pass.
        if (out->count == word_room)
            return "too many words";
        word& w = out->words[out->count++];
        w.length = 0;
        w.quoted = line[i] == '"';
        if (w.quoted) {
            for (++i;; ++i) {
                if (i == length)
                    return "a quoted text does not end";
                if (line[i] == '"')
                    break;
                // Steps onto the escaped character, which the line below then stores as it is:
                // "a\"b" becomes the three bytes a"b and the inner quote does not end the word.
                if (line[i] == '\\') {
                    if (i + 1 == length || (line[i + 1] != '"' && line[i + 1] != '\\'))
                        return "a backslash in quotes goes only before '\"' or '\\'";
                    ++i;
                }
                w.text[w.length++] = line[i];
            }
            ++i;
            if (i < length && !blank(line[i]))
                return "a blank must follow a closing quote";
        } else {
            for (; i < length && !blank(line[i]); ++i) {
                if (line[i] == '"')
                    return "a quote inside a word";
                w.text[w.length++] = line[i];
            }
        }
        w.text[w.length] = '\0';
    }
}

// A word whose length was checked against the room.
void copy_word(char* to, std::size_t room, const word& w)
{
    const std::size_t length = w.length < room ? w.length : room - 1;
    std::memcpy(to, w.text, length);
    to[length] = '\0';
}

fault check_pattern(const word& w, bool of_a_kind)
{
    if (w.length == 0)
        return "an empty pattern";
    if (w.length > config_pattern_size - 1)
        return "a pattern is longer than 64 bytes";
    if (std::memchr(w.text, '\0', w.length) != nullptr)
        return "a NUL byte";
    if (of_a_kind && std::strchr(w.text, '/') != nullptr)
        return "a kind's pattern is matched against names, which hold no '/'";
    return nullptr;
}

// Markers become part of a printf format in add_kind, so a '%' in one would be read as a
// conversion. Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or not
// (above 0x7E).
fault check_marker(const word& w, const char* what_is_long, const char* what_is_bad)
{
    if (!w.quoted)
        return what_is_bad;
    if (w.length > config_marker_size - 1)
        return what_is_long;
    for (std::size_t i = 0; i < w.length; ++i)
        if (w.text[i] < 0x20 || w.text[i] > 0x7E || w.text[i] == '%')
            return what_is_bad;
    return nullptr;
}

// Everything is checked before the record is touched, so a faulty line takes no slot and leaves no
// half-written kind.
fault add_kind(const line_words& l, config_rules* rules)
{
    if (l.count < 3 || !l.words[2].quoted)
        return "kind needs a pattern and an opener in double quotes";
    fault f = check_pattern(l.words[1], true);
    if (f == nullptr)
        f = check_marker(l.words[2], "an opener is longer than 16 bytes",
                         "an opener is printable ASCII in double quotes, without '%'");
    bool closer = false, single = false;
    for (int i = 3; i < l.count && f == nullptr; ++i) {
        const word& w = l.words[i];
        // Position and quoting decide the meaning: a quoted word counts as the closer only
        // directly after the opener, so "single" in quotes is a closer, while a quoted word after
        // a bare single is a fault, as is a second single.
        if (w.quoted && i == 3) {
            closer = true;
            f = check_marker(w, "a closer is longer than 16 bytes",
                             "a closer is printable ASCII in double quotes, without '%'");
        } else if (!w.quoted && !single && std::strcmp(w.text, "single") == 0) {
            single = true;
        } else {
            f = "after the opener, only a closer in double quotes and 'single' may follow";
        }
    }
    if (f != nullptr)
        return f;
    if (rules->kind_count == config_kind_room)
        return "more than 64 kinds";
    config_kind& k = rules->kinds[rules->kind_count++];
    copy_word(k.pattern, sizeof k.pattern, l.words[1]);
    copy_word(k.opener, sizeof k.opener, l.words[2]);
    if (closer)
        copy_word(k.closer, sizeof k.closer, l.words[3]);
    else
        k.closer[0] = '\0';
    k.single = single;
    // The opener, the tag text and date, the closer, the line ends: neither holds a '%'.
    char* format = k.format;
    const std::size_t opener = std::strlen(k.opener), closer_length = std::strlen(k.closer);
    std::memcpy(format, k.opener, opener);
    std::memcpy(format + opener, "%s%s", 4);
    std::memcpy(format + opener + 4, k.closer, closer_length);
    std::memcpy(format + opener + 4 + closer_length, single ? "\n" : "\n\n", single ? 2 : 3);
    return nullptr;
}

fault add_exclude(const line_words& l, config_rules* rules)
{
    if (l.count != 2)
        return "exclude needs one pattern";
    if (fault f = check_pattern(l.words[1], false))
        return f;
    if (rules->exclude_count == config_exclude_room)
        return "more than 256 excludes";
    copy_word(rules->excludes[rules->exclude_count++], config_pattern_size, l.words[1]);
    return nullptr;
}

fault parse_line(const char* line, std::size_t length, config_rules* rules)
{
    if (length > line_room)
        return "a line is longer than 1024 bytes";
    for (std::size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for control
        // characters.
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return "a control character";
    }
    static line_words l;
    if (fault f = split(line, length, &l))
        return f;
    if (l.count == 0)
        return nullptr;
    const word& setting = l.words[0];
    if (!setting.quoted && std::strcmp(setting.text, "kind") == 0)
        return add_kind(l, rules);
    if (!setting.quoted && std::strcmp(setting.text, "exclude") == 0)
        return add_exclude(l, rules);
    if (!setting.quoted && std::strcmp(setting.text, "ignore-case") == 0) {
        if (l.count != 1)
            return "ignore-case takes nothing after it";
        rules->ignore_case = true;
        return nullptr;
    }
    return "not a setting: kind, exclude or ignore-case";
}

void reset(config_rules* rules)
{
    rules->present = false;
    rules->path[0] = '\0';
    rules->below[0] = '\0';
    rules->kind_count = 0;
    rules->exclude_count = 0;
    rules->ignore_case = false;
}

}  // namespace

// Adds to whatever the record holds, so the caller empties it first. Parsing goes on after a bad
// line to report them all in one go, which means that after false the record still holds the good
// lines.
bool config_parse(const char* path, const char* text, std::size_t length, config_rules* rules)
{
    bool good = true;
    // A UTF-8 byte order mark would otherwise stick to the first word and make its setting
    // unknown.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        length -= 3;
    }
    int number = 0;
    for (std::size_t at = 0; at < length;) {
        ++number;
        const char* line = text + at;
        const char* lf = static_cast<const char*>(std::memchr(line, '\n', length - at));
        std::size_t line_length = lf != nullptr ? static_cast<std::size_t>(lf - line) : length - at;
        // Steps over the line feed only if there is one: "a\nb" gives two lines, and a final line
        // feed adds no empty third.
        at += line_length + (lf != nullptr);
        if (line_length > 0 && line[line_length - 1] == '\r')
            --line_length;  // a DOS line end
        if (fault f = parse_line(line, line_length, rules)) {
            report_config_fault(path, number, f);
            good = false;
        }
    }
    return good;
}

namespace {

// Files passed over in this run, each said once however many searches meet it.
enum { noticed_room = 64 };
// Device and inode identify a file however its path is spelled, so reaching it from different
// directories counts as one.
struct noticed_file {
    unsigned long long device, inode;
};
noticed_file noticed[noticed_room];
int noticed_count = 0;

void notice_passed_over(const config_file& file)
{
    for (int i = 0; i < noticed_count; ++i)
        if (noticed[i].device == file.device && noticed[i].inode == file.inode)
            return;
    // With the list full, a further file is still reported, but not remembered, so it may be
    // reported again.
    if (noticed_count < noticed_room)
        noticed[noticed_count++] = {file.device, file.inode};
    report_config_passed_over(file.path, file.refusal == config_refusal::directory_owner
                                             ? "its directory belongs to another user"
                                             : "others may write to its directory",
                              file.regular);
}

}  // namespace

void config_loads_begin()
{
    noticed_count = 0;
}

config_load_result config_load(const char* directory, const char* named, config_rules* rules)
{
    reset(rules);
    static config_file file;
    config_search search =
        named != nullptr ? config_read_named(named, directory, &file) : config_find(directory, &file);
    // The notice comes before the search resumes, because config_find_on is handed the same record
    // that describes the file passed over.
    while (search == config_search::passed_over) {
        notice_passed_over(file);
        search = config_find_on(&file);
    }
    switch (search) {
    case config_search::none:
        return config_load_result::none;
    case config_search::passed_over:
    case config_search::unreadable:
        report_config_error(file.path[0] != '\0' ? file.path : directory, file.error);
        return config_load_result::failed;
    case config_search::refused:
        switch (file.refusal) {
        case config_refusal::owner:
            report_config_refused(file.path, "it belongs to another user", file.regular);
            return config_load_result::refused;
        case config_refusal::writable:
            report_config_refused(file.path, "others may write to it", file.regular);
            return config_load_result::refused;
        case config_refusal::not_regular:
            report_config(file.path, "not a regular file");
            return config_load_result::failed;
        case config_refusal::too_large:
            static_assert(config_text_room == 64 * 1024, "the words say the room");
            report_config(file.path, "larger than 64 KiB");
            return config_load_result::failed;
        case config_refusal::none:
        case config_refusal::directory_owner:
        case config_refusal::directory_writable:
            break;
        }
        return config_load_result::failed;
    case config_search::found:
        break;
    }
    // Copied out because the static file record is used again by the next load.
    std::snprintf(rules->path, sizeof rules->path, "%s", file.path);
    std::snprintf(rules->below, sizeof rules->below, "%s", file.below);
    if (!config_parse(file.path, file.text, file.length, rules)) {
        // Drops the path and the settings of the good lines, so a file with one bad line has no
        // effect at all.
        reset(rules);
        return config_load_result::failed;
    }
    rules->present = true;
    return config_load_result::loaded;
}

// The first match in file order wins, so a narrow pattern must stand before a broad one. The
// rules' own ignore_case is not looked at here; the caller combines it into the argument. The
// result points into the rules and lives no longer than they do.
const config_kind* config_classify(const config_rules& rules, const char* name, bool ignore_case)
{
    const auto match = ignore_case ? xstricmp : xstrcmp;
    for (int i = 0; i < rules.kind_count; ++i)
        if (match(rules.kinds[i].pattern, name) == 1)
            return &rules.kinds[i];
    return nullptr;
}

bool config_excludes(const config_rules& rules, const char* path, bool directory)
{
    return config_excludes_from(rules, rules.below, path, directory);
}

// Lets one record serve several directories governed by the same file, each with its own place
// below it.
bool config_excludes_from(const config_rules& rules, const char* below, const char* path, bool directory)
{
    // Strips leading "./" and any slashes after it, repeatedly, so ".//./a" becomes "a"; a leading
    // "../" stays.
    while (path[0] == '.' && path[1] == '/')
        for (path += 2; *path == '/';)
            ++path;
    enum { room = 2 * config_path_size };
    char from_file[room];  // on the stack: the judge runs on any thread
    // With below "src/" and path "gen/a.c" the patterns are tried on "src/gen/a.c", the path as
    // seen from the file's directory.
    std::snprintf(from_file, sizeof from_file, "%s%s", below, path);
    for (int i = 0; i < rules.exclude_count; ++i)
        if (exclude_matches(rules.excludes[i], from_file, directory))
            return true;
    return false;
}
