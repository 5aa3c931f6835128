// --all on FUSE mounts, where each copy lands alone and is read back past the
// page cache: a FAT image through fusefat and a pass-through (bindfs) of a local
// directory, each against the read-back's own calls over the same stamped files
// (the share of the run the read-back takes). Needs root, /dev/fuse, mkfs.vfat,
// fusefat and bindfs; what is missing is skipped, saying why.
// Usage: fuse_bench WORK_DIR [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// A run's wall time; status 1 is taken too (a FUSE driver that renumbers its files
// when the kernel drops them from its caches makes a file look changed, and it is
// then given up), anything else ends the benchmark.
double run_seconds(const std::vector<std::string>& argv, const std::string& dir)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        std::fprintf(stderr, "fuse_bench: %s ended with status %d\n", argv[0].c_str(), status);
        std::exit(2);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool quietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// 300 files of 2 to 40 KiB that need a stamp, each run from the same files.
void write_files(const std::string& dir)
{
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/F%03d.ASM", i);
        std::string text;
        while (text.size() < static_cast<size_t>(2048 + i * 131))
            text += "\tmov ax, bx ; a line of an assembler source\r\n";
        FILE* file = std::fopen((dir + name).c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        const timespec times[2] = {{889105678, 0}, {889105678, 0}};
        utimensat(AT_FDCWD, (dir + name).c_str(), times, 0);
    }
    sync();
}

// The stamping run, and the read-back's calls alone over what it stamped.
void measure(const char* what, const std::string& dir, int runs)
{
    std::vector<double> stamping, reading, share;
    for (int i = 0; i <= runs; ++i) {
        write_files(dir);
        const double all = run_seconds({LMSTAMP, "--all", "--quiet"}, dir);
        const double back = run_seconds({READ_BACK_FLOOR}, dir);
        if (i == 0)
            continue;  // warms the caches and the driver
        stamping.push_back(all);
        reading.push_back(back);
        share.push_back(back / all);
    }
    std::printf("%-34s --all %9.1f ms   read back alone %8.1f ms   share %5.1f%%\n", what, median(stamping) * 1e3,
                median(reading) * 1e3, median(share) * 100);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuse_bench WORK_DIR [RUNS]\n");
        return 2;
    }
    const std::string work = std::filesystem::absolute(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        std::printf("%-34s skipped: mounting FUSE file systems needs root and /dev/fuse\n", "--all on FUSE");
        return 0;
    }
    std::filesystem::create_directories(work + "/fat");
    const std::string image = work + "/fat.img";
    if (quietly("truncate -s 128M " + image) && quietly("mkfs.vfat " + image) &&
        quietly("fusefat -o rw+ " + image + " " + work + "/fat")) {
        measure("fusefat, 300 files", work + "/fat/SRC", runs);
        quietly("umount " + work + "/fat");
    } else {
        std::printf("%-34s skipped: needs mkfs.vfat (dosfstools) and fusefat\n", "fusefat, 300 files");
    }
    std::filesystem::create_directories(work + "/source");
    std::filesystem::create_directories(work + "/through");
    if (quietly("bindfs " + work + "/source " + work + "/through")) {
        measure("bindfs pass-through, 300 files", work + "/through/SRC", runs);
        quietly("umount " + work + "/through");
    } else {
        std::printf("%-34s skipped: needs bindfs\n", "bindfs pass-through, 300 files");
    }
    return 0;
}
