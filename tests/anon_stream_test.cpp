// The anonymous scratch stream: written through a text stream, read back raw, and
// emptied for the next text; no file system sees it.
#include "fsport/anon_stream.h"
#include "fsport/byte_source.h"
#include "fsport/text_stream.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

text_stream writer;
byte_source reader;

// Nothing here moves the descriptor's offset, yet the tests expect the content from its first
// byte, right after writing.
std::string read_back(int fd)
{
    bs_attach(&reader, fd);
    std::string text;
    const unsigned char* data;
    // Each turn takes all the bytes held and skips them. End (0) and failure (-1) both stop the
    // loop, so a failed read shows up as missing text.
    for (long held; (held = bs_peek(&reader, &data)) > 0; bs_skip(&reader, static_cast<std::size_t>(held)))
        text.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(held));
    return text;
}

TEST(AnonStream, HoldsWhatIsWrittenUntilItIsReset)
{
    anon_stream stream;
    ASSERT_EQ(anon_open(&stream), 0);
    struct stat status;
    ASSERT_EQ(fstat(stream.fd, &status), 0);
    EXPECT_EQ(status.st_nlink, 0u) << "no directory holds it";

    // More than the 8 MiB after which a writer asks for the data to be written out.
    std::string big;
    // Numbered lines differ from each other, so a block lost, repeated or out of order breaks the
    // comparison.
    for (int i = 0; big.size() < (9u << 20); ++i)
        big += "line " + std::to_string(i) + "\n";
    ts_attach_writer(&writer, stream.fd);
    ASSERT_EQ(ts_write(&writer, big.data(), big.size()), 0);
    ASSERT_EQ(ts_flush(&writer), 0);
    const std::string back = read_back(stream.fd);
    // ts_write is expected to turn each LF into CR LF, while ts_write_bytes below puts its LF out
    // unchanged.
    std::string crlf;
    for (char c : big)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(back, crlf);

    ASSERT_EQ(anon_reset(&stream), 0);
    EXPECT_EQ(read_back(stream.fd), "");
    ts_attach_writer(&writer, stream.fd);
    ASSERT_EQ(ts_write_bytes(&writer, "short\n", 6), 0);
    ASSERT_EQ(ts_flush(&writer), 0);
    EXPECT_EQ(read_back(stream.fd), "short\n") << "the next text starts at the start, with nothing of the last";
    anon_close(&stream);
    EXPECT_EQ(stream.fd, -1);
}

TEST(ByteSource, DeliversWhatIsWantedAcrossBlocksAndFromAnyOffset)
{
    anon_stream stream;
    ASSERT_EQ(anon_open(&stream), 0);
    std::string bytes;
    for (int i = 0; bytes.size() < 3 * byte_block_size; ++i)
        bytes += static_cast<char>(i * 7);
    ASSERT_EQ(write(stream.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    bs_attach(&reader, stream.fd);
    const unsigned char* data;
    // The offsets go forward and back: ten bytes before a block's end, so that 80 bytes must cross
    // into the next, and four before the file's end.
    for (const long long at : {0LL, byte_block_size - 10LL, 5LL, 2LL * byte_block_size + 3, static_cast<long long>(bytes.size()) - 4}) {
        bs_seek(&reader, at);
        const long held = bs_peek(&reader, &data, 80);
        // More than 80 bytes may come, fewer only when the file ends first: at the last offset
        // min(80, 4) asks for 4.
        ASSERT_GE(held, std::min<long>(80, static_cast<long>(bytes.size() - at)));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(held)),
                  bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(held)));
        EXPECT_EQ(bs_tell(&reader), at);
    }
    // The end gives 0 and a descriptor of -1 gives -1, so a caller can tell them apart.
    bs_seek(&reader, static_cast<long long>(bytes.size()));
    EXPECT_EQ(bs_peek(&reader, &data), 0);
    bs_attach(&reader, -1);
    EXPECT_EQ(bs_peek(&reader, &data), -1);
    anon_close(&stream);
}

}  // namespace
