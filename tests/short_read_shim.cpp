// Preloaded into the dynamically linked tool: each read hands over at most
// LMSTAMP_READ_BYTES bytes (3 when unset), as a file system may that answers
// every request with what it has at hand.
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    using read_function = ssize_t (*)(int, void*, size_t);
    static const auto real = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
    static const size_t most = [] {
        const char* bytes = std::getenv("LMSTAMP_READ_BYTES");
        return bytes != nullptr ? static_cast<size_t>(std::atoi(bytes)) : 3u;
    }();
    return real(fd, buffer, count < most ? count : most);
}
