// Simulated active regions for the assembler tests and benchmarks: a random reference window,
// two haplotypes with planted SNPs and indels of 1 to 10 bases (heterozygous or homozygous),
// and 2x150 reads at a given depth with 0.2-0.5 % substitution errors, aligned the way a read
// aligner would: through the haplotype's path on the reference, soft-clipping an end that an
// indel leaves too short to anchor.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <list>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace fgsim {

struct Rng {
  uint64_t x;
  explicit Rng(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ULL + 7) {}
  uint32_t next(uint32_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t((x >> 33) % n);
  }
};

// A planted variant: reference bases [pos, pos + ref.size()) become alt (indels anchored on the
// base before them).
struct Variant {
  int pos;
  std::string ref, alt;
  bool onHap[2];
};

// The reference with one variant applied: equal texts mean equivalent representations.
inline std::string applyOne(const std::string& ref, int pos, size_t refLen, const std::string& alt) {
  return ref.substr(0, size_t(pos)) + alt + ref.substr(size_t(pos) + refLen);
}

struct SimRegion {
  std::string ref;
  std::string haps[2];
  std::vector<Variant> variants;
  // Per haplotype base: its reference position, or -1 for an inserted base.
  std::vector<int> path[2];
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<ReadClip> clips;
};

inline const char* kBases = "ACGT";

inline std::string randomSeq(Rng& r, size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = kBases[r.next(4)];
  return s;
}

// Applies the variants of haplotype h, building its path on the reference.
inline void buildHaplotype(SimRegion& s, int h) {
  std::string& out = s.haps[h];
  std::vector<int>& path = s.path[h];
  int cursor = 0;
  for (const Variant& v : s.variants) {
    if (!v.onHap[h]) continue;
    for (; cursor < v.pos; ++cursor) {
      out.push_back(s.ref[size_t(cursor)]);
      path.push_back(cursor);
    }
    // Anchor (or SNP) base, then inserted bases; deleted bases are skipped.
    out.push_back(v.alt[0]);
    path.push_back(v.pos);
    for (size_t k = 1; k < v.alt.size(); ++k) {
      out.push_back(v.alt[k]);
      path.push_back(-1);
    }
    cursor = v.pos + int(v.ref.size());
  }
  for (; cursor < int(s.ref.size()); ++cursor) {
    out.push_back(s.ref[size_t(cursor)]);
    path.push_back(cursor);
  }
}

struct Op {
  char op;
  uint32_t len;
};

inline void push(std::vector<Op>& ops, char op, uint32_t len) {
  if (!ops.empty() && ops.back().op == op)
    ops.back().len += len;
  else
    ops.push_back({op, len});
}

// Reads hap[h0, h0 + len) as an aligner would report it; returns the alignment start.
inline int alignRead(const SimRegion& s, int h, int h0, int len, std::vector<Op>& ops) {
  const std::vector<int>& path = s.path[h];
  ops.clear();
  int start = -1, prevRef = -1;
  for (int k = h0; k < h0 + len; ++k) {
    const int r = path[size_t(k)];
    if (r < 0) {
      push(ops, start < 0 ? 'S' : 'I', 1);
      continue;
    }
    if (start < 0) start = r;
    if (prevRef >= 0 && r > prevRef + 1) push(ops, 'D', uint32_t(r - prevRef - 1));
    push(ops, 'M', 1);
    prevRef = r;
  }
  if (!ops.empty() && ops.back().op == 'I') ops.back().op = 'S';
  // An indel within 10 read bases of an end cannot be anchored: the aligner clips that end.
  auto clipFront = [&]() {
    uint32_t readBases = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      if ((ops[i].op == 'I' || ops[i].op == 'D') && readBases < 10) {
        uint32_t clipped = 0, refSkipped = 0;
        for (size_t j = 0; j <= i; ++j) {
          if (ops[j].op != 'D') clipped += ops[j].len;
          if (ops[j].op == 'M' || ops[j].op == 'D') refSkipped += ops[j].len;
        }
        start += int(refSkipped);
        ops.erase(ops.begin(), ops.begin() + long(i) + 1);
        ops.insert(ops.begin(), {'S', clipped});
        return true;
      }
      if (ops[i].op != 'D') readBases += ops[i].len;
    }
    return false;
  };
  while (clipFront()) {
  }
  std::reverse(ops.begin(), ops.end());
  int dummy = 0;
  std::swap(start, dummy);
  while (clipFront()) {
  }
  std::swap(start, dummy);
  std::reverse(ops.begin(), ops.end());
  // Merge a run of clips.
  std::vector<Op> merged;
  for (const Op& o : ops) push(merged, o.op, o.len);
  ops.swap(merged);
  return start;
}

// Region of refLength bases with 1 to 3 variants planted at least 40 bases from the ends, and
// pairs of 150-base reads at the given depth.
inline void simulate(SimRegion& s, uint64_t seed, int refLength, int depth) {
  Rng r(seed);
  s.ref = randomSeq(r, size_t(refLength));
  const int nVar = 1 + int(r.next(3));
  int pos = 40;
  for (int i = 0; i < nVar; ++i) {
    pos += int(r.next(uint32_t(std::max(1, (refLength - 80) / nVar - 12)))) + 1;
    if (pos + 12 >= refLength - 40) break;
    Variant v;
    v.pos = pos;
    const uint32_t kind = r.next(4);  // SNP twice as likely as each indel kind
    const int n = 1 + int(r.next(10));
    if (kind <= 1) {
      v.ref = s.ref.substr(size_t(pos), 1);
      do v.alt = std::string(1, kBases[r.next(4)]);
      while (v.alt == v.ref);
    } else if (kind == 2) {
      v.ref = s.ref.substr(size_t(pos), 1);
      v.alt = v.ref + randomSeq(r, size_t(n));
    } else {
      v.ref = s.ref.substr(size_t(pos), size_t(n) + 1);
      v.alt = v.ref.substr(0, 1);
    }
    const uint32_t zyg = r.next(3);  // het on one haplotype, het on the other, hom
    v.onHap[0] = zyg != 1;
    v.onHap[1] = zyg != 0;
    s.variants.push_back(v);
    pos += int(v.ref.size()) + 12;
  }
  buildHaplotype(s, 0);
  buildHaplotype(s, 1);

  const int readLen = 150;
  const int pairs = std::max(1, depth * refLength / (2 * readLen));
  std::vector<Op> ops;
  std::vector<uint32_t> words;
  for (int p = 0; p < pairs; ++p) {
    const int h = int(r.next(2));
    const std::string& hap = s.haps[h];
    const int hapLen = int(hap.size());
    for (int mate = 0; mate < 2; ++mate) {
      if (hapLen < readLen) break;
      const int h0 = int(r.next(uint32_t(hapLen - readLen + 1)));
      std::string seq = hap.substr(size_t(h0), size_t(readLen));
      const uint32_t errorPerMille = 2 + r.next(4);  // 0.2 % to 0.5 %
      for (char& c : seq)
        if (r.next(1000) < errorPerMille) c = kBases[(std::string(kBases).find(c) + 1 + r.next(3)) % 4];
      std::vector<uint8_t> quals(seq.size(), 30);
      const int start = alignRead(s, h, h0, readLen, ops);
      if (start < 0) continue;
      words.clear();
      for (const Op& o : ops) words.push_back(o.len << 4 | uint32_t(std::string("MIDNSHP=XB").find(o.op)));
      const std::string name = "p" + std::to_string(p);
      BamRecord rec{};
      const uint16_t flag = uint16_t(0x1 | (mate ? 0x80 | 0x10 : 0x40 | 0x20));
      if (bam_record_build(&rec, name.c_str(), name.size(), flag, 0, start, uint32_t(start) + 1, 60,
                           uint16_t(words.size()), words.data(), 0, 0, 0, int32_t(seq.size()),
                           seq.data(), quals.data(), 0, nullptr) != 0)
        continue;
      s.reads.push_back(std::make_unique<BAMRead>(&rec, nullptr, false));
      std::free(rec.data);
    }
  }
  std::list<Read*> list;
  for (auto& rd : s.reads) list.push_back(rd.get());
  ReadClip::clipReads(0, Locus(refLength), 0, list, s.clips, false);
}

}  // namespace fgsim
