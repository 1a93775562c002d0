#include "readdata/genomeindex.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "readdata/iohandle.h"
#include "readdata/linearindex.h"
#include "readdata/tabix.h"

GenomeIndex::GenomeIndex(const IndexOptions& options)
    : type(options.type), partial(options.partial), gvcf(options.gvcf) {}

GenomeIndex::~GenomeIndex() {}

GenomeIndex* GenomeIndex::create(const char* path, const IndexOptions& options) {
  // An index file already beside the data decides before the name does.
  std::string p(path);
  if (access((p + ".idx").c_str(), F_OK) == 0) return new LinearIndex(options);
  if (access((p + ".tbi").c_str(), F_OK) == 0) return new Tabix(options);
  if (IOHandle::namesCompressed(path)) return new Tabix(options);
  return new LinearIndex(options);
}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
  contigs = list;
  for (Contig& c : contigs) {
    auto it = contigIndexes.emplace(std::string(c.name), nullptr).first;
    c.name = it->first.c_str();
  }
}

void GenomeIndex::addContigIndex(ContigIndex* index) {
  std::unique_ptr<ContigIndex> owned(index);
  auto pib = contigIndexes.emplace(owned->name, nullptr);
  if (!pib.second && pib.first->second) {
    // A contig whose records come in two separate runs of the file ends here.
    throw std::runtime_error("GenomeIndex: contig " + owned->name +
                             " is indexed twice; its records are not contiguous");
  }
  if (pib.second) contigs.push_back(Contig{pib.first->first.c_str(), 0, 0});
  if (owned->recordCount > 0) recordCount += static_cast<uint32_t>(owned->recordCount);
  pib.first->second = std::move(owned);
}

bool GenomeIndex::registerLoaded(std::unique_ptr<ContigIndex> index) {
  auto pib = contigIndexes.emplace(index->name, nullptr);
  if (!pib.second && pib.first->second) return false;
  if (pib.second) contigs.push_back(Contig{pib.first->first.c_str(), 0, 0});
  pib.first->second = std::move(index);
  return true;
}

bool GenomeIndex::refuse(const std::string& text) {
  if (keepRefusal) {
    refusal = text;
  } else {
    fprintf(stderr, "%s\n", text.c_str());
  }
  return false;
}

OffsetRelocator::OffsetRelocator(const BlockMap& m, int64_t s)
    : map(m), shift(s), lo(1), hi(0), delta(0) {}

int64_t OffsetRelocator::operator()(int64_t x) {
  if (map.empty()) return x + shift;
  if (x >= lo && x < hi) return x + delta;
  auto it = map.upper_bound(x);
  hi = it == map.end() ? std::numeric_limits<int64_t>::max() : it->first;
  // A position before the first copied run cannot come from a part that copyRange appended;
  // it follows the first run rather than landing nowhere.
  if (it != map.begin()) --it;
  lo = it == map.begin() ? std::numeric_limits<int64_t>::min() : it->first;
  delta = it->second - it->first;
  return x + delta;
}
