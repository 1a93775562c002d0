// Reads for the metric collector tests: owned BAMReads built from a few fields, with their
// bases, qualities and integer aux tags.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "testutil.h"

namespace metricstest {

// Fields set by name: ReadSpec().flag(0x10).cigar("4M").
struct ReadSpec {
  uint16_t flag_ = 0;
  int32_t pos_ = 0;
  std::string cigar_ = "10M";
  std::string bases_;           // empty: 'A' for every base
  std::vector<uint8_t> quals_;  // empty: 30 for every base
  uint8_t mapq_ = 60;
  int32_t mtid_ = -1;
  int32_t mpos_ = -1;
  int32_t isize_ = 0;
  std::map<std::string, int32_t> tags_;  // "MQ", "XN": stored as type 'i'
  int32_t tid_ = 0;

  // Setters return the spec itself, so calls chain on a temporary and the result can be copied
  // into a table of cases.
  ReadSpec& flag(uint16_t v) { flag_ = v; return *this; }
  ReadSpec& pos(int32_t v) { pos_ = v; return *this; }
  ReadSpec& cigar(std::string v) { cigar_ = std::move(v); return *this; }
  ReadSpec& bases(std::string v) { bases_ = std::move(v); return *this; }
  ReadSpec& quals(std::vector<uint8_t> v) { quals_ = std::move(v); return *this; }
  ReadSpec& mapq(uint8_t v) { mapq_ = v; return *this; }
  ReadSpec& mtid(int32_t v) { mtid_ = v; return *this; }
  ReadSpec& mpos(int32_t v) { mpos_ = v; return *this; }
  ReadSpec& isize(int32_t v) { isize_ = v; return *this; }
  ReadSpec& tag(const std::string& name, int32_t v) { tags_[name] = v; return *this; }
};

// Reads are held through pointers, so the references add returns stay valid while the vector
// grows, until this object is destroyed.
class Reads {
 public:
  const BAMRead& add(const ReadSpec& s) {
    const std::vector<uint32_t> cigar = testutil::parseCigar(s.cigar_);
    int32_t seqLen = 0;
    uint32_t refLen = 0;
    // Insertions lengthen only the sequence, deletions only the reference span: 5M2D5M3I5M gives
    // 18 bases over 17 positions.
    for (uint32_t w : cigar) {
      if (bam_cigar_consumes_query(bam_cigar_op(w))) seqLen += static_cast<int32_t>(bam_cigar_oplen(w));
      if (bam_cigar_consumes_ref(bam_cigar_op(w))) refLen += bam_cigar_oplen(w);
    }
    // Given bases set the record's length in place of the CIGAR, so they should match it. Given
    // qualities need one entry per base, since only the base count is passed on.
    std::string bases = s.bases_.empty() ? std::string(static_cast<size_t>(seqLen), 'A') : s.bases_;
    std::vector<uint8_t> quals = s.quals_.empty() ? std::vector<uint8_t>(bases.size(), 30) : s.quals_;
    std::vector<uint8_t> aux;
    for (const auto& [tag, value] : s.tags_) {
      aux.insert(aux.end(), {static_cast<uint8_t>(tag[0]), static_cast<uint8_t>(tag[1]), 'i'});
      // Lowest byte first, as BAM stores integers. The unsigned cast keeps the bit pattern of
      // negative values: -2 becomes FE FF FF FF.
      for (int b = 0; b < 4; ++b) aux.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * b)));
    }
    BamRecord* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    // The end passed is exclusive: position 100 with 10M ends at 110.
    const int rc = bam_record_build(r, "r", 1, s.flag_, s.tid_, s.pos_, static_cast<uint32_t>(s.pos_) + refLen, s.mapq_,
                                    static_cast<uint16_t>(cigar.size()), cigar.data(), s.mtid_, s.mpos_, s.isize_,
                                    static_cast<int32_t>(bases.size()), bases.c_str(), quals.data(),
                                    static_cast<int32_t>(aux.size()), aux.data());
    EXPECT_EQ(rc, 0);
    owned_.push_back(std::make_unique<BAMRead>(r, nullptr, false));
    // The record is released once the BAMRead has been built from it; from here on only the
    // BAMRead may be used.
    bam_record_free(r);
    return *owned_.back();
  }

 private:
  std::vector<std::unique_ptr<BAMRead>> owned_;
};

// The data lines of a collector's only section.
template <typename Metric>
std::vector<std::string> textLines(const Metric& m) {
  // Nothing is finalized here; a collector that needs it must be finalized by the caller.
  std::vector<std::vector<std::string>> lines;
  m.getTextOutput(lines);
  EXPECT_EQ(lines.size(), static_cast<size_t>(m.numTypes()));
  // A failed EXPECT does not stop the function, so the empty case is caught before lines[0] is
  // touched.
  return lines.empty() ? std::vector<std::string>{} : lines[0];
}

}  // namespace metricstest
