#include "fsport/text_stream.h"

#include "harness.h"
#include "stamp_model.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct line_read {
    std::string text;
    long long tell;
    bool operator==(const line_read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const line_read& line)
{
    return os << testing::PrintToString(line.text) << " then tell " << line.tell;
}

// What reading a file line by line delivers, byte by byte without any buffer.
std::vector<line_read> model_lines(const std::string& bytes, int size)
{
    std::vector<line_read> lines;
    size_t at = 0;
    for (;;) {
        const std::string line = stamp_model::read_line(bytes, at, static_cast<size_t>(size - 1), &at);
        if (line.empty())
            return lines;
        lines.push_back({line, static_cast<long long>(at)});
    }
}

std::string model_copy(const std::string& bytes)
{
    return stamp_model::faithful_copy(bytes, 0);
}

std::unique_ptr<text_stream> open_stream(const std::string& path)
{
    auto stream = std::make_unique<text_stream>();
    file_status status;
    EXPECT_EQ(ts_open(stream.get(), path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return stream;
}

std::vector<line_read> read_lines(text_stream* stream, int size)
{
    std::vector<line_read> lines;
    std::vector<char> buffer(static_cast<size_t>(size));
    for (long got; (got = ts_gets(stream, buffer.data(), size)) > 0;) {
        EXPECT_EQ(buffer[static_cast<size_t>(got)], '\0');
        lines.push_back({std::string(buffer.data(), static_cast<size_t>(got)), ts_tell(stream)});
    }
    return lines;
}

std::vector<line_read> read_file_lines(const std::string& bytes, int size)
{
    test_dir dir;
    dir.write("F", bytes);
    auto stream = open_stream(dir.at("F"));
    std::vector<line_read> lines = read_lines(stream.get(), size);
    EXPECT_TRUE(ts_eof(stream.get()));
    EXPECT_FALSE(ts_error(stream.get()));
    EXPECT_EQ(ts_close(stream.get()), 0);
    return lines;
}

TEST(TextStreamRead, DeliversLinesAsTextWithTheOffsetOfTheNextByte)
{
    const std::string x80(80, 'x');
    struct row {
        std::string bytes;
        std::vector<line_read> lines;
    } rows[] = {
        {"abc\r\n", {{"abc\n", 5}}},
        {"a\nb", {{"a\n", 2}, {"b", 3}}},
        {"a\rb\r\n", {{"a\rb\n", 5}}},           // a lone CR is delivered
        {"ab\r", {{"ab\r", 3}}},                 // also at the very end
        {"\r\r\n", {{"\r\n", 3}}},
        {"ab\x1A" "cd\r\n", {{"ab", 2}}},        // Ctrl-Z ends the data
        {"\x1A" "abc", {}},
        {"", {}},
        {std::string("a\0b\n", 4), {{std::string("a\0b\n", 4), 4}}},
        {"\xE4\xFF\n", {{"\xE4\xFF\n", 3}}},
        {x80 + "yz\r\n", {{x80, 80}, {"yz\n", 84}}},  // 80 characters at most
        {std::string(79, 'x') + "\r\n", {{std::string(79, 'x') + "\n", 81}}},
        {x80 + "\r\n", {{x80, 80}, {"\n", 82}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        EXPECT_EQ(read_file_lines(r.bytes, 81), r.lines);
        EXPECT_EQ(model_lines(r.bytes, 81), r.lines);  // the model itself is right here
    }
}

std::string random_text(size_t size, unsigned seed, const std::string& alphabet)
{
    std::mt19937 random(seed);
    std::string text(size, ' ');
    for (char& c : text)
        c = alphabet[random() % alphabet.size()];
    return text;
}

TEST(TextStreamRead, AgreesWithByteModelAcrossBlockBoundaries)
{
    // Several blocks of short lines full of CR, LF, NUL and high bytes; and a CR LF
    // pair standing exactly on each block boundary.
    std::string bytes = random_text(3 * text_block_size + 777, 5, std::string("ab\r\n\n\r\n\0\xFF", 9));
    for (size_t boundary = text_block_size; boundary < bytes.size(); boundary += text_block_size) {
        bytes[boundary - 1] = '\r';
        bytes[boundary] = '\n';
    }
    for (int size : {81, 2, 3, 200}) {
        SCOPED_TRACE(size);
        const std::vector<line_read> expected = model_lines(bytes, size);
        ASSERT_GT(expected.size(), 1000u);
        EXPECT_EQ(read_file_lines(bytes, size), expected);
    }
}

TEST(TextStreamRead, SeekAndRewindComeBackToEarlierLines)
{
    test_dir dir;
    std::string bytes;
    for (int i = 0; i < 20000; ++i)
        bytes += "line " + std::to_string(i) + "\r\n";
    dir.write("F", bytes);
    auto stream = open_stream(dir.at("F"));
    const std::vector<line_read> all = read_lines(stream.get(), 81);
    ASSERT_EQ(all.size(), 20000u);
    EXPECT_TRUE(ts_eof(stream.get()));

    ASSERT_EQ(ts_rewind(stream.get()), 0);
    EXPECT_FALSE(ts_eof(stream.get()));
    char line[81];
    ASSERT_EQ(ts_gets(stream.get(), line, 81), 7);
    EXPECT_STREQ(line, "line 0\n");

    // Far outside the block held, and back inside it.
    for (size_t i : {size_t{15000}, size_t{3}, size_t{19999}, size_t{4}}) {
        ASSERT_EQ(ts_seek(stream.get(), all[i - 1].tell), 0);
        ASSERT_GT(ts_gets(stream.get(), line, 81), 0);
        EXPECT_EQ(line, all[i].text);
        EXPECT_EQ(ts_tell(stream.get()), all[i].tell);
    }
    EXPECT_EQ(ts_close(stream.get()), 0);
}

TEST(TextStreamRead, AReadFailureIsAnErrorNotAnEnd)
{
    test_dir dir;
    dir.write("F", "text\n");
    text_stream stream;
    file_status status;
    ASSERT_EQ(ts_open(&stream, dir.at("F").c_str(), &status), 0);
    // A descriptor that cannot be read stands in for a failing device.
    close(stream.fd);
    stream.fd = open(dir.at("F").c_str(), O_WRONLY);
    char line[81];
    EXPECT_EQ(ts_gets(&stream, line, 81), 0);
    EXPECT_TRUE(ts_error(&stream));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ts_rewind(&stream), 0);
    EXPECT_FALSE(ts_error(&stream)) << "rewinding clears the failed state";
    ts_close(&stream);
}

TEST(TextStreamOpen, OpensRegularFilesOnlyAndNeverWaits)
{
    test_dir dir;
    dir.mkdir("DIR.TXT");
    ASSERT_EQ(mkfifo(dir.at("FIFO.TXT").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = dir.at("SOCK.TXT");
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.at("ZERO.TXT").c_str()), 0);
    dir.write("REAL.TXT", "real\n");
    ASSERT_EQ(symlink("REAL.TXT", dir.at("LINK.TXT").c_str()), 0);

    struct row {
        const char* name;
        int error;
    } rows[] = {{"DIR.TXT", EISDIR}, {"FIFO.TXT", ENXIO}, {"SOCK.TXT", ENXIO}, {"ZERO.TXT", ENXIO}, {"NONE.TXT", ENOENT}};
    text_stream stream;
    file_status status;
    const auto start = std::chrono::steady_clock::now();
    for (const row& r : rows) {
        errno = 0;
        EXPECT_EQ(ts_open(&stream, dir.at(r.name).c_str(), &status), -1) << r.name;
        EXPECT_EQ(errno, r.error) << r.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "nothing may wait";
    close(sock);

    ASSERT_EQ(ts_open(&stream, dir.at("LINK.TXT").c_str(), &status), 0) << "a link to a file is read through";
    EXPECT_EQ(status.type, file_type::regular);
    EXPECT_EQ(status.size, 5) << "the status is the file's, not the link's";
    char line[81];
    EXPECT_EQ(ts_gets(&stream, line, 81), 5);
    EXPECT_STREQ(line, "real\n");
    ts_close(&stream);
}

// Writes through a stream into a file and gives back the bytes stored.
template <typename F>
std::string written(F write_steps)
{
    test_dir dir;
    const int fd = open(dir.at("OUT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto stream = std::make_unique<text_stream>();
    ts_attach_writer(stream.get(), fd);
    write_steps(stream.get());
    EXPECT_EQ(ts_close(stream.get()), 0);
    return dir.read("OUT");
}

TEST(TextStreamWrite, StoresEachNewlineAsCrLf)
{
    EXPECT_EQ(written([](text_stream* s) { EXPECT_EQ(ts_write(s, "/* tag */\n\n", 11), 0); }), "/* tag */\r\n\r\n");
    const std::string big(3 * text_block_size + 5, 'q');
    EXPECT_EQ(written([&](text_stream* s) {
                  EXPECT_EQ(ts_write(s, "a\n", 2), 0);
                  EXPECT_EQ(ts_write(s, big.data(), big.size()), 0);
              }),
              "a\r\n" + big);
}

TEST(TextStreamWrite, AFailedWriteIsReported)
{
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    text_stream stream;
    ts_attach_writer(&stream, fd);
    EXPECT_EQ(ts_write(&stream, "x\n", 2), 0) << "held in the buffer";
    errno = 0;
    EXPECT_EQ(ts_close(&stream), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(ts_error(&stream));
}

// Copies the bytes from an offset through the copy of a rewrite.
std::string copied(const std::string& bytes, long long from = 0)
{
    test_dir dir;
    dir.write("IN", bytes);
    auto in = open_stream(dir.at("IN"));
    EXPECT_EQ(ts_seek(in.get(), from), 0);
    return written([&](text_stream* out) { EXPECT_EQ(ts_copy_rest(in.get(), out), 0); });
}

TEST(TextStreamCopy, KeepsEveryByteAndGivesBareLineFeedsTheirCr)
{
    const std::string rows[][2] = {
        {"a\nb", "a\r\nb"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\rb\r", "a\rb\r"},
        {std::string("\0\x80\xFF\n", 4), std::string("\0\x80\xFF\r\n", 5)},
        {"\n\n", "\r\n\r\n"},
        {"end\n\x1A\n\r\n", "end\r\n\x1A\n\r\n"},
        {std::string("a\n\x1A\n\0\0", 6), std::string("a\r\n\x1A\n\0\0", 7)},
        {"\x1A", "\x1A"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row[0]));
        EXPECT_EQ(copied(row[0]), row[1]);
        EXPECT_EQ(model_copy(row[0]), row[1]);
    }
    EXPECT_EQ(copied("skip\nrest\n", 5), "rest\r\n");
}

TEST(TextStreamCopy, AgreesWithByteModelAcrossBlocks)
{
    std::string bytes = random_text(5 * text_block_size + 3, 11, std::string("xy\r\n\n\0\x80", 7));
    bytes[text_block_size - 1] = '\r';  // a pair split by a block boundary stays a pair
    bytes[text_block_size] = '\n';
    bytes[2 * text_block_size] = '\n';  // a bare LF first in a block gets its CR
    bytes[2 * text_block_size - 1] = 'x';
    EXPECT_EQ(copied(bytes), model_copy(bytes));
    bytes[4 * text_block_size + 9] = '\x1A';
    EXPECT_EQ(copied(bytes), model_copy(bytes));
}

}  // namespace
