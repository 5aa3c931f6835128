// Reads that hand over fewer bytes than asked for, whatever the file holds: the
// first line is judged whole and the copy is complete, so every run is that of
// the tool on a file system that fills each read.
#include "harness.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);

// Files whose verdict hangs on the whole first line, or on what follows it.
const std::map<std::string, std::string> files = {
    {"OLD.C", "/* +++Date last modified: 01-Jan-1990 */\r\n\r\nint x;\r\n"},
    {"UP.C", "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint x;\r\n"},
    {"CODE.C", "int x; /* +++Date last modified: 01-Jan-1990 */\r\nint y;\r\n"},
    {"MAC.TXT", "+++Date last modified: 01-Jan-2001\r\rHello\rWorld\r"},
    {"WIDE.TXT", std::string("\xFF\xFE+\0\n\0", 6)},
    {"LONG.TXT", std::string(5000, 'x') + "\nend\n"},
};

struct outcome {
    run_result run;
    std::map<std::string, std::string> bytes;
};

outcome run_on_fresh_files(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    test_dir dir;
    for (const auto& [name, bytes] : files)
        dir.write(name, bytes, written);
    dir.add_scratch_dir();
    run_options options;
    options.program = LMSTAMP_DYNAMIC;
    options.args = args;
    options.env = env;
    outcome result{run_lmstamp(dir.path(), options), {}};
    for (const auto& entry : files)
        result.bytes[entry.first] = dir.read(entry.first);
    return result;
}

TEST(ShortReads, EveryModeGivesTheOutputAndFilesOfFullReads)
{
    const test_dir shim_dir;
    for (const char* most : {"1", "3", "64"}) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"-c"}, {"-a"}, {"-a", "-k"}}) {
            SCOPED_TRACE(std::string(most) + " bytes a read, with " + testing::PrintToString(args));
            const outcome full = run_on_fresh_files(args, {});
            const outcome short_reads =
                run_on_fresh_files(args, {"LD_PRELOAD=" + preloadable(shim_dir, SHORT_READ_SHIM), std::string("LMSTAMP_READ_BYTES=") + most});
            EXPECT_EQ(short_reads.run.status, full.run.status);
            EXPECT_EQ(short_reads.run.out, full.run.out);
            EXPECT_EQ(short_reads.run.err, full.run.err);
            EXPECT_EQ(short_reads.bytes, full.bytes);
        }
    }
    // The runs compared are the ones meant: the old tag needs a stamp and gets it.
    const outcome all = run_on_fresh_files({"-a"}, {});
    EXPECT_EQ(all.run.err, "lmstamp: 5 stamped, 1 up to date, 0 failed\n");
    EXPECT_EQ(all.bytes.at("OLD.C"), "/* +++Date last modified: 05-Mar-1998 */\r\n\r\nint x;\r\n");
}

}  // namespace
