// CRAM codecs: the objects that turn the values of one data series (or one aux tag) into bits
// of a slice's core block or bytes of an external block, and back. Decoders are built from the
// encoding number and parameter bytes of a compression header; encoders from value statistics
// (cram_stats) or explicit parameters, and they write their own parameters back out (store).
//
// Bit-level codecs (HUFFMAN, BETA, SUBEXP, GAMMA) read the core block through its `byte` and
// `bit` cursor and write it the same way; byte-level codecs (EXTERNAL, BYTE_ARRAY_STOP) read
// an external block of the slice from its `idx` and append to their output block at `byte`.
// The data a decoder may read are the block's first uncomp_size bytes.
//
// Results follow the library's convention: 0 or -1, a pointer or null, one line on standard
// error where a message is due. Every decoder checks what it reads against the block's end and
// fails instead of reading past it.
#pragma once

#include <cstdint>

struct cram_block;
struct cram_slice;
struct cram_stats;

// Encoding numbers of the CRAM format.
enum cram_encoding : int {
  CRAM_E_NULL = 0,
  CRAM_E_EXTERNAL = 1,
  CRAM_E_GOLOMB = 2,
  CRAM_E_HUFFMAN = 3,
  CRAM_E_BYTE_ARRAY_LEN = 4,
  CRAM_E_BYTE_ARRAY_STOP = 5,
  CRAM_E_BETA = 6,
  CRAM_E_SUBEXP = 7,
  CRAM_E_GOLOMB_RICE = 8,
  CRAM_E_GAMMA = 9,
  CRAM_E_NUM = 10
};

// What the caller asks a codec to produce (decode) or take (encode).
enum cram_value_kind : int {
  CRAM_KIND_INT = 1,                // int32_t values
  CRAM_KIND_LONG = 2,               // treated as CRAM_KIND_INT
  CRAM_KIND_BYTE = 3,               // bytes into / from a caller's buffer
  CRAM_KIND_BYTE_ARRAY = 4,         // bytes into / from a caller's buffer
  CRAM_KIND_BYTE_ARRAY_BLOCK = 5,   // bytes appended to a cram_block passed as `out`
};

// The printed name of an encoding: "NULL", "EXTERNAL", ... "GAMMA"; "(unknown)" otherwise.
const char* cram_encoding2str(int encoding);

struct cram_codec;

// decode(slice, codec, core block, out, count):
//   integer kinds: `out` is an int32_t array, *count the number of values wanted;
//   byte kinds:    `out` is a byte buffer, *count the number of bytes wanted;
//   block kind:    `out` is a cram_block* (cast to char*) that the bytes are appended to.
//   BYTE_ARRAY_LEN and BYTE_ARRAY_STOP carry their own lengths: on entry *count is the room
//   in a caller's buffer (ignored for the block kind), a longer value fails the decode; on
//   return *count is the number of bytes produced.
//   0, or -1 on any failure (the block's cursor then stays where the failing read left it).
typedef int (*cram_decode_fn)(cram_slice* slice, cram_codec* c, cram_block* in, char* out,
                              int* count);
// encode(slice, codec, input, count): writes to c->out. Integer kinds take int32_t values,
// the byte kinds bytes. 0, or -1 (a symbol the codec cannot code, memory).
typedef int (*cram_encode_fn)(cram_slice* slice, cram_codec* c, const char* in, int count);
// store(codec, block, prefix or null, version): appends the prefix, the ITF8 encoding number,
// the ITF8 parameter length and the parameters. Bytes written (prefix included), or -1.
typedef int (*cram_store_fn)(cram_codec* c, cram_block* b, const char* prefix, int version);
typedef void (*cram_free_fn)(cram_codec* c);

// One Huffman code. The table is kept in canonical order: by length, then by symbol.
struct cram_huffman_code {
  int32_t symbol;
  int32_t p;     // decoder: first code of this length minus that code's table index
  int32_t code;
  int32_t len;
};

// Encoder parameters of cram_encoder_init, by encoding (`dat`):
//   EXTERNAL:        const int32_t* -> content id
//   BETA:            const int32_t* -> {smallest, largest}, or null to take them from stats
//   BYTE_ARRAY_STOP: const int32_t* -> {stop byte, content id}
//   BYTE_ARRAY_LEN:  const cram_byte_array_len_params*
//   HUFFMAN:         unused (the code comes from stats)
struct cram_byte_array_len_params {
  int32_t len_encoding;
  int32_t val_encoding;
  const void* len_dat;
  const void* val_dat;
};

struct cram_codec {
  int32_t codec;        // encoding number
  int32_t kind;         // cram_value_kind it was built for
  cram_block* out;      // encoders: the output block, attached by the writer (not owned)
  cram_free_fn free;
  cram_decode_fn decode;  // decoders only (a Huffman code of no symbols fails every decode)
  cram_encode_fn encode;  // encoders only
  cram_store_fn store;    // encoders only
  union {
    struct {
      int32_t content_id;
    } external;
    struct {
      int32_t ncodes;
      cram_huffman_code* codes;    // owned
    } huffman;                     // decoder
    struct {
      cram_huffman_code* codes;    // owned
      int32_t nvals;
      int32_t val2code[129];       // symbols -1 to 127: table index, or -1 when absent
    } e_huffman;                   // encoder
    struct {
      int32_t offset;
      int32_t nbits;
    } beta;
    struct {
      int32_t offset;
      int32_t k;
    } subexp;
    struct {
      int32_t offset;
    } gamma;
    struct {
      cram_codec* len_codec;       // owned; null when its encoding has no decoder
      cram_codec* val_codec;       // owned; likewise
    } byte_array_len;              // decoder
    struct {
      int32_t len_encoding;
      int32_t val_encoding;
      cram_codec* len_codec;       // owned
      cram_codec* val_codec;       // owned
    } e_byte_array_len;            // encoder
    struct {
      unsigned char stop;
      int32_t content_id;
    } byte_array_stop;
  };
};

// A decoder for `encoding` from its parameter bytes, for values of `kind`, or null after a
// message ("Unimplemented codec of type %s\n" for an encoding without decoder, "Malformed ...
// header stream\n" for parameters that do not parse, "Unsupported value kind for codec %s\n"
// for BETA, HUFFMAN, SUBEXP and GAMMA asked for a byte-array block). SUBEXP and GAMMA produce
// bytes for the byte kinds. `version` is major << 8 | minor.
cram_codec* cram_decoder_init(int encoding, const char* data, int size, int kind, int version);
// An encoder of `encoding` for values of `kind`, with no output block yet. Null when `st` is
// given and holds no value, or when memory runs out. HUFFMAN takes its code from `st`, BETA its
// range from `dat` or else from `st`. The writer attaches the output blocks: `out`, or for
// BYTE_ARRAY_LEN the `out` of its two inner codecs. Asking for an encoding without encoder is
// a program fault: std::logic_error "Unimplemented codec of type %s".
cram_codec* cram_encoder_init(int encoding, cram_stats* st, int kind, const void* dat,
                              int version);
// Releases a codec of either direction through its own free operation; null allowed.
void cram_codec_free(cram_codec* c);

// The individual operations, so that callers can recognise a codec by its decode function
// (the slice decoder batches series whose decoder is cram_external_decode_int).
int cram_external_decode_int(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_external_decode_char(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_external_decode_block(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_huffman_decode_int(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_huffman_decode_char(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_huffman_decode_int0(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_huffman_decode_char0(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_beta_decode_int(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_beta_decode_char(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_subexp_decode(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_gamma_decode(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_byte_array_len_decode(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n);
int cram_byte_array_stop_decode_char(cram_slice* s, cram_codec* c, cram_block* in, char* out,
                                     int* n);
int cram_byte_array_stop_decode_block(cram_slice* s, cram_codec* c, cram_block* in, char* out,
                                      int* n);

int cram_external_encode_int(cram_slice* s, cram_codec* c, const char* in, int n);
int cram_external_encode_char(cram_slice* s, cram_codec* c, const char* in, int n);
int cram_huffman_encode_int(cram_slice* s, cram_codec* c, const char* in, int n);
int cram_huffman_encode_char(cram_slice* s, cram_codec* c, const char* in, int n);
int cram_huffman_encode_null(cram_slice* s, cram_codec* c, const char* in, int n);
int cram_beta_encode_int(cram_slice* s, cram_codec* c, const char* in, int n);
int cram_beta_encode_char(cram_slice* s, cram_codec* c, const char* in, int n);
int cram_byte_array_len_encode(cram_slice* s, cram_codec* c, const char* in, int n);
int cram_byte_array_stop_encode(cram_slice* s, cram_codec* c, const char* in, int n);

int cram_external_encode_store(cram_codec* c, cram_block* b, const char* prefix, int version);
int cram_huffman_encode_store(cram_codec* c, cram_block* b, const char* prefix, int version);
int cram_beta_encode_store(cram_codec* c, cram_block* b, const char* prefix, int version);
int cram_byte_array_len_encode_store(cram_codec* c, cram_block* b, const char* prefix,
                                     int version);
int cram_byte_array_stop_encode_store(cram_codec* c, cram_block* b, const char* prefix,
                                      int version);
