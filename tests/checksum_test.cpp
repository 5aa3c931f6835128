// The checksum a copy is written with and read back against: CRC-32C as
// published, and the same whatever pieces the bytes come in.
#include "fsport/checksum.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace {

unsigned sum_of(const std::string& bytes, size_t piece)
{
    unsigned sum = 0;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t length = std::min(piece, bytes.size() - at);
        sum = checksum_add(sum, reinterpret_cast<const unsigned char*>(bytes.data() + at), length);
    }
    return sum;
}

TEST(Checksum, IsCrc32cAsPublished)
{
    EXPECT_EQ(sum_of("123456789", 9), 0xE3069283u);
    EXPECT_EQ(sum_of("", 1), 0u);
    EXPECT_EQ(sum_of(std::string(32, '\0'), 32), 0x8A9136AAu);
    EXPECT_EQ(sum_of(std::string(32, '\xFF'), 32), 0x62A8AB43u);
}

TEST(Checksum, IsTheSameWhateverThePieces)
{
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += static_cast<char>(i * 7919 % 251);
    const unsigned whole = sum_of(bytes, bytes.size());
    for (const size_t piece : {1, 3, 7, 8, 9, 64, 4095})
        EXPECT_EQ(sum_of(bytes, piece), whole) << piece;
    bytes[2500] ^= 0x10;  // one bit
    EXPECT_NE(sum_of(bytes, bytes.size()), whole);
}

}  // namespace
