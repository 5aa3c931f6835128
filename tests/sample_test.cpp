// The bundled sample collection under the run without arguments: run after run
// until nothing is left to stamp, every transcript and every byte compared with
// the recorded blocks of each file (tests/golden/sample). A file's block does not
// depend on its neighbours, so each run's whole output is put together from the
// blocks in the order the directory lists its entries.
#include "harness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace {

const std::string golden = SOURCE_DIR "/tests/golden/sample/";
const time_t written = utc(1998, 3, 5, 13, 47, 59);

std::string slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(SampleCollection, EachRunStampsTheNextFileAndTheWholeTranscriptIsAsRecorded)
{
    test_dir dir;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(SOURCE_DIR "/examples")) {
        const std::string name = entry.path().filename();
        dir.write(name, slurp(entry.path()), written, 950000000);
        names.insert(name);
    }
    ASSERT_EQ(names.size(), 7u);

    // Each file's block before it is stamped ("first") and after ("again"); the
    // lower-case name is skipped in both.
    std::set<std::string> stamped;
    for (int run_number = 1;; ++run_number) {
        ASSERT_LE(run_number, 10) << "the collection must settle";
        const run_result run = run_lmstamp(dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.err, "");
        std::string expected;
        std::string stamped_now;
        for (const std::string& name : dir.listing()) {
            if (!names.count(name)) {
                expected += col(name) + " > Skipping\n";
                continue;
            }
            const bool done = stamped.count(name) || slurp(golden + name + ".first") == slurp(golden + name + ".again");
            expected += slurp(golden + name + (done ? ".again" : ".first"));
            if (!done) {
                stamped_now = name;
                break;
            }
        }
        EXPECT_EQ(run.out, expected) << "run " << run_number;
        if (stamped_now.empty())
            break;
        stamped.insert(stamped_now);
    }
    EXPECT_EQ(stamped.size(), 6u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dir.read(name), slurp(golden + name + ".stamped"));
        const bool kind = name != "notes.txt";
        EXPECT_EQ(dir.mtime(name).tv_sec, kind ? written - 1 : written);
        EXPECT_EQ(dir.mtime(name).tv_nsec, kind ? 0 : 950000000);
    }
    EXPECT_EQ(dir.listing().size(), names.size() + 3) << "the scratch directory, '.' and '..'";
}

}  // namespace
