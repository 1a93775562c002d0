// The seal of a part of a split: the length and CRC-32 of the whole part, its record included,
// kept as the last field of its part record, so that a join refuses a part that was cut short or
// changed (its data, or its record: moved from another part or edited) instead of joining it.
//
// The field is "body=" and 24 hex digits: 16 of the file's length in bytes, then 8 of the CRC-32
// (zlib's) of every byte of the file but the 24 digits themselves and, where a checksum of the
// file's own format covers the digits, that checksum's 4 bytes. Two layouts:
// - Header records (VCF parts, plain or BGZF, BAM and CRAM parts): the writer puts the field
//   with kBodyPlaceholder into the header and, once the file is complete, seal() replaces it in
//   place. In BGZF the field ("body=" and the digits, nothing else) is a block of its own stored
//   uncompressed, so that sealing changes neither a size nor an offset (indexes stay valid) and a
//   check finds the field by walking block headers, without inflating anything; the block's
//   CRC-32 follows the digits. In CRAM (2.x and 3.x) the header text is the first block of the
//   first container, which a part stores uncompressed; in 3.x the block's CRC-32 follows it.
// - Trailer records (count tables, metrics): the record is the file's last line, and the writer
//   knows every byte of the file when it writes the field.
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

// Streaming length and CRC-32 of the bytes a seal covers.
class Digest {
 public:
  void add(const void* data, size_t n);
  uint64_t length() const { return bytes; }
  uint32_t crc32() const { return crc; }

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

// Checks a file with a header record against its seal. Empty when the file is what its record
// says; else the cause, worded to follow the part's name: "has no part record", "was never
// sealed: ...", "was rewritten by another tool, ...: make the part again" (its record is there
// but its seal is no longer where this build keeps it), "is incomplete: it ends at byte N where
// its record says M", "has data past its end: ...", or "is changed: ..." (also for a BGZF file
// of another length that still ends with its end-of-file block: an edit, not a cut). Throws
// std::runtime_error when the file cannot be read.
std::string check(const std::string& path);
// check() for a part of a join: throws std::invalid_argument "WHO: part PATH CAUSE" (without
// "WHO: " when `who` is empty), or naming the file when it cannot be read.
void require(const std::string& path, const std::string& who);

// Trailer records. `before` saw every byte of the file before the record line; `rest` is the
// rest of the file: the line, its field last, and its line feed if it has one.
// sealTrailer returns `rest` with its placeholder field replaced by the seal of the whole file;
// checkTrailer checks it as check() does ("has no part record" when the line has no field).
std::string sealTrailer(const Digest& before, std::string_view rest);
std::string checkTrailer(const Digest& before, std::string_view rest);

}  // namespace partseal
