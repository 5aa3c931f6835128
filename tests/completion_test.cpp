// The bash completion as a user meets it: an interactive bash on a terminal, a line
// typed with a tab, and the words the command then receives, one per argument.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string end_mark = "@@arguments-end";

// An interactive bash in `dir` with the completion loaded, and lmstamp a function
// that prints each argument it gets in brackets.
class terminal_bash {
public:
    explicit terminal_bash(const std::string& dir)
    {
        std::ofstream(home_.at(".bashrc"))
            << "PS1='$ '\n"
            << "source '" SOURCE_DIR "/docs/lmstamp.bash-completion'\n"
            << "lmstamp() { printf '[%s]\\n' \"$@\"; echo " << end_mark << "; }\n";
        pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            const std::string rc = home_.at(".bashrc"), home = "HOME=" + home_.path();
            char* const argv[] = {const_cast<char*>("bash"), const_cast<char*>("--noprofile"),
                                  const_cast<char*>("--rcfile"), const_cast<char*>(rc.c_str()),
                                  const_cast<char*>("-i"), nullptr};
            char* const envp[] = {const_cast<char*>("TERM=dumb"), const_cast<char*>("INPUTRC=/dev/null"),
                                  const_cast<char*>(home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            execve("/bin/bash", argv, envp);
            _exit(127);
        }
    }
    ~terminal_bash()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0)
            close(terminal_);
    }
    terminal_bash(const terminal_bash&) = delete;
    terminal_bash& operator=(const terminal_bash&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads until `mark` has come, or the watchdog's time is up; gives all read.
    std::string read_until(const std::string& mark, int seconds = 20)
    {
        const time_t deadline = std::time(nullptr) + seconds;
        while (seen_.find(mark) == std::string::npos && std::time(nullptr) < deadline) {
            pollfd ready = {terminal_, POLLIN, 0};
            if (poll(&ready, 1, 1000) <= 0)
                continue;
            char block[4096];
            const ssize_t got = read(terminal_, block, sizeof block);
            if (got <= 0)
                break;
            seen_.append(block, static_cast<size_t>(got));
        }
        return seen_;
    }

    void type(const std::string& keys) { ASSERT_EQ(write(terminal_, keys.data(), keys.size()), ssize_t(keys.size())); }

private:
    test_dir home_;
    int terminal_ = -1;
    pid_t pid_ = -1;
    std::string seen_;
};

// Types `line`, a tab and a return; gives the arguments the command received.
std::vector<std::string> complete_and_run(const std::string& dir, const std::string& line)
{
    terminal_bash bash(dir);
    EXPECT_TRUE(bash.started());
    bash.read_until("$ ");
    bash.type(line + "\t\r");
    const std::string seen = bash.read_until(end_mark + "\r\n");
    const size_t end = seen.rfind(end_mark + "\r\n");
    EXPECT_NE(end, std::string::npos) << "no run of the command; the terminal showed:\n" << seen;
    std::vector<std::string> args;
    if (end == std::string::npos)
        return args;
    // Only the command's own lines are in brackets: the prompt begins each other one.
    for (size_t at = 0, next; at < end; at = next + 2) {
        next = seen.find("\r\n", at);
        const std::string text = seen.substr(at, next - at);
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
            args.push_back(text.substr(1, text.size() - 2));
    }
    return args;
}

TEST(Completion, NamesArriveWholeHoweverTheyAreQuotedAndNoOptionsComeAfterTheEndOfThem)
{
    test_dir dir;
    for (const char* name : {"MY FILE.TXT", "it's.C", "a\"b.H", "cost$1.TXT", "back\\slash.C", "star*.C",
                             "-x.C", "tab\there.C"})
        dir.write(name, "text\r\n");
    dir.mkdir("sub dir");
    dir.write("sub dir/NESTED.C", "int n;\r\n");
    const struct {
        std::string typed;
        std::vector<std::string> received;
    } cases[] = {
        {"lmstamp MY", {"MY FILE.TXT"}},
        {"lmstamp \"MY", {"MY FILE.TXT"}},
        {"lmstamp 'MY", {"MY FILE.TXT"}},
        {"lmstamp MY\\ F", {"MY FILE.TXT"}},
        {"lmstamp it", {"it's.C"}},
        {"lmstamp a", {"a\"b.H"}},
        {"lmstamp co", {"cost$1.TXT"}},
        {"lmstamp ba", {"back\\slash.C"}},
        {"lmstamp st", {"star*.C"}},
        {"lmstamp ta", {"tab\there.C"}},
        {"lmstamp -r su", {"-r", "sub dir/"}},
        {"lmstamp sub\\ dir/N", {"sub dir/NESTED.C"}},
        // After --, a dash begins a name; before it, an option.
        {"lmstamp -- -", {"--", "-x.C"}},
        {"lmstamp -a -- -", {"-a", "--", "-x.C"}},
        {"lmstamp --che", {"--check"}},
        {"lmstamp MY\\ FILE.TXT --rec", {"MY FILE.TXT", "--recursive"}},
        // A -- that is the pattern of -e ends nothing; a pattern gets no names.
        {"lmstamp -e -- --che", {"-e", "--", "--check"}},
        {"lmstamp -ae -- --che", {"-ae", "--", "--check"}},
        {"lmstamp --excl -- --che", {"--excl", "--", "--check"}},
        {"lmstamp -e MY", {"-e", "MY"}},
        {"lmstamp --exclude=MY", {"--exclude=MY"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(complete_and_run(dir.path(), c.typed), c.received) << c.typed;
}

}  // namespace
