#include "algo/metrics/refseq.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

int32_t parseInt(const std::string& s) { return static_cast<int32_t>(strtol(s.c_str(), nullptr, 10)); }

// Comma-separated integers; the empty piece after a trailing comma gives a 0, which the caller
// cuts off with the exon count.
std::vector<int32_t> parseIntList(const std::string& s) {
  std::vector<int32_t> out;
  size_t from = 0;
  while (true) {
    const size_t comma = s.find(',', from);
    out.push_back(parseInt(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

bool parseCdsStat(const std::string& s, RefSeq::CdsStat& out) {
  static const char* const kWords[] = {"none", "unk", "incmpl", "cmpl"};
  for (int i = 0; i < 4; ++i) {
    if (s == kWords[i]) {
      out = static_cast<RefSeq::CdsStat>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

bool RefSeq::load(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "r"));
  if (!f) {
    fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno));
    return false;
  }
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  bool ok = true;
  errno = 0;
  while (ok && (n = getline(&buf, &cap, f.get())) != -1) {
    std::string line(buf, static_cast<size_t>(n));
    if (!line.empty() && line[0] == '#') continue;
    std::string copy = line;
    while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r')) copy.pop_back();
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 16) {
      fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n", path.c_str());
      ok = false;
      break;
    }
    auto t = std::make_unique<Transcript>();
    t->contig = fields[2];
    t->txStart = parseInt(fields[4]);
    t->txEnd = parseInt(fields[5]);
    t->cdsStart = parseInt(fields[6]);
    t->cdsEnd = parseInt(fields[7]);
    t->exonCount = parseInt(fields[8]);
    t->exonStarts = parseIntList(fields[9]);
    t->exonEnds = parseIntList(fields[10]);
    if (!parseCdsStat(fields[13], t->cdsStartStat) || !parseCdsStat(fields[14], t->cdsEndStat)) {
      fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", copy.c_str(), path.c_str());
      ok = false;
      break;
    }
    t->exonFrames = parseIntList(fields[15]);
    // A negative count cannot size the exon lists: it fails like a count that the lists miss.
    const bool counted = t->exonCount >= 0 && [&] {
      const size_t count = static_cast<size_t>(t->exonCount);
      for (auto* list : {&t->exonStarts, &t->exonEnds, &t->exonFrames}) {
        if (list->size() > count) list->resize(count);
        if (list->size() != count) return false;
      }
      return true;
    }();
    if (!counted) {
      fprintf(stderr, "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
              copy.c_str(), path.c_str());
      ok = false;
      break;
    }
    const bool coding = (t->cdsStartStat == kIncmpl || t->cdsStartStat == kCmpl) &&
                        (t->cdsEndStat == kIncmpl || t->cdsEndStat == kCmpl) && t->cdsStart != t->cdsEnd;
    if (!coding) continue;
    Gene& g = byName_[fields[12]];
    if (g.index < 0) {
      g.index = static_cast<int32_t>(geneList_.size());
      g.name = fields[12];
      geneList_.push_back(&g);
    }
    t->gene = &g;
    g.transcripts.push_back(t.get());
    byContig_[t->contig].push_back(t.get());
    transcripts_.push_back(std::move(t));
  }
  const bool readFailed = ferror(f.get()) != 0;
  const int err = errno;
  free(buf);
  if (ok && readFailed) {
    // A read error is not the end of the table: the genes after it would be lost unseen.
    fprintf(stderr, "Failed to read RefSeq file %s, %s\n", path.c_str(), strerror(err ? err : EIO));
    return false;
  }
  return ok;
}

bool RefSeq::overlappingTranscripts(const std::string& contig, int32_t start, int32_t end,
                                    std::vector<const Transcript*>& out) const {
  out.clear();
  auto it = byContig_.find(contig);
  if (it == byContig_.end()) return false;
  for (const Transcript* t : it->second) {
    if (start >= t->txEnd || end <= t->txStart || t->exonCount < 1) continue;
    for (int32_t i = 0; i < t->exonCount; ++i) {
      if (start < t->exonEnds[static_cast<size_t>(i)] && end > t->exonStarts[static_cast<size_t>(i)]) {
        out.push_back(t);
        break;
      }
    }
  }
  return !out.empty();
}

bool RefSeq::overlappingGenes(const std::string& contig, int32_t start, int32_t end,
                              std::vector<const Gene*>& out) const {
  out.clear();
  std::vector<const Transcript*> ts;
  if (!overlappingTranscripts(contig, start, end, ts)) return false;
  for (const Transcript* t : ts) {
    bool seen = false;
    for (const Gene* g : out) seen = seen || g == t->gene;
    if (!seen) out.push_back(t->gene);
  }
  return !out.empty();
}
