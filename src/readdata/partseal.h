// The seal of a part of a split: the length and CRC-32 of the part's body, kept as the last
// field of its part record, so that a join refuses a part that was cut short or changed instead
// of joining what is left of it.
//
// The field is "body=" and 24 hex digits: 16 of the body's length in bytes, then 8 of its CRC-32
// (zlib's). Two layouts:
// - Header records (VCF parts, plain or BGZF, BAM and CRAM parts): the writer puts the field
//   with kBodyPlaceholder into the header and, once the file is complete, seal() replaces it in
//   place.
//   The body is every byte of the file after the field: in a plain file the bytes after its 24
//   digits, in a BGZF file the blocks after the one that holds the field. In BGZF the field
//   ("body=" and the digits, nothing else) is a block of its own stored uncompressed, so that
//   sealing changes neither a size nor an offset (indexes stay valid) and a check finds the field
//   by walking block headers, without inflating anything. In CRAM (2.x and 3.x) the header
//   text is the first block of the first container, which a part stores uncompressed; the body
//   is every byte after that container, and sealing also replaces the block's CRC-32 (3.x).
// - Trailer records (count tables, metrics): the field ends the file's last line, and the body
//   is every byte before that line, so the writer knows the value when it writes the field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class IOHandle;

namespace partseal {

constexpr char kBodyKey[] = "body=";
constexpr char kBodyPlaceholder[] = "000000000000000000000000";
constexpr size_t kDigits = sizeof kBodyPlaceholder - 1;
// What precedes the field on a record line that has other fields before it.
constexpr char kSeparator[] = "; ";

// "body=" and the digits of a body of `length` bytes with CRC-32 `crc`.
std::string field(uint64_t length, uint32_t crc);
// The placeholder field, to end a header record line with.
std::string placeholderField();
// Where the field that ends `line` begins (its "body="), or npos when the line does not end with
// one; a trailing line feed is allowed.
size_t findField(std::string_view line);
// `line` without its field and the separator before it; the line itself when it has none.
std::string_view withoutField(std::string_view line);

// Streaming length and CRC-32 of a body.
class Digest {
 public:
  void add(const void* data, size_t n);
  uint64_t length() const { return bytes; }
  uint32_t crc32() const { return crc; }
  std::string field() const;

 private:
  uint64_t bytes = 0;
  uint32_t crc = 0;
};

// Writes header `text` to `out`. When `out` is a BGZF writer and the text holds a placeholder
// field, the field goes into a stored block of its own. -1 on a write failure (the cause in the
// handle's error state).
int writeHeader(IOHandle* out, std::string_view text);

// Replaces the placeholder field of the complete file `path` with the value of its body.
// Throws std::runtime_error naming the file when it cannot be read or written or has no
// placeholder field.
void seal(const std::string& path);

// Checks a file with a header record against its seal. Empty when the body is what the record
// says; else the cause, worded to follow the part's name: "has no part record", "was never
// sealed: ...", "is incomplete:
// its body ends at byte N where its record says M", "has data past its body: ...", or "is
// changed: its body does not match its record's checksum". Throws std::runtime_error when the
// file cannot be read.
std::string check(const std::string& path);
// check() for a part of a join: throws std::invalid_argument "WHO: part PATH CAUSE" (without
// "WHO: " when `who` is empty), or naming the file when it cannot be read.
void require(const std::string& path, const std::string& who);

// The same for a trailer record: `digest` saw every byte before `line`, the record line, whose
// field it is checked against ("has no part record" when the line has no field).
std::string checkTrailer(const Digest& digest, std::string_view line);

}  // namespace partseal
