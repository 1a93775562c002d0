// CRAM encoding throughput on one thread, in records per second: every record of
// tests/data/sample.bam (6,254 reads over three contigs, two read groups) put into a writing
// handle, encoded into containers and written to /dev/null, for CRAM 2.1 and 3.0 at the
// default compression level and at level 1. The records are read into memory once; the
// reference comes from tests/data/ref.fa through the shared reference cache.
// Beside it, the run-length gzip member of a 1 MB quality-like block (22 values, few runs:
// the largest block of a container) by the library's own run-length deflate and by zlib's
// run-length strategy, in bytes per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_samheader_io.h"
#include "readdata/cram/cramlib.h"
#include "readdata/cram/sam_header.h"
#include "readdata/cramrefcache.h"
#include "readdata/deflatecodec.h"
#include "readdata/fastareader.h"

namespace {

std::string dataDir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../tests/data";
}

struct Input {
  std::vector<BamRecord*> records;
  std::string headerText;
  std::unique_ptr<FastaReader> reference;

  Input() {
    reference.reset(new FastaReader(dataDir() + "/ref.fa"));
    std::unique_ptr<BAMHandle> in = BAMHandle::create((dataDir() + "/sample.bam").c_str(), nullptr, false);
    in->open("r");
    in->readHeader();
    headerText.assign(in->header->text, in->header->textLen);
    BamRecord* b = nullptr;
    while (in->readRecord(&b) > 0) {
      records.push_back(b);
      b = nullptr;
    }
    bam_record_free(b);
  }
};

Input& input() {
  static Input in;
  return in;
}

void BM_CramEncode(benchmark::State& state, const char* version, int level) {
  Input& in = input();
  for (auto _ : state) {
    cram_fd* fd = cram_open("/dev/null", "wb");
    cram_set_option(fd, CRAM_OPT_VERSION, version);
    cram_set_option(fd, CRAM_OPT_COMPRESSION_LEVEL, level);
    CramLib::setReferenceProvider(fd, CramRef::forReader(in.reference.get()));
    sam_header* sh = sam_header_parse(in.headerText.c_str(), static_cast<int>(in.headerText.size()));
    cram_set_header(fd, sh);
    cram_write_sam_header(fd, sh);
    for (BamRecord* b : in.records)
      if (cram_put_record(fd, b) != 0) state.SkipWithError("put failed");
    if (cram_close(fd) != 0) state.SkipWithError("close failed");
  }
  state.SetItemsProcessed(state.iterations() * int64_t(in.records.size()));
}

BENCHMARK_CAPTURE(BM_CramEncode, v21_level5, "2.1", 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CramEncode, v30_level5, "3.0", 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CramEncode, v30_level1, "3.0", 1)->Unit(benchmark::kMillisecond);

std::vector<unsigned char> qualityBlock() {
  std::mt19937 rng(7);
  std::vector<unsigned char> q(1 << 20);
  for (unsigned char& c : q) c = static_cast<unsigned char>('5' + rng() % 22);
  return q;
}

void BM_RunLengthDeflate(benchmark::State& state) {
  std::vector<unsigned char> q = qualityBlock();
  std::vector<unsigned char> out(q.size() * 2);
  RunLengthDeflate rle;
  for (auto _ : state) {
    size_t planned = rle.plan(q.data(), q.size());
    benchmark::DoNotOptimize(rle.write(out.data(), out.size(), 0) == planned);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(q.size()));
}

void BM_ZlibRunLength(benchmark::State& state) {
  std::vector<unsigned char> q = qualityBlock();
  std::vector<unsigned char> out(q.size() * 2);
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 31, 9, Z_RLE);
    z.next_in = q.data();
    z.avail_in = static_cast<uInt>(q.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    benchmark::DoNotOptimize(deflate(&z, Z_FINISH));
    deflateEnd(&z);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(q.size()));
}

BENCHMARK(BM_RunLengthDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibRunLength)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
