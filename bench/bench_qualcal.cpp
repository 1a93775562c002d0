// Applying a recalibration table to reads as the read cache does: 150-base paired reads of one
// read group, base qualities and BI/BD qualities rewritten in place, against a table with
// every quality, context and cycle row a typical counting run leaves.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/readproc/qualcalcounts.h"
#include "algo/readproc/qualcaltable.h"
#include "readdata/bamrecord.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

namespace {

constexpr int kReadLength = 150;
constexpr int kReads = 4096;

// Advances the caller's state in place by xorshift. The state must not start at zero, which the
// shifts and xors would map to zero forever.
uint64_t nextRandom(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

struct Fixture {
  std::string path;
  std::unique_ptr<QualCalTable> table;
  ReadGroupInfo group;
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<std::vector<uint8_t>> quals;  // the input qualities, restored before each pass
  std::vector<std::string> ins, del;
  // Slot 0 stays 0; slots 1 and 2 receive the table's indices for the read group and the platform
  // once it is loaded.
  int assignment[3] = {0, 0, 0};

  Fixture() {
    uint64_t seed = 88172645463325252ull;
    // A table of one read group with counts in every cell a 150-base run fills.
    char tmpl[] = "/tmp/bench_qualcal.XXXXXX";
    // mkstemp creates the file and fills in the X's of tmpl, so the path can be copied only after
    // this call. The descriptor is closed because the table is written and loaded by path.
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path = tmpl;
    {
      QualCalCounts counts(0);
      QualCalCell* c = counts.allocateCells(counts.addReadGroup("rgA"));
      for (int e = 0; e < kQualCalEvents; ++e) {
        // Base qualities 2 to 41 match the range the reads draw from below; the other events cover
        // 30 to 45 offset by 33, so 63 to 78.
        const int first = e == kQualCalM ? 2 : 33 + 30, last = e == kQualCalM ? 41 : 33 + 45;
        for (int s = first; s <= last; ++s) {
          auto add = [&](size_t cell, int64_t n) {
            c[cell].observations += n;
            // Errors are drawn from 0 to n / 50, at most 2% of the observations, then shifted left
            // 24 bits: n = 4000 gives 0 to 80 before the shift.
            c[cell].errors += static_cast<int64_t>(nextRandom(seed) % (n / 50 + 1)) << 24;
          };
          // Runs once per quality, so the total grows to the sum of the quality rows: 40 x 400000
          // = 16 million for the base event.
          add(counts.totalCell(e), 400000);
          add(counts.qualityCell(e, s), 400000);
          for (int k = 0; k < counts.contextKeys(e); ++k) add(counts.contextCell(e, s, k), 4000);
          // Cycles run from -150 to 150 without 0; subtracting the lowest cycle turns them into
          // indices from 0.
          for (int y = -kReadLength; y <= kReadLength; ++y) {
            if (y != 0) add(counts.cycleCell(e, s, y - counts.lowestCycle()), 2000);
          }
        }
      }
      counts.write(path);
    }
    table = std::make_unique<QualCalTable>(path, 0);
    table->load();

    group.id = "rgA";
    group.platform = "ILLUMINA";
    // A BAM CIGAR word holds the length above a 4-bit operation code, and code 0 is M, so this is
    // 150M.
    const uint32_t cigar[] = {static_cast<uint32_t>(kReadLength) << 4};
    BamRecord* raw = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    char bases[kReadLength];
    uint8_t q[kReadLength];
    for (int r = 0; r < kReads; ++r) {
      for (int i = 0; i < kReadLength; ++i) {
        bases[i] = "ACGT"[nextRandom(seed) % 4];
        q[i] = static_cast<uint8_t>(2 + nextRandom(seed) % 40);
      }
      // Bit 0 of r picks the strand and bit 1 the mate, so four reads in a row cover each
      // combination: 0x61, 0x51, 0xA1, 0x91.
      const uint16_t flag = static_cast<uint16_t>(0x1 | (r & 1 ? 0x10 : 0x20) | (r & 2 ? 0x80 : 0x40));
      bam_record_build(raw, "read", 4, flag, 0, 1000 + r, 1000 + r + kReadLength, 60, 1, cigar, 0, 1200 + r,
                       200, kReadLength, bases, q, 0, nullptr);
      reads.push_back(std::make_unique<BAMRead>(raw, &group, true));
      quals.emplace_back(q, q + kReadLength);
      // The explicit length copies all 150 values, even if one is a zero byte.
      ins.emplace_back(reads.back()->insertionQuals(), kReadLength);
      del.emplace_back(reads.back()->deletionQuals(), kReadLength);
    }
    bam_record_free(raw);
    assignment[1] = table->findReadGroup("rgA");
    assignment[2] = table->platformIndex("ILLUMINA");
  }
  ~Fixture() { std::remove(path.c_str()); }

  // Recalibration overwrites the qualities, so without this each pass would start from the
  // previous pass's output.
  void restore(size_t r) {
    std::memcpy(reads[r]->quals(), quals[r].data(), kReadLength);
    std::memcpy(reads[r]->insertionQuals(), ins[r].data(), kReadLength);
    std::memcpy(reads[r]->deletionQuals(), del[r].data(), kReadLength);
  }
};

// Built on the first call, which each bench makes before its timed loop, then shared by them all;
// the temporary file goes when the static is destroyed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RecalibrateAllQualities(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (size_t r = 0; r < f.reads.size(); ++r) {
      BAMRead* read = f.reads[r].get();
      f.restore(r);
      f.table->recalibrate(read, read->quals(), read->insertionQuals(), read->deletionQuals(),
                           f.assignment);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.reads.size()));
}
BENCHMARK(BM_RecalibrateAllQualities);

void BM_RecalibrateBaseQualitiesOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (size_t r = 0; r < f.reads.size(); ++r) {
      BAMRead* read = f.reads[r].get();
      f.restore(r);
      // Null pointers leave out the BI and BD arrays, yet restore still copies all three, so the
      // same restore cost applies to both benches.
      f.table->recalibrate(read, read->quals(), nullptr, nullptr, f.assignment);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.reads.size()));
}
BENCHMARK(BM_RecalibrateBaseQualitiesOnly);

// The cost of putting the inputs back, to be subtracted from the two above.
void BM_RestoreOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (size_t r = 0; r < f.reads.size(); ++r) f.restore(r);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.reads.size()));
}
BENCHMARK(BM_RestoreOnly);

}  // namespace

BENCHMARK_MAIN();
