// The demo tells the story in order, each step on a line of its own, followed by
// what the tool really prints for it; a status that is not part of the story ends it.
#include "flowed.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

run_result demo(const test_dir& dir, const std::string& tool)
{
    return run_command({"sh", "-c",
                        "exec '" CMAKE_COMMAND "' -DLMSTAMP='" + tool + "' -DEXAMPLES='" SOURCE_DIR
                        "/examples' -DDEMO_DIR=demo -P '" SOURCE_DIR "/docs/demo.cmake' 2>&1"},
                       dir.path());
}

struct step {
    std::vector<std::string> args;
    std::string intro, shown;
};

// The steps of a demo's output: each begins with "$ lmstamp ARGS  # INTRO" after an
// empty line, and holds every line up to the next one.
std::vector<step> steps_of(const std::string& out)
{
    std::vector<step> steps;
    const std::string mark = "\n\n$ lmstamp";
    for (size_t at = out.find(mark); at != std::string::npos;) {
        const size_t line_end = out.find('\n', at + 2);
        const std::string line = out.substr(at + 4, line_end - at - 4);
        const size_t hash = line.find("  # ");
        step s;
        s.intro = hash == std::string::npos ? "" : line.substr(hash + 4);
        for (size_t w = line.find(' '); w < hash && w != std::string::npos; w = line.find(' ', w + 1)) {
            const size_t end = line.find(' ', w + 1);
            if (end > w + 1)
                s.args.push_back(line.substr(w + 1, end - w - 1));
        }
        at = out.find(mark, line_end);
        s.shown = out.substr(line_end + 1, (at == std::string::npos ? out.size() : at + 1) - line_end - 1);
        steps.push_back(s);
    }
    return steps;
}

TEST(Demo, TellsTheStoryStepByStepWithWhatTheToolPrints)
{
    test_dir dir, twin;
    const run_result run = demo(dir, LMSTAMP_BINARY);
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<step> steps = steps_of(run.out);
    const std::vector<std::vector<std::string>> story = {{"--restore-times"}, {"--check"}, {"--diff"}, {},
                                                         {"--all"},           {"--check"}};
    ASSERT_EQ(steps.size(), story.size()) << run.out;

    // The same commands in a copy of its own: their output is what the demo showed.
    ASSERT_EQ(run_command({"cp", "-p", "-R", SOURCE_DIR "/examples/.", twin.path()}, twin.path()).status, 0);
    std::vector<int> statuses;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(run.out);
        EXPECT_EQ(steps[i].args, story[i]) << "step " << i + 1;
        EXPECT_GT(steps[i].intro.size(), 20u) << "step " << i + 1 << " says nothing of what it shows";
        run_options options;
        options.args = steps[i].args;
        const run_result same = run_lmstamp(twin.path(), options);
        EXPECT_EQ(steps[i].shown, same.out + same.err) << "step " << i + 1;
        statuses.push_back(same.status);
    }
    // Some need a stamp at first, the classic run stamps one, and none is left at the end.
    EXPECT_EQ(statuses, (std::vector<int>{0, 1, 1, 0, 0, 0}));
    EXPECT_NE(steps[2].shown.find("\n+++ b/"), std::string::npos) << "the diff shows what a stamp would change";
    EXPECT_NE(steps[3].shown.find("> Saving date tag\n"), std::string::npos);
    run_options check;
    check.args = {"--check", "--quiet"};
    const run_result left = run_lmstamp(dir.at("demo"), check);
    EXPECT_EQ(left.status, 0);
    EXPECT_EQ(left.out, "") << "still to stamp after the demo";
}

TEST(Demo, AStatusOutsideTheStoryEndsIt)
{
    test_dir dir;
    const struct {
        std::string script, stops_at;
    } cases[] = {
        {"exit 2", "'lmstamp --restore-times' ended with status 2"},
        {"exit 1", "'lmstamp --restore-times' ended with status 1"},
        // 1 from the first check is the story; from the last, a failure.
        {"case \"$1\" in --check) exit 1;; esac", "'lmstamp --check' ended with status 1"},
    };
    for (const auto& c : cases) {
        dir.write("tool", "#!/bin/sh\n" + c.script + "\n");
        ASSERT_EQ(run_command({"chmod", "755", dir.at("tool")}, dir.path()).status, 0);
        const run_result run = demo(dir, dir.at("tool"));
        EXPECT_NE(run.status, 0) << c.script;
        EXPECT_NE(flowed(run.out).find("The demo stops: " + c.stops_at), std::string::npos) << c.script << ":\n" << run.out;
        if (c.script.rfind("case", 0) == 0) {
            EXPECT_EQ(steps_of(run.out).size(), 6u) << run.out;
        }
    }
}

}  // namespace
