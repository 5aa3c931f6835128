/*
 * Builds the lookup tables at compile time, then folds the input in eight bytes per step and the
 * remaining zero to seven singly through row 0. Both loops carry the same crc state, so the split
 * between them does not affect the result.
 */
#include "fsport/checksum.h"

#include <cstdint>
#include <cstring>

namespace {

// Eight tables of 256, so that eight bytes are folded in at a time.
struct crc_tables {
    std::uint32_t row[8][256];
};

constexpr crc_tables make_tables()
{
    crc_tables t{};
    const std::uint32_t polynomial = 0x82F63B78u;  // Castagnoli, reflected
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? polynomial : 0u);
        t.row[0][byte] = crc;
    }
    // row[k][b] is the effect of byte b followed by k zero bytes, so the first of eight bytes,
    // with seven behind it, uses row 7.
    for (int k = 1; k < 8; ++k)
        for (std::uint32_t byte = 0; byte < 256; ++byte)
            t.row[k][byte] = (t.row[k - 1][byte] >> 8) ^ t.row[0][t.row[k - 1][byte] & 0xFFu];
    return t;
}

constexpr crc_tables tables = make_tables();

}  // namespace

unsigned checksum_add(unsigned sum, const unsigned char* bytes, std::size_t length)
{
    // Undoes the complement made on return, so the sum of one piece can be passed in with the
    // next.
    std::uint32_t crc = ~static_cast<std::uint32_t>(sum);
    while (length >= 8) {
        std::uint32_t low, high;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + 4, 4);
        low ^= crc;  // little-endian, as on every machine this is built for
        crc = tables.row[7][low & 0xFFu] ^ tables.row[6][(low >> 8) & 0xFFu] ^ tables.row[5][(low >> 16) & 0xFFu] ^
              tables.row[4][low >> 24] ^ tables.row[3][high & 0xFFu] ^ tables.row[2][(high >> 8) & 0xFFu] ^
              tables.row[1][(high >> 16) & 0xFFu] ^ tables.row[0][high >> 24];
        bytes += 8;
        length -= 8;
    }
    while (length-- > 0)
        crc = (crc >> 8) ^ tables.row[0][(crc ^ *bytes++) & 0xFFu];
    return ~crc;
}
