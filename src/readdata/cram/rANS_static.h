// The static rANS entropy coder of CRAM 3.0 blocks (block method 4), of order 0 (one
// frequency table) and order 1 (one table per preceding byte).
//
// Stream layout: order byte, compressed length (bytes after the first 9) and uncompressed
// length as 32-bit little-endian, the frequency table(s), the four final states, then the
// renormalisation bytes.
//
// Results are malloc buffers that the caller frees; failures give null and print nothing.
#pragma once

// `order` 0 gives an order-0 stream, any other value order 1 (inputs below 4 bytes fall back
// to order 0). The input must not be empty.
unsigned char* rans_compress(const unsigned char* in, unsigned int in_size,
                             unsigned int* out_size, int order);
unsigned char* rans_compress_O0(const unsigned char* in, unsigned int in_size,
                                unsigned int* out_size);
unsigned char* rans_compress_O1(const unsigned char* in, unsigned int in_size,
                                unsigned int* out_size);

// Dispatches on the order byte. Null for a malformed, truncated or corrupt stream; reads never
// leave [in, in + in_size).
unsigned char* rans_uncompress(const unsigned char* in, unsigned int in_size,
                               unsigned int* out_size);
unsigned char* rans_uncompress_O0(const unsigned char* in, unsigned int in_size,
                                  unsigned int* out_size);
unsigned char* rans_uncompress_O1(const unsigned char* in, unsigned int in_size,
                                  unsigned int* out_size);
