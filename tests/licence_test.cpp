// The licence in every place a user or a packager looks: LICENSE, --version, the
// manual and the package's copyright file say the same holder and the same terms.
#include "harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A missing file is recorded as a failure but does not stop the test; the caller goes on with an
// empty string.
std::string file_text(const std::string& path)
{
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << path;
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Splits at any run of whitespace, so texts that differ only in line breaks and indentation
// compare equal.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string word; in >> word;)
        all.push_back(word);
    return all;
}

// LICENSE: the years and holders of its copyright line, and the notice after it.
struct licence {
    std::string holders;
    std::string notice;
};

licence read_licence()
{
    const std::string text = file_text(SOURCE_DIR "/LICENSE");
    const std::string mark = "\nCopyright (c) ";
    const size_t line = text.find(mark);
    EXPECT_EQ(text.rfind("MIT License\n", 0), 0u);
    EXPECT_NE(line, std::string::npos);
    if (line == std::string::npos)
        return {};
    // The search starts one past that newline, or it would find the same one again.
    const size_t line_end = text.find('\n', line + 1);
    // The mark is 15 characters long: found at 12, with the line ending at 50, the holders are the
    // 23 characters from 27. Adding 2 to line_end skips the line's own newline and the blank line
    // after it.
    licence l{text.substr(line + mark.size(), line_end - line - mark.size()), text.substr(line_end + 2)};
    // Trailing newlines go, so that each user of the notice adds just the ending it needs. A
    // notice of newlines alone becomes empty, since npos + 1 is 0.
    l.notice.erase(l.notice.find_last_not_of('\n') + 1);
    return l;
}

TEST(Licence, IsMitOfTheLmstampAuthors)
{
    const licence l = read_licence();
    EXPECT_NE(l.holders.find(" the lmstamp authors"), std::string::npos) << l.holders;
    EXPECT_EQ(l.notice.rfind("Permission is hereby granted, free of charge,", 0), 0u);
    EXPECT_NE(l.notice.find("THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND"), std::string::npos);
}

TEST(Licence, VersionSaysItInTheGnuForm)
{
    test_dir dir;
    const std::string expected = "lmstamp " LMSTAMP_VERSION "\nCopyright (C) " + read_licence().holders +
                                 "\n"
                                 "License MIT: <https://opensource.org/licenses/MIT>.\n"
                                 "This is free software: you are free to change and redistribute it.\n"
                                 "There is NO WARRANTY, to the extent permitted by law.\n";
    // The last spelling is an abbreviation, which must give the same output as the full option.
    for (const char* option : {"-V", "--version", "--vers"}) {
        run_options options;
        options.args = {option};
        const run_result run = run_lmstamp(dir.path(), options);
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.out, expected) << option;
        EXPECT_EQ(run.err, "") << option;
    }
    EXPECT_EQ(dir.listing().size(), 2u) << "the run made something";
}

TEST(Licence, TheManualCarriesTheNoticeAndNamesWhereBugsGo)
{
    const licence l = read_licence();
    // The -P options go to the terminal driver and turn off colour and overstriking, so the page
    // can be searched as plain text. -ww turns on all warnings, which is why an empty error output
    // is demanded below.
    const run_result man = run_command(
        {"groff", "-t", "-man", "-Tascii", "-P-cbou", "-ww", BINARY_DIR "/lmstamp.1"}, BINARY_DIR);
    ASSERT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    // A newline on both sides makes each heading match as a whole line, not as a mention in
    // running text. The positions must be asserted before use, because substr throws when it
    // starts at npos.
    const size_t bugs = man.out.find("\nREPORTING BUGS\n"), copyright = man.out.find("\nCOPYRIGHT\n"),
                 see_also = man.out.find("\nSEE ALSO\n");
    ASSERT_NE(bugs, std::string::npos) << man.out;
    ASSERT_NE(copyright, std::string::npos) << man.out;
    ASSERT_NE(see_also, std::string::npos) << man.out;
    EXPECT_LT(bugs, copyright);
    EXPECT_LT(copyright, see_also);
    EXPECT_NE(man.out.substr(bugs, copyright - bugs).find('@'), std::string::npos) << "no address for bugs";
    const std::string section = man.out.substr(copyright, see_also - copyright);
    const std::string holder_line = "Copyright (C) " + l.holders + ".";
    EXPECT_NE(section.find(holder_line), std::string::npos) << section;
    // The notice word for word, as the page shows it: a hyphenated word would differ.
    const std::vector<std::string> notice = words(l.notice), shown = words(section);
    // Without this guard the iterator below could point before the first word. The notice has to
    // be the end of the section: with 200 words shown and 170 in the notice, words 30 to 199 are
    // compared.
    ASSERT_GE(shown.size(), notice.size());
    EXPECT_EQ(std::vector<std::string>(shown.end() - static_cast<long>(notice.size()), shown.end()), notice);
}

TEST(Licence, ThePackagesCopyrightFileIsMachineReadableAndHoldsTheNotice)
{
    const licence l = read_licence();
    std::istringstream file(file_text(BINARY_DIR "/docs/copyright"));
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    EXPECT_EQ(line, "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    // These flags follow the paragraph being read: fields count only after "Files: *", and a blank
    // line ends both, so the fields of other paragraphs are ignored.
    bool in_files = false, in_licence = false;
    std::string copyright, licence_name, licence_text;
    while (std::getline(file, line)) {
        if (line.empty()) {
            in_files = in_licence = false;
        } else if (line == "Files: *") {
            in_files = true;
        } else if (in_files && line.rfind("Copyright: ", 0) == 0) {
            copyright = line.substr(11);
        } else if (in_files && line.rfind("License: ", 0) == 0) {
            licence_name = line.substr(9);
            // From here to the next blank line everything is licence text. Its lines start with a
            // space, so none of them can match the field names tested above.
            in_licence = true;
        } else if (in_licence) {
            ASSERT_EQ(line[0], ' ') << "not a continuation line: " << line;
            // In this format a lone dot stands for a blank line: " ." adds just a newline, while "
            // Permission" adds "Permission" and a newline.
            licence_text += (line == " ." ? "" : line.substr(1)) + "\n";
        }
    }
    EXPECT_EQ(copyright, l.holders);
    EXPECT_EQ(licence_name, "Expat");  // Debian's name for this MIT licence
    // Every line collected ends in a newline, while the notice was stripped of its own, so exactly
    // one is put back.
    EXPECT_EQ(licence_text, l.notice + "\n");
}

}  // namespace
