// Whole processes timed side by side: for each comparison, A and B run in turn
// several times, each after the same untimed preparation, and the table shows the
// median times and the median of the pairwise ratios A/B. Peak resident memory
// comes from wait4. The figures of the read-ahead are the check passes against the
// one-thread floors (20,000 and 100,000 files warm, 20,000 cold, the tree, one core),
// and against the floor on many cores; --git against the check and git's own calls,
// on a repository whose files carry their tags and on one whose files are all dated
// by its history.
// Usage: proc_bench WORK_DIR [RUNS]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "history_repo.h"

namespace {

struct command {
    std::vector<std::string> argv;
    std::string dir;
    int also_ok = 0;  // an exit status that is no failure besides 0 (1: a check that found work)
};

struct sample {
    double seconds;
    long peak_kib;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "proc_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

sample run(const command& c)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(c.dir.c_str()) != 0)
            _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);  // summaries and the like
        std::vector<char*> argv;
        for (const std::string& arg : c.argv)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != c.also_ok)) {
        std::fprintf(stderr, "proc_bench: %s ended with status %d\n", c.argv[0].c_str(), status);
        std::exit(2);
    }
    return {seconds, usage.ru_maxrss};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void compare(const char* what, const command& a, const char* a_name, const command& b, const char* b_name, int runs,
             const std::function<void()>& prepare)
{
    std::vector<double> ta, tb, ratio;
    prepare();
    run(a);  // once to warm the caches
    for (int i = 0; i < runs; ++i) {
        prepare();
        ta.push_back(run(a).seconds);
        prepare();
        tb.push_back(run(b).seconds);
        ratio.push_back(ta.back() / tb.back());
    }
    std::printf("%-44s %-22s %10.2f ms   %-24s %10.2f ms   %6.2fx\n", what, a_name, median(ta) * 1e3, b_name,
                median(tb) * 1e3, median(ratio));
    std::fflush(stdout);
}

void write_file(const std::string& path, const std::string& bytes, time_t mtime)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        die("write " + path);
    const timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
    futimens(fd, times);
    close(fd);
}

void set_mtime(const std::string& path, time_t mtime)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        die("utimensat " + path);
}

// A DOS text file of about `size` bytes: CR LF lines of 40 to 80 characters, with
// an old tag first.
void write_dos_text(const std::string& path, size_t size, time_t mtime)
{
    std::string text = "+++Date last modified: 01-Jan-1990\r\n\r\n";
    text.reserve(size + 100);
    for (unsigned i = 0; text.size() < size; ++i)
        text += "Line " + std::to_string(i) + " of a text file, " + std::string(20 + i * 7 % 40, '-') + "\r\n";
    write_file(path, text, mtime);
}

const char* const small_text = "+++Date last modified: 05-Mar-1998\r\n\r\nThe body of a small text file, a few "
                               "lines long.\r\nAnother line of it.\r\n";

// A tree of `files` up-to-date files spread over `directories` directories, each
// directory `depth` levels below the root.
void write_tree(const std::string& root, int directories, int files, int depth, time_t mtime)
{
    for (int d = 0; d < directories; ++d) {
        std::string dir = root;
        for (int level = 0; level < depth; ++level) {
            dir += "/L";
            dir += std::to_string(level);
            if (level + 1 == depth) {
                dir += "_";
                dir += std::to_string(d);
            }
        }
        std::filesystem::create_directories(dir);
        for (int i = d; i < files; i += directories) {
            char name[32];
            std::snprintf(name, sizeof name, "/F%05d.TXT", i);
            write_file(dir + name, small_text, mtime);
        }
    }
}

// A directory of `files` up-to-date files, written quickly.
void write_flat(const std::string& dir, int files, time_t mtime)
{
    std::filesystem::create_directories(dir + "/$$$");
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/F%06d.TXT", i);
        write_file(dir + name, small_text, mtime);
    }
}

// A repository of `files` up-to-date files in `directories` directories, committed
// over `commits` commits, all on the day of their tags.
bool write_repository(const std::string& root, int directories, int files, int commits)
{
    std::filesystem::create_directories(root);
    const std::string git = "cd '" + root + "' && GIT_AUTHOR_DATE=889105678 GIT_COMMITTER_DATE=889105678 git -c "
                            "user.name=bench -c user.email=bench@localhost ";
    if (std::system((git + "init -q . 2>/dev/null").c_str()) != 0)
        return false;
    for (int c = 0; c < commits; ++c) {
        for (int i = c; i < files; i += commits) {
            const std::string dir = root + "/D" + std::to_string(i % directories);
            std::filesystem::create_directories(dir);
            char name[32];
            std::snprintf(name, sizeof name, "/F%05d.TXT", i);
            write_file(dir + name, small_text, 889105678);
        }
        if (std::system((git + "add -A && " + git + "commit -q -m commit").c_str()) != 0)
            return false;
    }
    return true;
}

// Before a cold run: what is written is on disk, the page cache and the caches of
// names and files are dropped, and the programs themselves read back in.
void drop_caches(const std::vector<std::string>& programs)
{
    sync();
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd < 0 || write(fd, "3", 1) != 1)
        die("drop_caches");
    close(fd);
    char buffer[1 << 16];
    for (const std::string& program : programs) {
        const int in = open(program.c_str(), O_RDONLY);
        while (in >= 0 && read(in, buffer, sizeof buffer) > 0) {
        }
        if (in >= 0)
            close(in);
    }
}

long peak_kib(const command& c)
{
    run(c);  // warm
    long peak = 0;
    for (int i = 0; i < 3; ++i)
        peak = std::max(peak, run(c).peak_kib);
    return peak;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: proc_bench WORK_DIR [RUNS]\n");
        return 2;
    }
    const std::string work = std::filesystem::absolute(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    const time_t day = 889105678;  // 1998-03-05 13:47:58 UTC
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    std::printf("%-44s %-22s %13s   %-24s %13s   %7s\n", "comparison (median of runs)", "A", "", "B", "", "A/B");

    // A check pass over 20,000 files that are all up to date.
    const std::string many = work + "/many";
    std::filesystem::create_directories(many + "/$$$");
    std::vector<std::string> head_argv = {"head", "-q", "-n1", "--"};
    for (int i = 0; i < 20000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "F%05d.TXT", i);
        write_file(many + "/" + name,
                   "+++Date last modified: 05-Mar-1998\r\n\r\nThe body of a small text file, a few lines long.\r\n"
                   "Another line of it.\r\n",
                   day);
        head_argv.push_back(name);
    }
    const command check{{LMSTAMP}, many};
    compare("check pass, 20,000 up-to-date files", check, "lmstamp", {{FLOOR}, many}, "floor (open+read)", runs, [] {});
    compare("check pass, 20,000 up-to-date files", check, "lmstamp", {{FLOOR, "--stat"}, many},
            "floor with fstat", runs, [] {});
    compare("the status call alone", {{FLOOR, "--stat"}, many}, "floor with fstat", {{FLOOR}, many},
            "floor (open+read)", runs, [] {});
    compare("check pass, 20,000 up-to-date files", check, "lmstamp", {head_argv, many}, "head -q -n1 (names given)",
            runs, [] {});
    compare("check pass, 20,000 up-to-date files", check, "lmstamp", {{"sh", "-c", "head -q -n1 -- *.TXT"}, many},
            "sh -c 'head -q -n1 *.TXT'", runs, [] {});
    // head handed its names lists nothing and reads no status: is it below the floor?
    compare("the floor itself against head", {{FLOOR}, many}, "floor (open+read)", {head_argv, many},
            "head -q -n1 (names given)", runs, [] {});

    // On one core no worker is started: the pass against the same floor, both pinned.
    compare("check pass, pinned to one core", {{"taskset", "-c", "0", LMSTAMP}, many}, "taskset -c 0 lmstamp",
            {{"taskset", "-c", "0", FLOOR, "--stat"}, many}, "taskset -c 0 floor --stat", runs, [] {});
    compare("--check, pinned to one core", {{"taskset", "-c", "0", LMSTAMP, "-c"}, many}, "taskset -c 0 lmstamp -c",
            {{"taskset", "-c", "0", FLOOR, "--stat"}, many}, "taskset -c 0 floor --stat", runs, [] {});

    // The read-ahead: --check against the one-thread floor, and the floor on many
    // cores (the same calls shared out among threads) against both.
    const command check_many{{LMSTAMP, "-c"}, many};
    compare("--check, 20,000 files, warm", check_many, "lmstamp -c", {{FLOOR, "--stat"}, many}, "floor with fstat",
            runs, [] {});
    compare("--check, 20,000 files, warm", check_many, "lmstamp -c", {{PARALLEL_FLOOR}, many}, "parallel floor", runs,
            [] {});
    compare("the floor on many cores, 20,000 files", {{PARALLEL_FLOOR}, many}, "parallel floor",
            {{FLOOR, "--stat"}, many}, "floor with fstat", runs, [] {});
    if (geteuid() == 0) {
        const auto cold = [] { drop_caches({LMSTAMP, FLOOR}); };
        compare("--check, 20,000 files, cold cache", check_many, "lmstamp -c", {{FLOOR, "--stat"}, many},
                "floor with fstat", runs, cold);
    } else {
        std::printf("%-44s skipped: dropping the page cache needs root\n", "--check, 20,000 files, cold cache");
    }
    const std::string hundred = work + "/hundred";
    write_flat(hundred, 100000, day);
    compare("--check, 100,000 files, warm", {{LMSTAMP, "-c"}, hundred}, "lmstamp -c", {{FLOOR, "--stat"}, hundred},
            "floor with fstat", runs, [] {});
    compare("the floor on many cores, 100,000 files", {{PARALLEL_FLOOR}, hundred}, "parallel floor",
            {{FLOOR, "--stat"}, hundred}, "floor with fstat", runs, [] {});
    std::filesystem::remove_all(hundred);

    // A check over a tree of 20,000 files in 200 directories.
    const std::string tree = work + "/tree";
    write_tree(tree, 200, 20000, 1, day);
    compare("--check -r, 20,000 files in 200 directories", {{LMSTAMP, "--check", "-r"}, tree}, "lmstamp -c -r",
            {{TREE_FLOOR, "--stat"}, tree}, "tree floor with fstat", runs, [] {});
    compare("--check -r, 20,000 files in 200 directories", {{LMSTAMP, "--check", "-r"}, tree}, "lmstamp -c -r",
            {{TREE_FLOOR}, tree}, "tree floor (open+read)", runs, [] {});

    // Dates from git: 2,000 files in 100 directories over 50 commits, against the
    // plain check and the two git calls a script would add to it.
    const std::string repo = work + "/repo";
    if (write_repository(repo, 100, 2000, 50)) {
        compare("--check --git -r, 2,000 files, 50 commits", {{LMSTAMP, "--check", "--git", "-r"}, repo},
                "lmstamp -c --git -r",
                {{"sh", "-c",
                  LMSTAMP " --check -r && git status --porcelain >/dev/null && git log --format=%ct --name-only "
                          ">/dev/null"},
                 repo},
                "-c -r + git status + log", runs, [] {});
    } else {
        std::printf("%-44s skipped: git could not make the repository\n", "--check --git -r, 2,000 files");
    }
    std::filesystem::remove_all(repo);

    // Dates from git's history: 20,000 files without a tag, all of them dated by
    // their last commits in a history of 2,000 commits and 200 merges, against the
    // check, git's status and the two runs of git that date them, each by itself.
    const std::string history = work + "/history";
    const std::string parts = write_history(history, 20000, 2000, 200) ? history_baseline(LMSTAMP, history, work) : "";
    if (!parts.empty())
        compare("--check --git -r, 20,000 files, 2,000 commits", {{LMSTAMP, "--check", "--git", "-r"}, history, 1},
                "lmstamp -c --git -r", {{"sh", "-c", parts}, history}, "-c -r, status, rev-list, diff-tree", runs,
                [] {});
    else
        std::printf("%-44s skipped: git could not make the repository\n", "--check --git -r, 20,000 files");
    std::filesystem::remove_all(history);

    // --all on 2,000 small files that all need a stamp, each run from the same files.
    const std::string fresh = work + "/fresh", stamping = work + "/stamping";
    std::filesystem::create_directories(fresh);
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/F%04d.C", i);
        write_file(fresh + name, "int x;\r\nint y;\r\n", day);
    }
    auto copy_fresh = [&] {
        std::filesystem::remove_all(stamping);
        std::filesystem::copy(fresh, stamping);
        for (const auto& entry : std::filesystem::directory_iterator(stamping))
            set_mtime(entry.path(), day);
        sync();
    };
    compare("--all, 2,000 files that need a stamp", {{LMSTAMP, "--all", "--quiet"}, stamping}, "lmstamp --all",
            {{"sh", "-c", "sed -i '1i /* +++Date last modified: 05-Mar-1998 */' *.C"}, stamping}, "sed -i '1i ...' *.C",
            runs, copy_fresh);
    compare("--all, 2,000 files that need a stamp", {{LMSTAMP, "--all", "--quiet"}, stamping}, "lmstamp --all",
            {{"sh", "-c", "while " LMSTAMP " | grep -q 'Saving date tag'; do :; done"}, stamping},
            "2,001 classic runs", 1, copy_fresh);
    std::filesystem::remove_all(stamping);

    // Rewriting a 512 MiB file: it gets a new date before each run, so each run of
    // lmstamp replaces the old tag of the same file.
    const std::string big_dir = work + "/big";
    std::filesystem::create_directories(big_dir + "/$$$");
    const std::string big = big_dir + "/BIG.TXT";
    write_dos_text(big, 512u << 20, day);
    // Each run starts with nothing waiting to be written, so that none pays for
    // what an earlier one left in the page cache.
    int days_on = 0;
    auto move_time = [&] {
        set_mtime(big, day + 86400 * ++days_on);
        sync();
    };
    const command stamp{{LMSTAMP}, big_dir};
    compare("rewrite 512 MiB", stamp, "lmstamp", {{"sh", "-c", "cat BIG.TXT > COPY && sync COPY"}, big_dir},
            "cat > COPY && sync COPY", runs, move_time);
    compare("rewrite 512 MiB", stamp, "lmstamp", {{"sed", "-i", "1s/.*/changed/", "BIG.TXT"}, big_dir},
            "sed -i (first line)", std::max(3, runs / 3), move_time);
    std::filesystem::remove(big_dir + "/COPY");

    // Start-up: a run in a directory holding nothing of a kind.
    const std::string empty = work + "/empty";
    std::filesystem::create_directories(empty + "/$$$");
    compare("start-up, empty directory", {{LMSTAMP}, empty}, "lmstamp", {{"/bin/true"}, empty}, "/bin/true",
            runs * 20, [] {});

    // Peak resident memory of a check pass: flat in the number of files, the size of
    // a directory (walked as a tree or not) and the depth.
    for (const int files : {1000, 100000, 200000}) {
        const std::string dir = work + "/flat" + std::to_string(files);
        std::filesystem::create_directories(dir);
        for (int i = 0; i < files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/F%06d.TXT", i);
            write_file(dir + name, small_text, day);
        }
        std::printf("peak resident memory, check of %6d files     %ld KiB\n", files, peak_kib({{LMSTAMP, "-c"}, dir}));
        std::printf("peak resident memory, check -r of %6d files in one directory   %ld KiB\n", files,
                    peak_kib({{LMSTAMP, "-c", "-r"}, dir}));
        std::filesystem::remove_all(dir);
    }
    struct shape {
        int directories, files, depth;
    } shapes[] = {{20, 2000, 1}, {200, 20000, 1}, {200, 20000, 40}};
    for (const shape& t : shapes) {
        const std::string dir = work + "/shape";
        write_tree(dir, t.directories, t.files, t.depth, day);
        std::printf("peak resident memory, check -r of %5d files, depth %2d   %ld KiB\n", t.files, t.depth,
                    peak_kib({{LMSTAMP, "-c", "-r"}, dir}));
        std::filesystem::remove_all(dir);
    }

    // Peak resident memory while rewriting.
    for (const size_t mib : {size_t{1}, size_t{256}}) {
        const std::string dir = work + "/rss" + std::to_string(mib);
        std::filesystem::create_directories(dir + "/$$$");
        write_dos_text(dir + "/F.TXT", mib << 20, day);
        const sample s = run({{LMSTAMP}, dir});
        std::printf("peak resident memory rewriting %3zu MiB        %ld KiB\n", mib, s.peak_kib);
    }
    std::filesystem::remove_all(work);
    return 0;
}
