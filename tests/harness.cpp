/*
 * Runs programs in child processes with their output captured, and makes throwaway directories for
 * them to work on. A run of the tool passes through tool_command, which puts the argument vector
 * together, and start_command, which forks and execs, to collect, which reaps the child and reads
 * both captures. The captures are memory files rather than pipes, so a child never blocks on a
 * full pipe and they can be read after it has ended. Failed set-up in the parent throws through
 * fail, while a failed chdir or exec in the child shows as exit status 126 or 127.
 */
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef LMSTAMP_BINARY
#error "LMSTAMP_BINARY must name the built tool"
#endif

namespace {

// Takes the reason from errno, so call it straight after the failing call, before another one can
// overwrite the value.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string slurp(int fd)
{
    std::string text;
    // The child's descriptors share their file offset with this one, so after a run it stands at
    // the end of the output and has to go back to 0.
    lseek(fd, 0, SEEK_SET);
    char block[65536];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0)
        text.append(block, static_cast<size_t>(got));
    return text;
}

// Waits for the child and takes what it wrote to the two captures.
run_result collect(pid_t child, int out, int err)
{
    int status = 0;
    // A wait cut short by a signal is repeated: leaving early would keep status at 0, which
    // decodes as a normal exit with 0, and would read captures still being written.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run_result result;
    result.out = slurp(out);
    result.err = slurp(err);
    // collect owns both descriptors and closes them, so each pair can be collected once.
    close(out);
    close(err);
    // An exit with 2 gives status 2 and signal 0; a child ended by SIGALRM gives status -1 and
    // signal 14.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

}  // namespace

namespace {
std::vector<std::string> tool_command(const run_options& options);
}

// std::tm counts years from 1900 and months from 0, so March 1998 goes in as 98 and 2. timegm
// reads the fields as UTC, which keeps the result independent of the local time zone.
time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

test_dir::test_dir()
    : test_dir(std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") != '\0' ? std::getenv("TMPDIR") : "/tmp")
{
}

test_dir::test_dir(const std::string& base)
{
    std::string pattern = base + "/lmstamp-test-XXXXXX";
    // mkdtemp replaces the six X's in place and creates the directory with mode 0700, which is why
    // runs as another user need a chmod first.
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
}

test_dir::~test_dir()
{
    // Clean-up uses the error_code overloads because a destructor must not throw.
    std::error_code ignored;
    // Restore rights a test may have taken away, so that everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            chmod(it->path().c_str(), 0700);
    // The iterator yields only what lies below path_, so the top directory needs a chmod of its
    // own.
    chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ignored);
}

void test_dir::write(const std::string& name, const std::string& bytes, time_t mtime, long nsec) const
{
    const std::string file = at(name);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail("open " + file);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("write " + file);
    close(fd);
    // A time of 0 leaves the file with the time of its writing. Otherwise the time is set after
    // the last write, which would move it, and UTIME_OMIT keeps the access time.
    if (mtime != 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, {mtime, nsec}};
        if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
            fail("utimensat " + file);
    }
}

std::string test_dir::read(const std::string& name) const
{
    const std::string file = at(name);
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0)
        fail("open " + file);
    std::string text = slurp(fd);
    close(fd);
    return text;
}

bool test_dir::exists(const std::string& name) const
{
    struct stat status;
    // lstat looks at the entry itself, so a dangling symbolic link counts as existing.
    return lstat(at(name).c_str(), &status) == 0;
}

timespec test_dir::mtime(const std::string& name) const
{
    struct stat status;
    if (lstat(at(name).c_str(), &status) != 0)
        fail("lstat " + name);
    return status.st_mtim;
}

void test_dir::mkdir(const std::string& name) const
{
    if (::mkdir(at(name).c_str(), 0755) != 0)
        fail("mkdir " + name);
}

std::vector<std::string> test_dir::listing() const
{
    return listing_of("");
}

std::vector<std::string> test_dir::listing_of(const std::string& sub) const
{
    std::vector<std::string> names;
    const std::string path = sub.empty() ? path_ : at(sub);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        fail("opendir " + path);
    // Names stay in readdir's order, with . and .. among them; expected_walk relies on that order
    // and must not get a sorted list.
    while (const dirent* entry = readdir(dir))
        names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

std::vector<std::string> built_command(const std::vector<std::string>& command)
{
#ifdef LMSTAMP_EMULATOR
    std::vector<std::string> emulated;
    std::istringstream words(LMSTAMP_EMULATOR);
    for (std::string word; words >> word;)
        emulated.push_back(word);
    emulated.insert(emulated.end(), command.begin(), command.end());
    return emulated;
#else
    return command;
#endif
}

std::string preloadable(const test_dir& dir, const std::string& library)
{
    if (library.find_first_of(" :") == std::string::npos)
        return library;
    const std::string copy = dir.at("preloaded.so");
    std::filesystem::copy_file(library, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
}

run_result run_lmstamp(const std::string& dir, const run_options& options)
{
    return run_command(tool_command(options), dir, options);
}

// dir_ is declared before path_ and so is built first, which the call to dir_.at needs.
shared_copy::shared_copy() : path_(dir_.at("lmstamp"))
{
    std::filesystem::copy_file(LMSTAMP_BINARY, path_);
    if (chmod(path_.c_str(), 0755) != 0 || chmod(dir_.path().c_str(), 0755) != 0)
        fail("chmod " + path_);
}

run_options unprivileged(const shared_copy& tool, const std::string& dir)
{
    run_options options;
    options.program = tool.path();
    if (geteuid() == 0) {
        chmod(dir.c_str(), 0755);
        // Groups and group id go before the user id, because setuid gives up the root rights the
        // other two need. Exit status 125 tells a test that the switch failed.
        options.in_child = [] {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(125);
        };
    }
    return options;
}

namespace {

// Starts a command in a directory with its two outputs captured; gives the pid.
pid_t start_command(const std::vector<std::string>& command, const std::string& dir, const run_options& options,
                    int out, int err)
{
    // exec takes pointers to writable strings; argv points into this copy, which must not change
    // once the pointers are taken.
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The environment is built up rather than inherited, so a variable of the test process reaches
    // the child only if it is named here or in options.env.
    std::vector<std::string> env = options.env;
    env.emplace_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            env.emplace_back(std::string(name) + "=" + value);
    if (!options.wrapper.empty() && std::getenv("ASAN_OPTIONS") != nullptr)
        env.emplace_back("LSAN_OPTIONS=detect_leaks=0");  // leak checks cannot run under ptrace
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        // Runs after the redirection, so its output lands in the captures, and after chdir, which
        // still had the parent's rights.
        if (options.in_child)
            options.in_child();
        close_range(3, ~0U, 0);  // the tool inherits the three standard streams alone
        alarm(static_cast<unsigned>(options.timeout_seconds));  // a hang ends in SIGALRM
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

std::vector<std::string> tool_command(const run_options& options)
{
    // The order is wrapper, emulator if there is one, program, arguments: wrapper {"strace", "-f"}
    // with argument --check gives strace -f, the tool, --check.
    std::vector<std::string> command = options.wrapper;
    const std::vector<std::string> tool = built_command({options.program.empty() ? LMSTAMP_BINARY : options.program});
    command.insert(command.end(), tool.begin(), tool.end());
    command.insert(command.end(), options.args.begin(), options.args.end());
    return command;
}


}  // namespace

run_result run_command(const std::vector<std::string>& command, const std::string& dir, const run_options& options)
{
    const int out = memfd_create("stdout", 0);
    const int err = memfd_create("stderr", 0);
    if (out < 0 || err < 0)
        fail("memfd_create");
    return collect(start_command(command, dir, options, out, err), out, err);
}

background_run::background_run(const std::string& dir, const run_options& options)
    : out_(memfd_create("stdout", 0)), err_(memfd_create("stderr", 0))
{
    if (out_ < 0 || err_ < 0)
        fail("memfd_create");
    pid_ = start_command(tool_command(options), dir, options, out_, err_);
}

background_run::~background_run()
{
    if (pid_ > 0)
        wait();
}

run_result background_run::wait()
{
    const pid_t child = pid_;
    // Cleared before collecting, so that the destructor does not wait for the same child again.
    pid_ = -1;
    return collect(child, out_, err_);
}

run_result run_in_child(const std::function<void()>& body)
{
    const int out = memfd_create("stdout", 0);
    const int err = memfd_create("stderr", 0);
    // The child flushes stdio at its end, so text still buffered here would otherwise be written a
    // second time, into the capture.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        static char buffer[16384];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the test program,
        // hence the explicit flush before it.
        _exit(0);
    }
    return collect(child, out, err);
}

std::string command_output(const std::string& command)
{
    std::string text;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char block[4096];
        for (size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
            text.append(block, got);
        pclose(pipe);
    }
    return text;
}

std::string col(const std::string& name)
{
    // The size test also guards the unsigned subtraction, which would wrap for names over 12
    // characters; FOO.C gets 7 spaces.
    return name.size() >= 12 ? name : name + std::string(12 - name.size(), ' ');
}

std::string expected_walk(const test_dir& dir, const std::map<std::string, std::string>& blocks,
                          const std::string& stop_after)
{
    // The listing is taken at the time of the call, so the directory must hold the same entries as
    // during the run. An empty stop_after matches no name and the walk goes to the end.
    std::string text;
    for (const std::string& name : dir.listing()) {
        const auto block = blocks.find(name);
        text += block != blocks.end() ? block->second : col(name) + " > Skipping\n";
        if (name == stop_after)
            break;
    }
    return text;
}

std::string check_head(const std::string& name, const std::string& first_line, int day, int month, int year,
                       const std::string& datebuf)
{
    // first_line has to bring its own newline, since ff_day follows it directly; the numbers are
    // not padded.
    return "Found " + name + "\nOpened " + name + "\nRead " + first_line + "ff_day=" + std::to_string(day) +
           ", ff_mo=" + std::to_string(month) + ", ff_yr=" + std::to_string(year) + "\ndatebuf=" + datebuf + "\n";
}
