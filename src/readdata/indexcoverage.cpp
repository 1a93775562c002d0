#include "readdata/indexcoverage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "readdata/iohandle.h"

namespace indexcoverage {

namespace {

constexpr int kBgzfIoError = 4;  // BGZFHandle's error flag of a failed read of the device
constexpr int kBgzfDamagedBlock = 1;  // its flag of a sound block header over damaged data (CRC-32)
constexpr size_t kMaxLook = 64;

std::string blockPlace(uint64_t block, uint64_t within) {
  return "offset " + std::to_string(within) + " in the block at byte " + std::to_string(block);
}

std::string causeOf(const Finding& f, int64_t size) {
  const std::string at = f.within >= 0 ? blockPlace(static_cast<uint64_t>(f.byte), static_cast<uint64_t>(f.within))
                                        : placeText(f.byte, false);
  switch (f.past) {
    case Past::kBeyondFile:
      return "it lists data at " + at + ", past the end of the file (" + std::to_string(size) + " bytes)";
    case Past::kRecords:
      return "the file holds records past the last place it lists (" + at + ")";
    case Past::kNoRecordStart:
      return "the last place it lists (" + at + ") starts no record of the file";
    case Past::kEnd:
      break;
  }
  return std::string();
}

}  // namespace

std::string bgzfPlace(uint64_t virtualOffset) { return blockPlace(virtualOffset >> 16, virtualOffset & 0xffff); }

std::string placeText(int64_t offset, bool bgzf) {
  return bgzf ? bgzfPlace(static_cast<uint64_t>(offset)) : "byte " + std::to_string(offset);
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("Failed to read " + path + ": " + std::strerror(errno));
  }
  return static_cast<int64_t>(st.st_size);
}

std::string remakeWith(const std::string& command) { return "Make the index again with `" + command + "`"; }

Indexed vcfIndex(const std::string& data, bool tabix) {
  if (tabix) return Indexed{data, data + ".tbi", remakeWith("tabix -f -p vcf " + data)};
  return Indexed{data, data + ".idx",
                 "Index a compressed copy instead with `bgzip -k " + data + " && tabix -p vcf " + data +
                     ".gz` and give that"};
}

std::string refusal(const Indexed& files, const std::string& cause, Failure failure) {
  switch (failure) {
    case Failure::kDamaged:
      return "Index file " + files.index + " of data file " + files.data + " is damaged: " + cause + ". " + files.fix;
    case Failure::kLeadsPastRecords:
      return "Index file " + files.index + " does not lead to every record of data file " + files.data + ": " + cause +
             ". Was the data file changed after the index was made, or the index damaged? " + files.fix;
    case Failure::kStale:
      return "Index file " + files.index + " is stale for data file " + files.data + ": " + cause +
             ": the data file was changed after the index was made. " + files.fix;
    case Failure::kDoesNotCover:
      break;
  }
  return "Index file " + files.index + " does not cover data file " + files.data + ": " + cause +
         ". Was the data file changed after the index was made? " + files.fix;
}

std::string judge(const Indexed& files, const Finding& finding) {
  if (finding.past != Past::kEnd) return refusal(files, causeOf(finding, fileSize(files.data)));
  // Whole seconds, as samtools compares them: a copy that keeps times to the second only does not
  // turn an index made just after its data into an older one.
  struct stat data, index;
  if (stat(files.data.c_str(), &data) == 0 && stat(files.index.c_str(), &index) == 0 &&
      index.st_mtime < data.st_mtime) {
    std::fprintf(stderr, "Warning: the index file %s is older than the data file %s\n", files.index.c_str(),
                 files.data.c_str());
  }
  return std::string();
}

Finding look(const Indexed& files, IOHandle* in, bool bgzf, int64_t offset, size_t want, Classifier classify) {
  Finding f;
  const int64_t size = fileSize(files.data);
  f.byte = bgzf ? offset >> 16 : offset;
  if (bgzf && offset >= 0) f.within = offset & 0xffff;
  // A BGZF position inside the data of a block that starts where the file ends is no position.
  if (offset < 0 || f.byte > size || (bgzf && f.byte == size && (offset & 0xffff) != 0)) {
    f.past = Past::kBeyondFile;
    return f;
  }
  unsigned char bytes[kMaxLook];
  want = want < 1 ? 1 : want > kMaxLook ? kMaxLook : want;
  const ssize_t n = in->seek(offset, SEEK_SET) < 0 ? -1 : in->read(bytes, want);
  if (n < 0) {
    // No block where the index points is a file made again; a failing device is not, and nor is
    // a block there whose data fail their CRC-32: that is the data file's damage.
    if (!bgzf || (in->error() & kBgzfIoError)) {
      throw std::runtime_error("Failed to read " + files.data + ": " + in->errorString());
    }
    if (in->error() & kBgzfDamagedBlock) {
      throw std::runtime_error("Data file " + files.data + " is damaged: " + in->errorString() +
                               "; its index " + files.index + " is not at fault: copy the data file again or make "
                               "it again from its source");
    }
    f.past = Past::kNoRecordStart;
    return f;
  }
  if (n == 0) {
    // A BGZF read past the data of a block also reads nothing, but stays inside the file.
    const int64_t here = bgzf ? in->tell() >> 16 : size;
    f.past = here == size ? Past::kEnd : Past::kNoRecordStart;
    return f;
  }
  f.past = classify(bytes, static_cast<size_t>(n));
  return f;
}

}  // namespace indexcoverage
