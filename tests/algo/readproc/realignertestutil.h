// Reads, records and known-site lines for the realigner's table tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/vcfcache.h"

namespace realigntest {

// Packs each operator as a BAM word, length in the upper 28 bits and code in the lower 4: 10S
// becomes 10 * 16 + 4 = 164. Empty text gives an empty vector.
inline std::vector<uint32_t> cigar(const std::string& text) {
  // A letter's index is its BAM operator code, so the order must not change, and the text may use
  // only these letters.
  static const char kOps[] = "MIDNSHP=XB";
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + static_cast<uint32_t>(c - '0');
    } else {
      out.push_back(n << 4 | static_cast<uint32_t>(strchr(kOps, c) - kOps));
      n = 0;
    }
  }
  return out;
}

// The constructor lets a table row name the leading fields and leave out the rest. It sets every
// field, so its default arguments are the ones that take effect, not the member initialisers.
struct ReadSpec {
  ReadSpec(std::string name, uint16_t flag, int32_t pos, std::string cigar, std::string seq = "", uint8_t qual = 30,
           uint8_t mapq = 60, int32_t mpos = -1, int32_t isize = 0, std::string aux = "")
      : name(std::move(name)), flag(flag), pos(pos), cigar(std::move(cigar)), seq(std::move(seq)), qual(qual),
        mapq(mapq), mpos(mpos), isize(isize), aux(std::move(aux)) {}
  std::string name = "r";
  uint16_t flag = 0;
  int32_t pos = 0;
  std::string cigar;  // empty: no CIGAR
  std::string seq;    // empty: that many 'A's as the CIGAR reads
  uint8_t qual = 30;
  uint8_t mapq = 60;
  int32_t mpos = -1;
  int32_t isize = 0;
  std::string aux;    // raw aux bytes
};

// A record; its caller frees it with bam_record_free.
inline BamRecord* makeRecord(const ReadSpec& s) {
  const std::vector<uint32_t> c = cigar(s.cigar);
  std::string seq = s.seq;
  if (seq.empty()) {
    int n = 0;
    // Clipped and inserted bases count, deleted ones do not: 10S40M2D50M gives 100 bases.
    for (uint32_t w : c) n += bam_cigar_consumes_query(bam_cigar_op(w)) ? bam_cigar_oplen(w) : 0;
    seq.assign(static_cast<size_t>(n), 'A');
  }
  std::vector<uint8_t> quals(seq.size(), s.qual);
  auto* r = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
  // The end is exclusive: one past the start without a CIGAR, otherwise the start plus the
  // reference bases, so 40M2D50M at 1000 ends at 1092.
  uint32_t end = static_cast<uint32_t>(s.pos) + 1;
  if (!c.empty()) {
    end = static_cast<uint32_t>(s.pos);
    for (uint32_t w : c) end += bam_cigar_consumes_ref(bam_cigar_op(w)) ? bam_cigar_oplen(w) : 0;
  }
  // Only an unmapped read with a negative position has no contig; all others lie on contig 0.
  const int32_t tid = (s.flag & 0x4) && s.pos < 0 ? -1 : 0;
  bam_record_build(r, s.name.c_str(), s.name.size(), s.flag, tid, s.pos, end, s.mapq, static_cast<uint16_t>(c.size()),
                   c.data(), s.mpos < 0 ? -1 : 0, s.mpos, s.isize, static_cast<int32_t>(seq.size()), seq.c_str(),
                   quals.data(), static_cast<int32_t>(s.aux.size()), reinterpret_cast<const uint8_t*>(s.aux.data()));
  return r;
}

inline std::unique_ptr<BAMRead> makeRead(const ReadSpec& s) {
  BamRecord* r = makeRecord(s);
  auto read = std::make_unique<BAMRead>(r, nullptr, false);
  // The record was only needed to build the read, so the caller is left with one object to own.
  bam_record_free(r);
  return read;
}

// A known-site record over a line "chr1\tPOS\tID\tREF\tALT..." kept alive by `storage`.
inline const VCFCache::Record* knownSite(std::vector<std::unique_ptr<std::string>>& storage,
                                         std::vector<std::unique_ptr<VCFCache::Record>>& records, int pos1,
                                         const std::string& ref, const std::string& alt) {
  // The string has its own allocation, so the pointer given to parse stays valid when the vector
  // grows.
  storage.push_back(std::make_unique<std::string>("chr1\t" + std::to_string(pos1) + "\tsite\t" + ref + "\t" + alt +
                                                  "\t.\tPASS\t."));
  records.push_back(std::make_unique<VCFCache::Record>());
  records.back()->parse(&(*storage.back())[0]);
  return records.back().get();
}

inline std::string cigarText(const std::vector<uint32_t>& c) { return cigarToString(static_cast<int>(c.size()), c.data()); }

}  // namespace realigntest
