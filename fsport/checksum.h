// A running checksum of bytes (CRC-32C), the same whatever pieces they come in:
// what a copy was written with, against what reading it back gives.
#pragma once

#include <cstddef>

unsigned checksum_add(unsigned sum, const unsigned char* bytes, std::size_t length);
