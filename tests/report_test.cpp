/*
 * Checks what print_error writes, what it returns and what it does when its stream refuses bytes.
 * The tests tie an unbuffered stdio stream to a sink, call print_error on it, close the stream and
 * then compare what the sink holds. errno is a hidden input to these calls: the system text comes
 * from its value at the moment of the call, so it has to be in place just before.
 */
#include "support/report.h"

#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// A stream whose writes land in a string while a byte budget lasts and fail after
// it; every write attempted is recorded too.
struct sink {
    std::string text;
    std::string attempted;
    size_t budget = SIZE_MAX;
};

std::FILE* open_sink(sink* target)
{
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
        sink* s = static_cast<sink*>(cookie);
        s->attempted.append(data, size);
        // A write larger than what is left is refused whole and uses up the budget, so later
        // output fails too. A write of exactly the remaining size still passes.
        if (size > s->budget) {
            s->budget = 0;
            errno = EIO;
            return -1;
        }
        s->budget -= size;
        s->text.append(data, size);
        return static_cast<ssize_t>(size);
    };
    std::FILE* stream = fopencookie(target, "w", io);
    std::setvbuf(stream, nullptr, _IONBF, 0);  // each formatted write reaches the sink
    return stream;
}

TEST(PrintError, WritesTheMessageAndTheSystemsTextForTheError)
{
    const std::string missing = "/nonexistent-lmstamp/NOFILE.C";
    ASSERT_EQ(std::fopen(missing.c_str(), "r"), nullptr);
    sink out;
    std::FILE* stream = open_sink(&out);
    // errno still holds ENOENT from the failed fopen above; a call placed in between that changes
    // errno would change the expected text.
    const int written = print_error(stream, "Can't open %s", missing.c_str());
    std::fclose(stream);
    const std::string expected = "Can't open " + missing + ": No such file or directory\n";
    EXPECT_EQ(out.text, expected);
    EXPECT_EQ(written, static_cast<int>(expected.size()));
}

TEST(PrintError, ShowsTheTextForErrorZeroAndKeepsTheMessageAsItIs)
{
    struct row {
        int error;
        const char* format;
        const char* expected;
    } rows[] = {
        {0, "Unable to read %s", "Unable to read X.C: Success\n"},
        {ENOSPC, "Unable to write %s\n", "Unable to write X.C\n: No space left on device\n"},
        {12345, "%s", "X.C: Unknown error 12345\n"},
    };
    for (const row& r : rows) {
        sink out;
        std::FILE* stream = open_sink(&out);
        errno = r.error;
        EXPECT_EQ(print_error(stream, r.format, "X.C"), static_cast<int>(std::strlen(r.expected)));
        std::fclose(stream);
        EXPECT_EQ(out.text, r.expected);
    }
}

TEST(PrintError, AFailedWriteGivesMinusOneAndTheOtherIsStillAttempted)
{
    const std::string message = "Unable to open A.C";
    const std::string reason = ": Permission denied\n";
    struct row {
        size_t budget;
        std::string accepted;
    } rows[] = {{0, ""}, {message.size(), message}};
    // The message has 18 bytes. A budget of 0 refuses it at once, while 18 accepts it and refuses
    // the reason.
    for (const row& r : rows) {
        sink refusing;
        refusing.budget = r.budget;
        std::FILE* stream = open_sink(&refusing);
        // With a budget of 0 the sink sets errno to EIO during the first write, yet the reason
        // must still read "Permission denied", so the error has to be saved before anything is
        // written.
        errno = EACCES;
        EXPECT_EQ(print_error(stream, "Unable to open %s", "A.C"), -1);
        std::fclose(stream);
        EXPECT_EQ(refusing.text, r.accepted);
        EXPECT_NE(refusing.attempted.find(reason), std::string::npos) << "the second write is attempted all the same";
    }
}

}  // namespace
