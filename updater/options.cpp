#include "updater/options.h"

#include <cstdio>
#include <getopt.h>

#ifndef LMSTAMP_VERSION
#error "LMSTAMP_VERSION must be the project version"
#endif

namespace {

enum { any_date_option = 1000, no_attributes_option };

const option long_options[] = {
    {"all", no_argument, nullptr, 'a'},
    {"any-date", no_argument, nullptr, any_date_option},
    {"check", no_argument, nullptr, 'c'},
    {"exclude", required_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"keep-line-ends", no_argument, nullptr, 'k'},
    {"no-attributes", no_argument, nullptr, no_attributes_option},
    {"one-file-system", no_argument, nullptr, 'x'},
    {"quiet", no_argument, nullptr, 'q'},
    {"recursive", no_argument, nullptr, 'r'},
    {"restore-times", no_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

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
    "                         PATTERN (* and ?); may be given more than once\n"
    "  -v, --verbose          report every step, as the classic run does\n"
    "  -q, --quiet            print only the paths of the files concerned, and no\n"
    "                         summary\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Exit status: 0 when all went well (with --check: all up to date), 1 after a\n"
    "failure (with --check: some need a stamp), 2 for a bad command line (with\n"
    "--check: some could not be checked).\n";

parse_result bad_usage(const char* message)
{
    if (message != nullptr)
        std::fprintf(stderr, "lmstamp: %s\n", message);
    std::fputs("Try 'lmstamp --help' for more information.\n", stderr);
    return parse_result::bad_usage;
}

}  // namespace

parse_result parse_options(int argc, char** argv, options* o)
{
    static char tool_name[] = "lmstamp";
    argv[0] = tool_name;
    if (argc <= 1)
        return parse_result::run;  // the classic run
    o->mode = run_mode::stamp;
    bool restore = false, verbose = false, quiet = false;
    opterr = 1;  // getopt says what is wrong, under the tool's name
    for (int c; (c = getopt_long(argc, argv, "ace:hikqrtvxV", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'a': o->all = true; break;
        case 'c': o->check = true; break;
        case 'e':
            if (o->exclude_count == exclude_room)
                return bad_usage("too many --exclude patterns");
            o->excludes[o->exclude_count++] = optarg;
            break;
        case 'h': std::fputs(usage_text, stdout); return parse_result::done;
        case 'i': o->ignore_case = true; break;
        case 'k': o->keep_line_ends = true; break;
        case 'q': quiet = true; break;
        case 'r': o->recursive = true; break;
        case 't': restore = true; break;
        case 'v': verbose = true; break;
        case 'x': o->one_file_system = true; break;
        case 'V': std::puts("lmstamp " LMSTAMP_VERSION); return parse_result::done;
        case any_date_option: o->any_date = true; break;
        case no_attributes_option: o->no_attributes = true; break;
        default: return bad_usage(nullptr);
        }
    }
    if (o->all && o->check)
        return bad_usage("--all and --check cannot be used together");
    if (o->all && restore)
        return bad_usage("--all and --restore-times cannot be used together");
    if (verbose && quiet)
        return bad_usage("--verbose and --quiet cannot be used together");
    o->mode = restore ? run_mode::restore_times : o->check ? run_mode::check : run_mode::stamp;
    o->output = verbose ? verbosity::verbose : quiet ? verbosity::quiet : verbosity::concise;
    o->operands = argv + optind;
    o->operand_count = argc - optind;
    return parse_result::run;
}
