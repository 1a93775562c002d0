// Reading the lines of a VCF through an IOHandle and feeding them to a genome index the way the
// VCF writers do, shared by the index tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"

namespace vcflines {

// One whole line, its '\n' included; false at the end of the data.
inline bool readLine(IOHandle* in, std::string* line) {
  line->clear();
  char buf[1024];
  for (;;) {
    ssize_t n = in->read_until(buf, 1023, '\n');
    if (n <= 0) return !line->empty();
    line->append(buf, n);
    if (buf[n - 1] == '\n') return true;
  }
}

// Feeds every record to the index after reading it, with the offset where it ends, as the VCF
// writers do while writing. `parse` turns a data line into a record with chrom, beg and end.
template <typename Parse>
void indexByReading(const std::string& path, GenomeIndex* index, Parse parse) {
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  ASSERT_TRUE(in);
  std::unique_ptr<GenomeIndex::ContigIndex> ci;
  std::string line;
  int64_t lineStart = in->tell();
  while (readLine(in.get(), &line)) {
    int64_t lineEnd = in->tell();
    if (line[0] != '#') {
      const auto r = parse(line);
      if (!ci || ci->name != r.chrom) {
        if (ci) {
          ci->finish();
          index->addContigIndex(ci.release());
        }
        ci.reset(index->newContigIndex(r.chrom.c_str()));
        ci->start(lineStart);
      }
      ci->add(r.beg, r.end, lineEnd);
    }
    lineStart = lineEnd;
  }
  if (ci) {
    ci->finish();
    index->addContigIndex(ci.release());
  }
}

}  // namespace vcflines
