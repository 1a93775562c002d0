// Small read windows for the duplicate-marking tests: reads built from a few fields as the read
// cache would hold them (owned BAM records with a read group), and a mate table filled by hand.
#pragma once

#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include "algo/demo/locusstat.h"
#include "readdata/bamrecord.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

namespace demotest {

struct ReadSpec {
  std::string name;
  uint16_t flag = 0;
  int32_t pos = 0;
  std::string cigar = "100M";
  int32_t mtid = -1;
  int32_t mpos = -1;
  int32_t isize = 0;
  int qual = 30;     // every base
  int group = 0;     // read-group index, -1 for none
  int32_t tid = 0;
};

using testutil::parseCigar;

// Owns the reads of one window and the read groups they point to.
class ReadSet {
 public:
  explicit ReadSet(int groups = 2) {
    for (int i = 0; i < groups; ++i) {
      groups_.emplace_back();
      groups_.back().index = i;
    }
  }

  Read* add(const ReadSpec& s) {
    std::vector<uint32_t> cigar = parseCigar(s.cigar);
    int32_t seqLen = 0;
    for (uint32_t w : cigar)
      if (bam_cigar_consumes_query(bam_cigar_op(w))) seqLen += static_cast<int32_t>(bam_cigar_oplen(w));
    std::string bases(static_cast<size_t>(seqLen), 'A');
    std::vector<uint8_t> quals(static_cast<size_t>(seqLen), static_cast<uint8_t>(s.qual));
    BamRecord* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    int rc = bam_record_build(r, s.name.c_str(), s.name.size(), s.flag, s.tid, s.pos,
                              static_cast<uint32_t>(s.pos + 1), 60, static_cast<uint16_t>(cigar.size()),
                              cigar.data(), s.mtid, s.mpos, s.isize, seqLen, bases.c_str(), quals.data(),
                              0, nullptr);
    EXPECT_EQ(rc, 0);
    ReadGroupInfo* group = s.group >= 0 ? &groups_[static_cast<size_t>(s.group)] : nullptr;
    reads_.push_back(std::make_unique<BAMRead>(r, group, false));
    bam_record_free(r);
    list.push_back(reads_.back().get());
    return list.back();
  }

  // "name/1", "name/2" or "name" for a read without 0x40 / 0x80.
  static std::string label(const Read* r) {
    std::string s = r->name;
    if (r->flag & 0x40) s += "/1";
    if (r->flag & 0x80) s += "/2";
    return s;
  }

  std::list<Read*> list;

 private:
  std::deque<ReadGroupInfo> groups_;
  std::vector<std::unique_ptr<BAMRead>> reads_;
};

// Mate table keyed by the looking-up read's name and position, as the score records would give.
class FakeMates : public MateInfoBase {
 public:
  // The record that the mate of the read `name` at `position` wrote.
  void add(const std::string& name, uint32_t position, int32_t end, int32_t fivePrime,
           int32_t classFlag, int32_t score, int32_t readIndex) {
    auto& e = entries_[{name, position}];
    names_.push_back(std::make_unique<std::string>(name));
    e = MateInfo{position, 0, names_.back()->c_str(), end, fivePrime, classFlag, score, readIndex};
  }
  const MateInfo* findMate(const Read* read) const override {
    auto it = entries_.find({read->name, read->pos});
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::pair<std::string, uint32_t>, MateInfo> entries_;
  std::vector<std::unique_ptr<std::string>> names_;
};

}  // namespace demotest
