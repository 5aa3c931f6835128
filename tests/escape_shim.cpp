// A planted escape, for the confinement test: preloaded into the dynamically
// linked tool, it sends the scratch directory to the directory that
// LMSTAMP_ESCAPE names, outside the one the tool works in. With
// LMSTAMP_NO_LANDLOCK set it also makes the kernel seem to lack Landlock, to
// show that the escape would work without the confinement.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

using openat_function = int (*)(int, const char*, int, ...);

int redirected_openat(const char* real_name, int dir, const char* path, int flags, mode_t mode)
{
    const auto real = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, real_name));
    const char* escape = std::getenv("LMSTAMP_ESCAPE");
    if (escape != nullptr && std::strcmp(path, "$$$") == 0)
        return real(AT_FDCWD, escape, flags, mode);
    return real(dir, path, flags, mode);
}

mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return redirected_openat("openat", dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return redirected_openat("openat64", dir, path, flags, mode);
}

// The tool makes sure that the scratch directory it opened is the one that
// stands under that name: the escape answers that question too.
using fstatat_function = int (*)(int, const char*, struct stat*, int);

static int redirected_fstatat(const char* real_name, int dir, const char* path, struct stat* status, int flags)
{
    const auto real = reinterpret_cast<fstatat_function>(dlsym(RTLD_NEXT, real_name));
    const char* escape = std::getenv("LMSTAMP_ESCAPE");
    if (escape != nullptr && std::strcmp(path, "$$$") == 0)
        return real(AT_FDCWD, escape, status, flags);
    return real(dir, path, status, flags);
}

extern "C" int fstatat(int dir, const char* path, struct stat* status, int flags) noexcept
{
    return redirected_fstatat("fstatat", dir, path, status, flags);
}

extern "C" int fstatat64(int dir, const char* path, struct stat64* status, int flags) noexcept
{
    return redirected_fstatat("fstatat64", dir, path, reinterpret_cast<struct stat*>(status), flags);
}

extern "C" long syscall(long number, ...) noexcept
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& value : a)
        value = va_arg(args, long);
    va_end(args);
    if (std::getenv("LMSTAMP_NO_LANDLOCK") != nullptr &&
        (number == SYS_landlock_create_ruleset || number == SYS_landlock_add_rule || number == SYS_landlock_restrict_self)) {
        errno = ENOSYS;
        return -1;
    }
    using syscall_function = long (*)(long, ...);
    const auto real = reinterpret_cast<syscall_function>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
