// The build's check that nothing but support/report (and the assertion report)
// writes to standard error: the sources pass it, and a writer planted in any room
// stops the configuration, named.
#include "harness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

run_result check_tree(const std::string& root)
{
    return run_command({CMAKE_COMMAND, "-DROOT=" + root, "-P", std::string(SOURCE_DIR) + "/cmake/one_voice.cmake"}, root);
}

TEST(OneVoiceBuildCheck, TheSourcesPassAndAnyOtherWriterToStandardErrorIsRefused)
{
    const run_result sources = check_tree(SOURCE_DIR);
    EXPECT_EQ(sources.status, 0) << sources.err;

    const char* writers[] = {
        "std::fprintf(stderr, \"lmstamp: %s\\n\", path);",
        "std::fputs(\"Try again\\n\", stderr);",
        "fwrite(text, 1, length, stderr);",
        "std::FILE* out = stderr;",
        "perror(\"lmstamp\");",
        "write(2, text, length);",
        "::write(STDERR_FILENO, text, length);",
        "dprintf(2, \"%d\", n);",
        "std::cerr << path;",
        "#include <err.h>",
    };
    for (const char* room : {"support", "fsport", "updater"})
        for (const char* writer : writers) {
            SCOPED_TRACE(std::string(room) + ": " + writer);
            test_dir tree;
            for (const char* r : {"support", "fsport", "updater"})
                tree.mkdir(r);
            tree.write(std::string(room) + "/x.cpp", "// a source\nvoid f()\n{\n    " + std::string(writer) + "\n}\n");
            const run_result run = check_tree(tree.path());
            EXPECT_NE(run.status, 0);
            EXPECT_NE(run.err.find(std::string(room) + "/x.cpp writes to standard error"), std::string::npos) << run.err;
        }

    // What merely names descriptor 2 for a child, or a word holding "stderr", passes.
    test_dir tree;
    tree.mkdir("fsport");
    tree.write("fsport/x.cpp", "const int e = memfd_create(\"git-stderr\", 0);\n"
                               "posix_spawn_file_actions_adddup2(&a, e, STDERR_FILENO);\nint stderr_lines = 0;\n");
    tree.mkdir("support");
    tree.write("support/report.cpp", "std::fwrite(text, 1, length, stderr);\n");
    const run_result allowed = check_tree(tree.path());
    EXPECT_EQ(allowed.status, 0) << allowed.err;
}

}  // namespace
