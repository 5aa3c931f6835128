// The system-call floor of a check pass on many cores: list the current directory,
// then open each entry, read its status and first bytes, and close it, the entries
// shared out among threads, each with a descriptor table of its own. Nothing is
// printed or decided. What a parallel pass cannot go below on this machine.
// Usage: parallel_floor [THREADS]   (default: all cores but two)
#include <atomic>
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
    threads = argc > 1 ? std::atoi(argv[1]) : cores > 2 ? cores - 2 : 1;
    if (threads < 1)
        threads = 1;
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return 1;
    while (const dirent* entry = readdir(dir))
        names.emplace_back(entry->d_name);
    closedir(dir);
    std::vector<pthread_t> started(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
        pthread_create(&started[static_cast<std::size_t>(i)], nullptr, probe_share,
                       reinterpret_cast<void*>(static_cast<std::size_t>(i)));
    for (pthread_t& t : started)
        pthread_join(t, nullptr);
    return total > 0 ? 0 : 1;
}
