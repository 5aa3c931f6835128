/*
 * Starts the tool under strace with its renames delayed on entry, finds the traced process through
 * /proc, and polls the system call that process is in to learn when it has reached a rename.
 * act_before_landing joins these steps: start the run in the background, locate the tool, wait for
 * the landing, then change the file before the delay runs out. The polls give up after 20 seconds,
 * answering false or -1.
 */
#include "landing_race.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The proc file starts with the number of the call a stopped or blocked process is in. For a
// running process it holds a word instead, so the read fails and counts as outside, as it does
// once the process is gone.
bool in_landing(pid_t pid)
{
    std::ifstream state("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    return static_cast<bool>(state >> call) && (call == SYS_renameat || call == SYS_renameat2);
}

bool wait_until(pid_t pid, bool inside)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        if (in_landing(pid) == inside)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

// With usec 800000 and when "2" the last argument is
// "inject=renameat,renameat2:delay_enter=800000:when=2". The delay comes before the kernel acts on
// the call, so the names are still as they were.
std::vector<std::string> landing_held_up(int usec, const std::string& when, const std::string& log)
{
    std::string inject = "inject=renameat,renameat2:delay_enter=" + std::to_string(usec);
    if (!when.empty())
        inject += ":when=" + when;
    return {"strace", "-f", "-qq", "-o", log, "-e", "trace=renameat,renameat2", "-e", inject};
}

// strace starts short-lived children of its own to try the kernel's features
// first: the tool is the child that runs the tool's program.
pid_t traced_tool(pid_t tracer)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
        for (pid_t child = -1; children >> child;) {
            char program[4096];
            const ssize_t length =
                readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), program, sizeof program - 1);
            // readlink adds no terminating zero, so the length bounds the string. A child that has
            // already exited gives an empty name and is passed over.
            const std::string name = length > 0 ? std::string(program, static_cast<size_t>(length)) : "";
            if (name.find("/lmstamp") != std::string::npos)
                return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

bool wait_in_landing(pid_t pid)
{
    return wait_until(pid, true);
}

bool wait_out_of_landing(pid_t pid)
{
    return wait_until(pid, false);
}

bool leases_granted(const std::string& dir)
{
    const std::string path = dir + "/.lease-probe";
    // The temporary stream closes at the end of this statement: a read lease is refused while the
    // file is open for writing.
    std::ofstream(path) << "x";
    const int fd = open(path.c_str(), O_RDONLY);
    const bool granted = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (fd >= 0)
        close(fd);
    unlink(path.c_str());
    return granted;
}

appender::appender(const std::string& path, const std::string& text)
    : thread_([this, path, text] {
          std::ofstream(path, std::ios::app | std::ios::binary) << text;
          done_ = true;
      })
{
}

// Destroying a thread that is still joinable ends the program, and the thread writes to done_, so
// it must finish first. After an explicit join() this does nothing.
appender::~appender()
{
    join();
}

void appender::join()
{
    if (thread_.joinable())
        thread_.join();
}

void save_over(const std::string& path, const std::string& text)
{
    const std::string fresh = path + ".saving";
    std::ofstream(fresh, std::ios::binary | std::ios::trunc) << text;
    // The rename gives the name a new inode, so a descriptor the tool already holds still refers
    // to the old file.
    std::rename(fresh.c_str(), path.c_str());
}

run_result act_before_landing(const std::string& dir, const std::vector<std::string>& args, const std::string& name,
                              last_moment act, const std::string& added, int landing)
{
    run_options options;
    options.args = args;
    options.wrapper = landing_held_up(800000, std::to_string(landing));
    background_run run(dir, options);
    const pid_t tool = traced_tool(run.pid());
    if (tool < 0 || !wait_in_landing(tool)) {
        run_result lost = run.wait();
        lost.err = "the tool never came to its landing: " + lost.err;
        return lost;
    }
    const std::string path = dir + "/" + name;
    if (act == last_moment::save_over) {
        save_over(path, added);
        return run.wait();
    }
    appender other(path, added);
    run_result result = run.wait();
    // Joined before returning, so the appended text is written by the time the caller reads the
    // file.
    other.join();
    return result;
}
