// Decoding a typical short-read record: 150 bases, a short CIGAR and the aux tags an aligner
// and a duplicate marker leave behind.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"

namespace {

// Times the single steps of reading and writing one alignment record, then a whole decode. Fixture
// packs the same synthetic record each time, with tag() and bytesOf() laying out its aux bytes,
// and every benchmark builds its own, so a changed flag or rewritten bases do not reach the
// others. DoNotOptimize and ClobberMemory keep the compiler from dropping work whose result is not
// used.
std::string tag(const char* name, char type, const std::string& value) {
  return std::string(name, 2) + type + value;
}

template <typename T>
std::string bytesOf(T v) {
  // Copies the value in host byte order; the calls here pass single bytes, for which order does
  // not matter.
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Owns the record from construction to bam_record_free(). A copy would free it twice, so keep each
// Fixture a plain local.
struct Fixture {
  BamRecord* rec;
  Fixture() {
    rec = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    const char* letters = "ACGT";
    std::string seq;
    std::vector<uint8_t> quals;
    for (int i = 0; i < 150; ++i) {
      seq += letters[(i * 7 + i / 3) % 4];
      // Qualities cycle through 20 to 39.
      quals.push_back(uint8_t(20 + i % 20));
    }
    // One base outside ACGT, so decoding also meets an ambiguity code.
    seq[60] = 'N';
    // 50M2I30M1D68M
    std::vector<uint32_t> cigar = {50u << 4 | BAM_CMATCH, 2u << 4 | BAM_CINS, 30u << 4 | BAM_CMATCH,
                                   1u << 4 | BAM_CDEL, 68u << 4 | BAM_CMATCH};
    // The explicit lengths keep the closing NUL that ends a Z value; without them the string would
    // stop before it. Tag order matters too: the lookup benchmarks rely on NM being first and RG
    // last.
    std::string aux = tag("NM", 'C', bytesOf<uint8_t>(3)) +
                      tag("MD", 'Z', std::string("37A42^T67\0", 10)) +
                      tag("MC", 'Z', std::string("151M\0", 5)) +
                      tag("AS", 'C', bytesOf<uint8_t>(131)) + tag("XS", 'C', bytesOf<uint8_t>(0)) +
                      tag("MQ", 'C', bytesOf<uint8_t>(60)) +
                      tag("RG", 'Z', std::string("HG002.lane1.L001\0", 17));
    const char* name = "A00123:45:HABCDEFXX:1:1101:12345:1000";
    // The CIGAR uses 50+2+30+68 = 150 read bases, matching the sequence, and spans 50+30+1+68 =
    // 149 reference bases, hence the end 1000149 for start 1000000.
    bam_record_build(rec, name, std::strlen(name), 0x63, 0, 1000000, 1000149, 60, uint16_t(cigar.size()),
                     cigar.data(), 0, 1000200, 350, 150, seq.data(), quals.data(), int32_t(aux.size()),
                     reinterpret_cast<const uint8_t*>(aux.data()));
  }
  ~Fixture() { bam_record_free(rec); }
};

void BM_DecodeSeqForward(benchmark::State& state) {
  Fixture f;
  char out[160];
  for (auto _ : state) {
    bam_decode_seq(f.rec, out, false);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  // Items are bases, so the reported rate is bases per second.
  state.SetItemsProcessed(state.iterations() * f.rec->seqLen);
}
BENCHMARK(BM_DecodeSeqForward);

void BM_DecodeSeqReverse(benchmark::State& state) {
  Fixture f;
  // Sets the reverse-strand bit to go with the true passed to the decoder; the record is built
  // without it.
  f.rec->flag |= 0x10;
  char out[160];
  for (auto _ : state) {
    bam_decode_seq(f.rec, out, true);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * f.rec->seqLen);
}
BENCHMARK(BM_DecodeSeqReverse);

// The one-code-at-a-time loop, as a yardstick for the pair table.
void BM_DecodeSeqPerCode(benchmark::State& state) {
  Fixture f;
  char out[160];
  // Indexed by the 4-bit base code, so the order is fixed: A is 1, C 2, G 4, T 8 and N 15.
  const char* letters = "=ACMGRSVTWYHKDBN";
  for (auto _ : state) {
    const uint8_t* s = bam_seq(f.rec);
    for (int i = 0; i < f.rec->seqLen; ++i) out[i] = letters[bam_seq_code(s, i)];
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * f.rec->seqLen);
}
BENCHMARK(BM_DecodeSeqPerCode);

void BM_EncodeSeq(benchmark::State& state) {
  Fixture f;
  std::string text(150, 'A');
  // The text comes from the record itself, so each encode writes back the same bases and the
  // iterations stay alike.
  bam_decode_seq(f.rec, text.data(), false);
  for (auto _ : state) {
    bam_encode_seq(f.rec, text.data(), false);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * f.rec->seqLen);
}
BENCHMARK(BM_EncodeSeq);

// The tag is at the front of the aux data, so this is mostly the fixed cost of a lookup plus the
// integer conversion.
void BM_AuxFindFirst(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(bam_aux_to_int(bam_aux_find(f.rec, "NM")));
}
BENCHMARK(BM_AuxFindFirst);

// RG lies behind the six other tags, which a search in storage order has to step over.
void BM_AuxFindLast(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(bam_aux_to_string(bam_aux_find(f.rec, "RG")));
}
BENCHMARK(BM_AuxFindLast);

// No BI tag was added, so the lookup has to rule out all seven tags.
void BM_AuxFindMissing(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(bam_aux_find(f.rec, "BI"));
}
BENCHMARK(BM_AuxFindMissing);

void BM_EndPosition(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(bam_end_position(f.rec, bam_cigar(f.rec)));
}
BENCHMARK(BM_EndPosition);

void BM_RecordCheck(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(bam_record_check(f.rec, nullptr));
}
BENCHMARK(BM_RecordCheck);

// Everything a reader does with a fresh record: check it, find its end, read group and bases.
void BM_DecodeRecord(benchmark::State& state) {
  // One iteration handles one whole record, so time per iteration is time per record.
  Fixture f;
  char out[160];
  for (auto _ : state) {
    benchmark::DoNotOptimize(bam_record_check(f.rec, nullptr));
    benchmark::DoNotOptimize(bam_end_position(f.rec, bam_cigar(f.rec)));
    benchmark::DoNotOptimize(bam_aux_to_string(bam_aux_find(f.rec, "RG")));
    bam_decode_seq(f.rec, out, true);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecodeRecord);

}  // namespace

BENCHMARK_MAIN();
