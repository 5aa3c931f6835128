/*
 * Checks the text stream and the file probe against real files, pipes and devices in a test
 * directory. Expected results come from literal rows and from the byte-by-byte model in
 * stamp_model; the rows are also run through the model, so the tests on random text can rely on
 * it. reader_of and written set up the reading and the writing end of a stream, and copied joins
 * the two, so that a copy test compares the stored bytes of a file.
 */
#include "fsport/probe.h"
#include "fsport/text_stream.h"

#include "harness.h"
#include "stamp_model.h"

#include <algorithm>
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
    // Compares text and tell together, so a line with the right characters but a wrong offset
    // after it fails the test too.
    bool operator==(const line_read&) const = default;
};

// It stands in the namespace of line_read, where googletest finds it when it prints a mismatch.
// PrintToString escapes CR, NUL and high bytes, which would be unreadable in a raw message.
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
        // One place of the buffer belongs to the ending NUL, so size 81 means at most 80
        // characters. The call also moves at to the byte after the line.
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

// What scanning a text line by line delivers, each line as the first line is read.
std::vector<line_read> scanned_lines(const std::string& bytes, int size)
{
    // The offsets are summed up from what each scan consumed, so they can be compared with those
    // of model_lines.
    std::vector<line_read> lines;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::vector<char> buffer(static_cast<size_t>(size));
    for (size_t at = 0; at < bytes.size();) {
        const line_scan scan = ts_scan_line(data + at, bytes.size() - at, buffer.data(), size);
        // The NUL has to follow the delivered length directly, also when the line is empty.
        EXPECT_EQ(buffer[static_cast<size_t>(scan.length)], '\0');
        // Nothing delivered although bytes are left, as for a text that starts with Ctrl-Z. Going
        // on could repeat the same scan for ever.
        if (scan.length == 0)
            break;
        // Consumed bytes and delivered characters differ at a CR LF: "abc\r\n" delivers 4
        // characters and consumes 5 bytes.
        at += scan.consumed;
        // The length is passed on because a line may hold a NUL, at which a plain C string would
        // end.
        lines.push_back({std::string(buffer.data(), static_cast<size_t>(scan.length)), static_cast<long long>(at)});
        // Text before a Ctrl-Z is still delivered, and the offset stays in front of the Ctrl-Z:
        // "ab\x1A" "cd" gives "ab" with 2, and nothing after it.
        if (scan.ctrl_z)
            break;
    }
    return lines;
}

TEST(TextScan, DeliversLinesAsTextWithTheOffsetOfTheNextByte)
{
    // Fills a buffer of 81 together with the NUL. With 79 characters the line feed still fits, so
    // the line has 80 characters from 81 bytes; after 80 the CR LF becomes a line of its own, "\n"
    // ending at 82.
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
        EXPECT_EQ(scanned_lines(r.bytes, 81), r.lines);
        EXPECT_EQ(model_lines(r.bytes, 81), r.lines);  // the model itself is right here
    }
}

std::string random_text(size_t size, unsigned seed, const std::string& alphabet)
{
    // A fixed seed gives the same text in each run, so a failure can be repeated. A character that
    // stands in the alphabet several times comes up more often; the alphabet must not be empty, as
    // its size is the divisor below.
    std::mt19937 random(seed);
    std::string text(size, ' ');
    for (char& c : text)
        c = alphabet[random() % alphabet.size()];
    return text;
}

TEST(TextScan, AgreesWithTheByteModelOnTextFullOfLineEnds)
{
    // Short lines full of CR, LF, NUL and high bytes, at several line sizes.
    const std::string bytes = random_text(200000, 5, std::string("ab\r\n\n\r\n\0\xFF", 9));
    // Size 2 has room for one character and size 3 for two, so lines are cut almost everywhere,
    // also next to CR LF pairs.
    for (int size : {81, 2, 3, 200}) {
        SCOPED_TRACE(size);
        const std::vector<line_read> expected = model_lines(bytes, size);
        // Two sides that both stopped early would agree as well; this makes sure that there is
        // much to compare.
        ASSERT_GT(expected.size(), 1000u);
        EXPECT_EQ(scanned_lines(bytes, size), expected);
    }
}

// A stream that reads a file whose first bytes it holds already, as the rewrite
// reads the rest of a file after the probe.
std::unique_ptr<text_stream> reader_of(int fd, const std::string& first)
{
    // The descriptor has to stand right after the bytes in first: at 0 when first is empty, at 128
    // when the caller hands over 128 bytes.
    auto stream = std::make_unique<text_stream>();
    ts_attach_reader(stream.get(), fd, reinterpret_cast<const unsigned char*>(first.data()), first.size());
    return stream;
}

TEST(TextStreamRead, PeekAndSeekReachAnyOffsetBeyondTheBlockHeld)
{
    test_dir dir;
    std::string bytes;
    for (int i = 0; i < 40000; ++i)
        bytes += "line " + std::to_string(i) + "\r\n";
    ASSERT_GT(bytes.size(), 2u * text_block_size);
    dir.write("F", bytes);
    const int fd = open(dir.at("F").c_str(), O_RDONLY);
    auto stream = reader_of(fd, bytes.substr(0, 128));
    // Moves the descriptor past the 128 bytes handed over, where a probe that had read them would
    // have left it.
    lseek(fd, 128, SEEK_SET);
    // The offsets jump forwards and backwards: inside the bytes handed over, close to the end,
    // into the second block and back to the start.
    for (const size_t at : {size_t{0}, size_t{100}, bytes.size() - 9, size_t{text_block_size} + 3, size_t{5}}) {
        SCOPED_TRACE(at);
        unsigned char got[8];
        const long n = ts_peek(stream.get(), static_cast<long long>(at), got, sizeof got);
        // All of these offsets have at least 8 bytes after them, so each peek must fill got; the
        // one near the end has 9.
        ASSERT_EQ(n, static_cast<long>(std::min(sizeof got, bytes.size() - at)));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), static_cast<size_t>(n)), bytes.substr(at, sizeof got));
        // Leaves the stream at this offset, so that the next peek starts from a position other
        // than the one it asks for.
        ASSERT_EQ(ts_seek(stream.get(), static_cast<long long>(at)), 0);
        EXPECT_EQ(ts_tell(stream.get()), static_cast<long long>(at));
    }
    EXPECT_FALSE(ts_error(stream.get()));
    EXPECT_EQ(ts_close(stream.get()), 0);
}

TEST(TextStreamRead, AReadFailureIsAnErrorNotAnEnd)
{
    test_dir dir;
    dir.write("F", "text\n");
    // A descriptor that cannot be read stands in for a failing device.
    const int fd = open(dir.at("F").c_str(), O_WRONLY);
    auto in = reader_of(fd, "");
    const int out_fd = open(dir.at("OUT").c_str(), O_WRONLY | O_CREAT, 0600);
    auto out = std::make_unique<text_stream>();
    ts_attach_writer(out.get(), out_fd);
    // Both streams take part in the copy, but only the one that failed may carry the error.
    EXPECT_EQ(ts_copy_rest(in.get(), out.get()), -1);
    EXPECT_TRUE(ts_error(in.get()));
    EXPECT_FALSE(ts_error(out.get()));
    // Read before the streams are closed, since closing may set errno again.
    EXPECT_EQ(errno, EBADF);
    ts_close(in.get());
    ts_close(out.get());
}

TEST(Probe, OpensRegularFilesOnlyAndNeverWaits)
{
    test_dir dir;
    dir.mkdir("DIR.TXT");
    ASSERT_EQ(mkfifo(dir.at("FIFO.TXT").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = dir.at("SOCK.TXT");
    // sun_path is a short fixed array and strcpy checks no length. The path must be strictly
    // shorter to leave room for its NUL.
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A link to a character device: following it leads to something that is no regular file and
    // would deliver bytes without end.
    ASSERT_EQ(symlink("/dev/zero", dir.at("ZERO.TXT").c_str()), 0);
    dir.write("REAL.TXT", "real\n");
    // The target is relative, so it is looked up in the directory that holds the link.
    ASSERT_EQ(symlink("REAL.TXT", dir.at("LINK.TXT").c_str()), 0);
    const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);

    // Whatever the directory entry says of the type, or when it says nothing.
    struct row {
        const char* name;
        entry_type type;
        int error;
    } rows[] = {
        {"DIR.TXT", entry_type::directory, EISDIR}, {"DIR.TXT", entry_type::unknown, EISDIR},
        {"FIFO.TXT", entry_type::fifo, ENXIO},      {"FIFO.TXT", entry_type::unknown, ENXIO},
        {"SOCK.TXT", entry_type::socket, ENXIO},    {"ZERO.TXT", entry_type::symbolic_link, ENXIO},
        {"ZERO.TXT", entry_type::unknown, ENXIO},   {"NONE.TXT", entry_type::regular, ENOENT},
        {"FIFO.TXT", entry_type::regular, ENXIO},   // a FIFO where a file stood: opened, never waited on
    };
    const auto start = std::chrono::steady_clock::now();
    for (const row& r : rows) {
        file_probe probe;
        EXPECT_EQ(probe_file(&probe, dir_fd, r.name, r.type), -1) << r.name;
        // A failed probe must hold no descriptor, which is why this loop calls no probe_close
        // while the one below does.
        EXPECT_FALSE(probe.opened) << r.name;
        EXPECT_EQ(probe.fd, -1) << r.name;
        EXPECT_EQ(probe.error, r.error) << r.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "nothing may wait";
    close(sock);

    for (const entry_type type : {entry_type::symbolic_link, entry_type::unknown, entry_type::regular}) {
        file_probe probe;
        ASSERT_EQ(probe_file(&probe, dir_fd, "LINK.TXT", type), 0) << "a link to a file is read through";
        // "real\n" has 5 bytes; the link itself would show 8, the length of its target "REAL.TXT".
        EXPECT_EQ(probe.status.size, 5) << "the status is the file's, not the link's";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(probe.bytes), static_cast<size_t>(probe.length)), "real\n");
        probe_close(&probe);
    }
    close(dir_fd);
}

// Writes through a stream into a file and gives back the bytes stored.
template <typename F>
std::string written(F write_steps)
{
    test_dir dir;
    const int fd = open(dir.at("OUT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto stream = std::make_unique<text_stream>();
    ts_attach_writer(stream.get(), fd);
    // The steps only borrow the stream. Bytes may stay in its buffer until the close below, so the
    // file is read back after that.
    write_steps(stream.get());
    EXPECT_EQ(ts_close(stream.get()), 0);
    return dir.read("OUT");
}

TEST(TextStreamWrite, StoresEachNewlineAsCrLf)
{
    EXPECT_EQ(written([](text_stream* s) { EXPECT_EQ(ts_write(s, "/* tag */\n\n", 11), 0); }), "/* tag */\r\n\r\n");
    // More than three blocks in one call, starting at byte 3 of the file because "a\r\n" comes
    // first. It holds no line feed and must arrive unchanged.
    const std::string big(3 * text_block_size + 5, 'q');
    EXPECT_EQ(written([&](text_stream* s) {
                  EXPECT_EQ(ts_write(s, "a\n", 2), 0);
                  EXPECT_EQ(ts_write(s, big.data(), big.size()), 0);
              }),
              "a\r\n" + big);
}

TEST(TextStreamWrite, AFailedWriteIsReported)
{
    // Opening this device works, but each write to it fails with ENOSPC, as on a full disk.
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    text_stream stream;
    ts_attach_writer(&stream, fd);
    EXPECT_EQ(ts_write(&stream, "x\n", 2), 0) << "held in the buffer";
    // Cleared so that the ENOSPC below can only come from the close, where the held bytes are
    // written.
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
    const int fd = open(dir.at("IN").c_str(), O_RDONLY);
    auto in = reader_of(fd, "");
    // The stream starts with no bytes of its own, so everything from this offset on has to come
    // from the descriptor.
    EXPECT_EQ(ts_seek(in.get(), from), 0);
    const std::string out = written([&](text_stream* out) { EXPECT_EQ(ts_copy_rest(in.get(), out), 0); });
    ts_close(in.get());
    return out;
}

TEST(TextStreamCopy, KeepsEveryByteAndGivesBareLineFeedsTheirCr)
{
    // Input on the left, stored bytes on the right. A line feed without a CR before it gets one up
    // to the first Ctrl-Z; from there on the bytes stay as they are. Rows with a NUL give their
    // length, or they would end there.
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
    // "skip\n" has 5 bytes, so the copy starts exactly at "rest".
    EXPECT_EQ(copied("skip\nrest\n", 5), "rest\r\n");
}

TEST(TextStreamCopy, AgreesWithByteModelAcrossBlocks)
{
    // The alphabet has no Ctrl-Z, so in the first comparison the line feeds are handled up to the
    // last byte.
    std::string bytes = random_text(5 * text_block_size + 3, 11, std::string("xy\r\n\n\0\x80", 7));
    bytes[text_block_size - 1] = '\r';  // a pair split by a block boundary stays a pair
    bytes[text_block_size] = '\n';
    bytes[2 * text_block_size] = '\n';  // a bare LF first in a block gets its CR
    // The random byte here might be a CR, which would turn the line feed after it into a pair.
    bytes[2 * text_block_size - 1] = 'x';
    EXPECT_EQ(copied(bytes), model_copy(bytes));
    // Now the text ends in the fifth block: line feeds before this byte still get their CR, those
    // after it must not.
    bytes[4 * text_block_size + 9] = '\x1A';
    EXPECT_EQ(copied(bytes), model_copy(bytes));
}

}  // namespace
