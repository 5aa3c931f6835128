// The system-call floor of a check pass on many cores: list the current directory,
// then open each entry, read its status and first bytes, and close it, the entries
// shared out among threads, each with a descriptor table of its own. Nothing is
// decided. With --phase it prints how long the threads took, from the first start
// to the last end: what the calls alone cost on this machine, listing and start-up
// left out. Usage: parallel_floor [--phase] [THREADS]   (default: all cores but two)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> names;
std::atomic<long> total{0};
int threads = 1;

void* probe_share(void* index)
{
    unshare(CLONE_FILES);
    char first[128];
    long got_all = 0;
    for (std::size_t i = reinterpret_cast<std::size_t>(index); i < names.size(); i += static_cast<std::size_t>(threads)) {
        const int fd = open(names[i].c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat status;
        fstat(fd, &status);
        const ssize_t got = read(fd, first, sizeof first);
        got_all += got > 0 ? got : 0;
        close(fd);
    }
    total += got_all;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    cpu_set_t set;
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const bool phase = argc > 1 && std::strcmp(argv[1], "--phase") == 0;
    const int count_at = phase ? 2 : 1;
    threads = argc > count_at ? std::atoi(argv[count_at]) : cores > 2 ? cores - 2 : 1;
    if (threads < 1)
        threads = 1;
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return 1;
    while (const dirent* entry = readdir(dir))
        names.emplace_back(entry->d_name);
    closedir(dir);
    const auto begun = std::chrono::steady_clock::now();
    std::vector<pthread_t> started(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
        pthread_create(&started[static_cast<std::size_t>(i)], nullptr, probe_share,
                       reinterpret_cast<void*>(static_cast<std::size_t>(i)));
    for (pthread_t& t : started)
        pthread_join(t, nullptr);
    if (phase)
        std::printf("%d threads, %zu entries: %.2f ms\n", threads, names.size(),
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    return total > 0 ? 0 : 1;
}
