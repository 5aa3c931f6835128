// Races at the landing of a copy, made repeatable: the tool run under strace with
// the call that lands its copy (renameat, or renameat2 where it exchanges names)
// held up, and the test acting while the tool is inside that call, as another
// program writing the file or an editor saving over it would in that moment.
#pragma once

#include "harness.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// strace in front of the tool, holding up its landing calls for usec: the call
// given by when ("1" the first, "2" the second, "" each one); each call is
// written to log once it returns.
std::vector<std::string> landing_held_up(int usec, const std::string& when, const std::string& log = "/dev/null");

// The tool's process under the tracer (strace runs it as its child), or -1.
pid_t traced_tool(pid_t tracer);

// Waits up to 20 seconds until the process is inside a landing call, or out of
// one: true when it is.
bool wait_in_landing(pid_t pid);
bool wait_out_of_landing(pid_t pid);

// Whether the file system of dir grants this user read leases (some containers
// and network mounts do not): where not, the window the lease closes stays.
bool leases_granted(const std::string& dir);

// Another program appending to a file: from a thread, since its open waits while
// the tool holds a lease and is held up itself.
class appender {
public:
    appender(const std::string& path, const std::string& text);
    ~appender();
    void join();
    bool done() const { return done_; }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
};

// An editor's save: a new file written beside the name and renamed over it.
void save_over(const std::string& path, const std::string& text);

// The tool run in dir (with args) while another program acts in the moment
// before the nth landing: appends `added` to name, or saves `added` over it.
enum class last_moment { append, save_over };
run_result act_before_landing(const std::string& dir, const std::vector<std::string>& args, const std::string& name,
                              last_moment act, const std::string& added, int landing = 1);
