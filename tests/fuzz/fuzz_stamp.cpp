// libFuzzer target: one file of a chosen kind and time, checked and stamped by a
// whole run in a scratch directory, compared with the independent model. Input:
// the kind's row, four bytes of last-write time, then the file's bytes.
#include "stamp_model.h"
#include "updater/options.h"
#include "updater/run.h"
#include "updater/file_kinds.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::FILE* discard = nullptr;

void fail(const char* what)
{
    std::fprintf(stderr, "mismatch: %s\n", what);  // unbuffered: out before the trap
    __builtin_trap();
}

std::string work_dir;

// The date text by the C library's own calendar, apart from the tool's.
std::string date_text(time_t t)
{
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm f{};
    gmtime_r(&t, &f);
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%s-%04d", f.tm_mday, months[f.tm_mon], f.tm_year + 1900);
    return text;
}

// A name of the row's kind: each star stands for one letter.
std::string name_for(const file_kind& kind)
{
    std::string name;
    for (const char* c = kind.pattern; *c != '\0'; ++c)
        name += *c == '*' ? 'F' : *c;
    return name;
}

std::string read_all(const std::string& name)
{
    std::string bytes;
    const int fd = open(name.c_str(), O_RDONLY);
    char block[65536];
    for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;)
        bytes.append(block, static_cast<size_t>(got));
    close(fd);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A memory file system: each stamp syncs, which a disk would make slow.
    char dir[] = "/dev/shm/lmstamp-fuzz-XXXXXX";
    char fallback[] = "/tmp/lmstamp-fuzz-XXXXXX";
    const char* made = mkdtemp(dir);
    if (made == nullptr)
        made = mkdtemp(fallback);
    if (made == nullptr || chdir(made) != 0)
        std::abort();
    work_dir = made;
    std::atexit([] { std::filesystem::remove_all(work_dir); });
    discard = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5 || size > 70000)
        return 0;
    const file_kind& kind = file_kinds[data[0] % file_kind_count];
    const std::string name = name_for(kind);
    if (classify(name.c_str()) != &kind)
        fail("name of another kind");
    // From 1901 to 2038, so that times before 1980 come up too.
    const int32_t seconds = static_cast<int32_t>(uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                                                 uint32_t(data[4]) << 24);
    const std::string bytes(reinterpret_cast<const char*>(data + 5), size - 5);

    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("cannot prepare the file");
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 123}};
    futimens(fd, times);
    close(fd);

    // Progress and reports go nowhere; the run's result is judged by its file.
    std::FILE* err = stderr;
    stderr = discard;
    const int out = dup(STDOUT_FILENO);
    dup2(fileno(discard), STDOUT_FILENO);
    static const options classic;  // the run without arguments
    const int status = run(classic);
    std::fflush(discard);
    dup2(out, STDOUT_FILENO);
    close(out);
    stderr = err;

    std::string stamped;
    const stamp_model::verdict verdict = stamp_model::expected(bytes, kind.format, date_text(seconds), &stamped);
    const std::string now = read_all(name);
    struct stat after;
    stat(name.c_str(), &after);
    switch (verdict) {
    case stamp_model::verdict::unreadable:  // reported, and passed over
    case stamp_model::verdict::left_alone:
    case stamp_model::verdict::up_to_date:
        if (status != 0)
            fail("status of a file left alone");
        if (now != bytes || after.st_mtim.tv_sec != seconds || after.st_mtim.tv_nsec != 123)
            fail("a file to leave alone was changed");
        break;
    case stamp_model::verdict::stamped:
        if (status != 0)
            fail("status of a stamped file");
        if (now != stamped)
            fail("stamped bytes");
        if (after.st_mtim.tv_sec != (seconds & ~int32_t{1}) || after.st_mtim.tv_nsec != 0)
            fail("restored time");
        break;
    }
    unlink(name.c_str());
    return 0;
}
