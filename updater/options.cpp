/*
 * Turns argv into the options record in two passes: getopt_long first sets a field or a local flag
 * for each option, then the combinations are checked and the mode, the output style and the
 * operands are derived. Help and version print at once and end the parse; a fault is reported
 * through updater/notices and comes back as bad_usage, with the record perhaps half filled. The
 * record keeps pointers into argv and copies no text, so argv must outlive it.
 */
#include "updater/options.h"

#include "updater/notices.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>

#ifndef LMSTAMP_VERSION
#error "LMSTAMP_VERSION must be the project version"
#endif
#ifndef LMSTAMP_COPYRIGHT
#error "LMSTAMP_COPYRIGHT must be the years and holders of LICENSE's copyright line"
#endif

namespace {

// Options without a short letter take values from 1000 up, beyond any character code, so that they
// cannot collide with a letter in the switch of parse_options or in option_of_value.
enum { any_date_option = 1000, diff_option, git_option, config_option, no_config_option, no_attributes_option };

// The last field is what getopt_long returns, since the flag field is null in every row; it must
// match a case of parse_options, and a letter here must also stand in its short option string. The
// row of nulls ends the table for getopt_long and for the loops below. The order of the rows is
// the order in which possibilities are listed for an ambiguous option.
const option long_options[] = {
    {"all", no_argument, nullptr, 'a'},
    {"any-date", no_argument, nullptr, any_date_option},
    {"check", no_argument, nullptr, 'c'},
    {"config", required_argument, nullptr, config_option},
    {"diff", no_argument, nullptr, diff_option},
    {"exclude", required_argument, nullptr, 'e'},
    {"git", no_argument, nullptr, git_option},
    {"help", no_argument, nullptr, 'h'},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"keep-line-ends", no_argument, nullptr, 'k'},
    {"no-attributes", no_argument, nullptr, no_attributes_option},
    {"no-config", no_argument, nullptr, no_config_option},
    {"null", no_argument, nullptr, 'z'},
    {"one-file-system", no_argument, nullptr, 'x'},
    {"quiet", no_argument, nullptr, 'q'},
    {"recursive", no_argument, nullptr, 'r'},
    {"restore-times", no_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Written by hand, not made from long_options: an option added to the table needs its lines here
// too.
const char usage_text[] =
    "Usage: lmstamp [OPTION]... [PATH]...\n"
    "Keep a date stamp on the first line of text and source files: each file of a\n"
    "known kind begins with a tag line in its own comment style that carries the\n"
    "UTC date of its last write, and keeps that time.\n"
    "\n"
    "With no argument at all, the current directory is walked in the classic way:\n"
    "every step is reported and at most one file is stamped. With arguments, each\n"
    "PATH is a directory to walk or a file to check (the current directory when\n"
    "none is given), and only what is done is reported.\n"
    "\n"
    "  -a, --all              stamp every file that needs it, not only the first\n"
    "  -c, --check            change nothing; report the files that need a stamp\n"
    "                         (exit 1 when there are some, 2 when some could not\n"
    "                         be checked)\n"
    "      --any-date         a tag of the file's kind with any date counts as up\n"
    "                         to date\n"
    "      --diff             change nothing; show the change each file needs as\n"
    "                         a unified diff on standard output, which patch -p1\n"
    "                         applies (implies --check)\n"
    "      --git              dates as git knows them: in a file that git tracks\n"
    "                         and that has no change, a tag of its kind stands,\n"
    "                         and a file without one takes the time of the last\n"
    "                         commit that changed it; files git ignores are\n"
    "                         passed over\n"
    "  -t, --restore-times    give each tagged file the date its tag says (noon\n"
    "                         UTC), leaving the text alone; with --check, say what\n"
    "                         would be set\n"
    "  -k, --keep-line-ends   end the tag lines as the file's first line ends and\n"
    "                         copy the rest as it is (default: CR LF)\n"
    "      --no-attributes    where a file system (a FUSE or network mount) cannot\n"
    "                         show a file's extended attributes, stamp it without\n"
    "                         them: an ACL it may have there is not kept\n"
    "  -r, --recursive        walk subdirectories too (not links to them, nor\n"
    "                         directories named $$$ or beginning with a dot)\n"
    "  -x, --one-file-system  with -r, stay on the file system of each PATH\n"
    "  -i, --ignore-case      recognise kinds whatever the case of the name\n"
    "  -e, --exclude=PATTERN  pass over files and directories whose name matches\n"
    "                         PATTERN (* and ?), or with a / in it whose path\n"
    "                         below PATH does; may be given more than once\n"
"      --config=FILE      read the settings of FILE instead of the nearest\n"
    "                         .lmstamp above each PATH\n"
    "      --no-config        read no configuration file\n"
    "  -v, --verbose          report every step, as the classic run does\n"
    "  -q, --quiet            print only the paths of the files concerned, and no\n"
    "                         summary\n"
    "  -z, --null             as --quiet, but each path ended by a NUL and written\n"
    "                         as it is, for xargs -0\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Exit status: 0 when all went well (with --check: all up to date), 1 after a\n"
    "failure (with --check: some need a stamp), 2 for a bad command line (with\n"
    "--check: some could not be checked).\n"
    "\n"
    "See 'man lmstamp' for the file kinds, their tag lines and the configuration file.\n";

// The macros are joined to the text by the compiler, so both must be defined as string literals.
const char version_text[] =
    "lmstamp " LMSTAMP_VERSION "\n"
    "Copyright (C) " LMSTAMP_COPYRIGHT "\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Reports and gives the result in one expression, so that a check in parse_options can leave with
// a single return.
parse_result bad_usage(const char* message)
{
    report_usage(message);
    return parse_result::bad_usage;
}

// Maps a value from getopt back to its row, so that -a and --all both lead to the name "all". The
// loop stops before the closing row, so an optopt of 0 finds nothing and gives null.
const option* option_of_value(int value)
{
    for (const option* o = long_options; o->name != nullptr; ++o)
        if (o->val == value)
            return o;
    return nullptr;
}

// What getopt found wrong, said in its words through the reporter, so that an
// argument's bytes are quoted as names are. getopt_long returned `c` (':' for a
// missing argument, '?' otherwise) for the element before optind, or for a short
// option optopt.
parse_result bad_option(int c, char** argv)
{
    const char* given = argv[optind - 1];
    const bool long_form = std::strncmp(given, "--", 2) == 0;
    // optopt holds the row's value when a known option was misused, the letter itself when a short
    // option is unknown, and 0 when a long one is unknown or ambiguous. The branches below rest on
    // these three cases.
    const option* known = option_of_value(optopt);
    char name[64];
    const char letter[2] = {static_cast<char>(optopt), '\0'};
    // name stays unset without a row. The two branches that print it have one: a missing argument
    // of a long option can come only from a row of the table, and the other tests known.
    if (known != nullptr)
        std::snprintf(name, sizeof name, "--%s", known->name);
    // The order matters, as the missing argument must be settled before optopt is looked at. A
    // bare --config gives "option '--config' requires an argument", a last -e gives "option
    // requires an argument -- 'e'", --all=3 gives "option '--all' doesn't allow an argument", and
    // -j gives "invalid option -- 'j'".
    if (c == ':' && long_form)
        report_bad_option("option ", name, " requires an argument");
    else if (c == ':')
        report_bad_option("option requires an argument -- ", letter, "");
    else if (optopt != 0 && known != nullptr)
        report_bad_option("option ", name, " doesn't allow an argument");
    else if (optopt != 0)
        report_bad_option("invalid option -- ", letter, "");
    else {
        // Unknown, or the beginning of more than one.
        const char* words = given + 2;
        // Compares only what stands before an equals sign: --re=x is matched as "re", which begins
        // both recursive and restore-times, while the message still shows the argument as it was
        // typed.
        const std::size_t length = std::strcspn(words, "=");
        // One slot for each row, the closing one included, so that even a prefix shared by every
        // option fits. possible points into these slots.
        static char names[sizeof long_options / sizeof long_options[0]][64];
        const char* possible[sizeof long_options / sizeof long_options[0]];
        int count = 0;
        for (const option* o = long_options; o->name != nullptr; ++o)
            if (std::strncmp(o->name, words, length) == 0) {
                std::snprintf(names[count], sizeof names[count], "--%s", o->name);
                possible[count] = names[count];
                ++count;
            }
        // getopt_long accepts a beginning that fits one option alone, so what arrives here fits
        // several or none.
        if (count > 1)
            report_bad_option("option ", given, " is ambiguous; possibilities:", possible, count);
        else
            report_bad_option("unrecognized option ", given, "");
    }
    return parse_result::bad_usage;
}

}  // namespace

// Expects a freshly made record: fields are set but not cleared, and the defaults stand for
// whatever was not given. Only a result of run means that the record is complete.
parse_result parse_options(int argc, char** argv, options* o)
{
    // A writable array, since the elements of argv are char*, and static, since argv goes on
    // pointing to it after the return.
    static char tool_name[] = "lmstamp";
    argv[0] = tool_name;
    // Leaves the record as it came, so the classic mode is its default value and the operands stay
    // null.
    if (argc <= 1)
        return parse_result::run;  // the classic run
    // Any argument at all, even a lone path, ends the classic mode; the final choice is made at
    // the end.
    o->mode = run_mode::stamp;
    // These four have no field of their own: they are held until the conflicts are checked, then
    // folded into mode and output.
    bool restore = false, verbose = false, quiet = false, null = false;
    opterr = 0;  // what is wrong is said through the reporter, in getopt's words
    // The leading colon makes a missing argument come back as ':' instead of '?', which bad_option
    // needs to tell the two apart. The colon after e marks its argument as required.
    for (int c; (c = getopt_long(argc, argv, ":ace:hikqrtvxVz", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'a': o->all = true; break;
        case 'c': o->check = true; break;
        case 'e':
            // Tested before the store, so the array takes 256 patterns and the 257th is refused
            // instead of written past the end.
            if (o->exclude_count == exclude_room)
                return bad_usage("too many --exclude patterns");
            o->excludes[o->exclude_count++] = optarg;
            break;
        // Returns at once: later arguments are not looked at and the combinations below are not
        // checked, while a bad option standing earlier has already ended the parse.
        case 'h': std::fputs(usage_text, stdout); return parse_result::done;
        case 'i': o->ignore_case = true; break;
        case 'k': o->keep_line_ends = true; break;
        case 'q': quiet = true; break;
        case 'r': o->recursive = true; break;
        case 't': restore = true; break;
        case 'v': verbose = true; break;
        case 'x': o->one_file_system = true; break;
        case 'z': null = true; break;
        case 'V': std::fputs(version_text, stdout); return parse_result::done;
        case any_date_option: o->any_date = true; break;
        case diff_option: o->diff = true; break;
        case git_option: o->git = true; break;
        // Given twice, the last file wins, unlike --exclude, which gathers its patterns.
        case config_option: o->config_file = optarg; break;
        case no_config_option: o->no_config = true; break;
        case no_attributes_option: o->no_attributes = true; break;
        default: return bad_option(c, argv);
        }
    }
    // --diff is a check whose standard output holds the diff and nothing else.
    if (o->diff) {
        if (o->all)
            return bad_usage("--diff and --all cannot be used together");
        if (restore)
            return bad_usage("--diff and --restore-times cannot be used together");
        if (quiet)
            return bad_usage("--diff and --quiet cannot be used together");
        if (verbose)
            return bad_usage("--diff and --verbose cannot be used together");
        if (null)
            return bad_usage("--diff and --null cannot be used together");
        o->check = true;
    }
    if (o->git && restore)
        return bad_usage("--git and --restore-times cannot be used together");
    if (o->config_file != nullptr && o->no_config)
        return bad_usage("--config and --no-config cannot be used together");
    // Catches --config= with nothing after it, which getopt_long accepts as an empty argument.
    if (o->config_file != nullptr && o->config_file[0] == '\0')
        return bad_usage("--config needs the name of a file");
    if (o->all && o->check)
        return bad_usage("--all and --check cannot be used together");
    if (o->all && restore)
        return bad_usage("--all and --restore-times cannot be used together");
    if (verbose && quiet)
        return bad_usage("--verbose and --quiet cannot be used together");
    if (verbose && null)
        return bad_usage("--verbose and --null cannot be used together");
    if (o->one_file_system && !o->recursive)
        return bad_usage("--one-file-system needs --recursive");
    // Restoring outranks checking: -t -c gives restore_times with check still set, which turns it
    // into a preview. -c alone gives check, and neither gives stamp.
    o->mode = restore ? run_mode::restore_times : o->check ? run_mode::check : run_mode::stamp;
    // --quiet and --null may be given together, and null then wins, being the same output with
    // another ending.
    o->output = verbose ? verbosity::verbose : null ? verbosity::null : quiet ? verbosity::quiet : verbosity::concise;
    // getopt_long has moved the operands behind the options by now. For "lmstamp a -r b" argv
    // reads lmstamp, -r, a, b with optind 2, so operands starts at a and the count is 4 - 2 = 2.
    o->operands = argv + optind;
    o->operand_count = argc - optind;
    return parse_result::run;
}
