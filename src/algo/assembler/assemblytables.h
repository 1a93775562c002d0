// Process-wide constant tables of the assembly layer.
#pragma once

#include <array>
#include <cstdint>

// Code of a base byte: 'A'/'a' 0, 'C'/'c' 1, 'G'/'g' 2, 'T'/'t' 3, every other byte 4. Index it
// with the byte as unsigned char.
extern const std::array<int32_t, 256> assemblyBaseIndex;

// The one empty text of the assembly layer. A GenomeLoc whose contig name is this object is
// unmapped; it is compared by identity first, so every unmapped location must point here.
extern const char assemblyEmptyString[];
