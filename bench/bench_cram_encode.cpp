// CRAM encoding throughput on one thread, in records per second: every record of
// tests/data/sample.bam (6,254 reads over three contigs, two read groups) put into a writing
// handle, encoded into containers and written to /dev/null, for CRAM 2.1 and 3.0 at the
// default compression level and at level 1. The records are read into memory once; the
// reference comes from tests/data/ref.fa through the shared reference cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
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

}  // namespace

BENCHMARK_MAIN();
