// The manual's table of file kinds says what the tool does: the same patterns in the
// same order, each with the tag line the tool writes.
#include "updater/file_kinds.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(Manual, TableOfKindsIsTheToolsOwn)
{
    std::ifstream manual(BINARY_DIR "/lmstamp.1");
    ASSERT_TRUE(manual.good());
    std::vector<std::string> rows;
    bool in_table = false;
    for (std::string line; std::getline(manual, line);) {
        if (line == ".TE")
            in_table = false;
        if (in_table && line.find('\t') != std::string::npos && line.rfind("Pattern", 0) != 0)
            rows.push_back(line);
        if (line == "l l.")
            in_table = true;
    }
    ASSERT_EQ(rows.size(), static_cast<size_t>(file_kind_count));
    for (int i = 0; i < file_kind_count; ++i) {
        char tag[64];
        std::snprintf(tag, sizeof tag, file_kinds[i].format, date_tag, "05-Mar-1998");
        std::string expected = std::string(file_kinds[i].pattern) + "\t" + tag;
        expected.erase(expected.find_last_not_of('\n') + 1);
        EXPECT_EQ(rows[i], expected) << "row " << i + 1;
    }
}

TEST(Manual, RendersWithoutWarningsAndItsExamplesAsTyped)
{
    const std::string command = "groff -t -man -Tascii -P-cbou -ww '" BINARY_DIR "/lmstamp.1' 2>&1";
    std::string text;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char block[4096];
        for (size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
            text.append(block, got);
        EXPECT_EQ(pclose(pipe), 0);
    }
    EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    // A backslash must be escaped in the source, or the shell line shows something else.
    EXPECT_NE(text.find("printf '%s\\n' \"$out\" | grep -q 'Saving date tag'"), std::string::npos) << text;
}

}  // namespace
