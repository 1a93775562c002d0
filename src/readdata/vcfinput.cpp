// The parts of VCFCache that read the header of an input (header, first record, contig
// checks), checkVcfContigs, and VCFFieldIterator.
#include "readdata/vcfinput.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "readdata/fastareader.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"

namespace {

// Puts a handle back where it stood, also when the reading in between throws.
class PositionKeeper {
 public:
  // The position is taken here, so the keeper must be made before the first seek. A negative
  // tell() leaves the destructor nothing to restore.
  explicit PositionKeeper(IOHandle* h) : file(h), pos(h->tell()) {}
  // Acts when an exception leaves the scope, where a failed seek could not be reported, so its
  // result is dropped.
  ~PositionKeeper() {
    if (pos >= 0) file->seek(pos, SEEK_SET);
  }
  int64_t position() const { return pos; }
  void release() { pos = -1; }

 private:
  IOHandle* file;
  int64_t pos;
};

}  // namespace

void VCFCache::readHeader(VCFHeader& out) {
  PositionKeeper keep(file.get());
  seekTo(0);
  out.parse(file.get(), path);
  const int64_t back = keep.position();
  // Released first, or the destructor would seek a second time after seekTo().
  keep.release();
  seekTo(back);
}

// The returned Record lies at the start of `buffer` with its line text right behind it, so it is
// good only until that vector is resized or freed. Null when the file holds no data line.
const VCFCache::Record* VCFCache::readFirstRecord(VCFHeader& out, std::vector<char>& buffer) {
  PositionKeeper keep(file.get());
  seekTo(0);
  out.parse(file.get(), path);

  // A limit below the first size cannot make a short line unreadable: the region reader too
  // always takes lines that fit its default blocks.
  const uint64_t limit =
      std::max<uint64_t>(std::min<uint64_t>(maxRecordSize(), kMaxBlockSize), kDefaultBlockSize);
  size_t size = kDefaultBlockSize;
  const Record* result = nullptr;
  for (;;) {
    buffer.resize(size);
    char* text = buffer.data() + sizeof(Record);
    const size_t room = size - sizeof(Record);
    const int64_t lineStart = file->tell();
    ssize_t n = readLine(text, room);
    if (n < 0) readFailed();
    if (n == 0) break;
    // As in a region read: a final line without newline is whole, CR and blank lines go.
    const bool complete = text[n - 1] == '\n';
    // A line that fills the room without a newline may be cut, so it is read again with more room.
    if (complete || static_cast<size_t>(n) < room) {
      size_t len = complete ? static_cast<size_t>(n) - 1 : static_cast<size_t>(n);
      text[len] = '\0';
      if (len > 0 && text[len - 1] == '\r') text[--len] = '\0';
      if (len == 0 || text[0] == '#') continue;
      if (memchr(text, '\0', len)) refuse("NUL byte in the line", text, nullptr);
      Record* rec = new (buffer.data()) Record;
      parseLine(*rec, text);
      result = rec;
      break;
    }
    if (size >= limit) {
      throw std::runtime_error("Cannot handle vcf lines longer than " + std::to_string(room) +
                               " in file " + path);
    }
    // The size doubles up to the limit: with a limit of 5 times the first size the steps are 1, 2,
    // 4 and 5. The line is read again from its start each time.
    size = static_cast<size_t>(std::min<uint64_t>(2 * static_cast<uint64_t>(size), limit));
    seekTo(lineStart);
  }
  const int64_t back = keep.position();
  keep.release();
  seekTo(back);
  return result;
}

bool VCFCache::checkContigs(const std::vector<Contig>& contigs,
                            const std::map<std::string, int>& byName, bool strict) {
  VCFHeader header;
  readHeader(header);
  return checkHeaderContigs(header, contigs, byName, strict);
}

// False when a contig's start or length differs from the reference, or in strict mode when the
// reference lacks it. A header without contig lines passes.
bool VCFCache::checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& contigs,
                                  const std::map<std::string, int>& byName, bool strict) const {
  const std::map<std::string, std::vector<Contig>> groups = header.getContigs();
  if (groups.empty()) return true;

  // Several assemblies: the one that names most of the contigs the file actually indexes; on a
  // tie the first in name order.
  const std::vector<Contig>* chosen = &groups.begin()->second;
  if (groups.size() > 1) {
    // Only a larger count replaces the choice: counts of 2, 5 and 5 choose the second group, and
    // when no group names an indexed contig the first one stays.
    int best = 0;
    for (const auto& g : groups) {
      int known = 0;
      for (const Contig& c : g.second) known += index->contigIndexes.count(c.name) ? 1 : 0;
      if (known > best) {
        best = known;
        chosen = &g.second;
      }
    }
  }

  bool ok = true;
  int matched = 0;
  for (const Contig& c : *chosen) {
    auto it = byName.find(c.name);
    // An index outside `contigs` is treated as an absent contig, which keeps the lookup below in
    // bounds.
    if (it == byName.end() || it->second < 0 || static_cast<size_t>(it->second) >= contigs.size()) {
      if (strict) {
        fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name,
                path.c_str());
        ok = false;
      }
      continue;
    }
    const Contig& ref = contigs[it->second];
    // A length of all bits set means that the header line gave none; the name alone is then a
    // match.
    if (c.length == UINT32_MAX || (c.start == ref.start && c.length == ref.length)) {
      ++matched;
    } else {
      fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n",
              c.name, path.c_str());
      ok = false;
    }
  }
  // Leaves the result as it is: outside strict mode, a file that shares no contig name with the
  // reference still returns true.
  if (!chosen->empty() && matched == 0) {
    fprintf(stderr,
            "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
            path.c_str());
  }
  return ok;
}

bool checkVcfContigs(FastaReader* reference, const char* path, bool strict, const char* option) {
  if (!reference) return true;
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  reference->getContigs(contigs, byName);
  VCFCache cache(path, VCFCache::kWholeFile, option);
  return cache.checkContigs(contigs, byName, strict);
}

// Sets empty spans at the start of the fields, because next() goes on from the end of the last
// span and so finds the first pair there.
void VCFFieldIterator::init(const VCFCache::Record* rec, int sampleColumn) {
  record = rec;
  sample = sampleColumn;
  index = 0;
  keyLength = valueLength = 0;
  if (sample < 0) {
    key = value = rec->line + rec->offsets[VCFCache::Record::kInfo];
    sampleEnd = nullptr;
  } else {
    key = rec->line + rec->offsets[VCFCache::Record::kFormat];
    value = rec->line + rec->offsets[VCFCache::Record::kSample];
    // Each tab passed is one sample column; a line with too few of them ends the walk at once.
    for (int32_t i = 0; i < sample; ++i) {
      const char* tab = strchr(value, '\t');
      if (!tab) {
        index = -1;
        return;
      }
      value = tab + 1;
    }
    sampleEnd = strchr(value, '\t');
    if (!sampleEnd) sampleEnd = value + strlen(value);
  }
  next();
}

// For the INFO text "DP=5;DB" the first call gives DP with value 5, the second DB with an empty
// value, and the third finds the end of the field and sets index to -1. Calls after that change
// nothing.
void VCFFieldIterator::next() {
  if (index < 0) return;
  if (sample < 0) {
    const char* p = value + valueLength;
    if (*p == '\t' || *p == '\0') {
      index = -1;
      return;
    }
    if (*p == ';') ++p;
    const char* end = p;
    while (*end && *end != ';' && *end != '\t') ++end;
    // The first '=' splits the pair, so "A=b=c" gives key A and value b=c.
    const char* eq = static_cast<const char*>(memchr(p, '=', end - p));
    key = p;
    if (eq) {
      keyLength = static_cast<int32_t>(eq - p);
      value = eq + 1;
    } else {
      keyLength = static_cast<int32_t>(end - p);
      // A key without '=' gets an empty value at its end rather than null, since the next call
      // resumes from value + valueLength.
      value = end;
    }
    valueLength = static_cast<int32_t>(end - value);
  } else {
    // The keys decide when the walk ends: "GT:DP" with "0/1:12" gives GT with 0/1, then DP with
    // 12, and stops there even if the sample holds more values.
    const char* p = key + keyLength;
    if (*p == '\t' || *p == '\0') {
      index = -1;
      return;
    }
    if (*p == ':') ++p;
    const char* end = p;
    while (*end && *end != ':' && *end != '\t') ++end;
    key = p;
    keyLength = static_cast<int32_t>(end - p);
    // A sample with fewer values than keys gives empty values for the rest.
    const char* q = value + valueLength;
    if (q < sampleEnd && *q == ':') ++q;
    const char* vend = q;
    while (vend < sampleEnd && *vend != ':') ++vend;
    value = q;
    valueLength = static_cast<int32_t>(vend - q);
  }
  ++index;
}
