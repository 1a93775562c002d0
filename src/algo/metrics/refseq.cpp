/*
 * Loads a tab-separated gene table and answers which transcripts or genes overlap an interval.
 * load() fills the tables that the queries read, and it only adds to them, so a second call
 * appends to the first. transcripts_ owns the transcripts and byName_ the genes; the other
 * containers and the returned lists hold plain pointers into them, valid while this object lives.
 * A failed load keeps the rows accepted before the bad line, so only a true result means that the
 * tables are complete.
 */
#include "algo/metrics/refseq.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/strictparse.h"
#include "base/runoutputs.h"
#include "base/sysutils.h"

namespace {

// One comma-separated list of `count` integers within [lo, hi]; a trailing comma (as the UCSC
// tables write) is allowed, any other empty or extra piece is not.
bool parseIntList(const std::string& s, size_t count, int32_t lo, int32_t hi, std::vector<int32_t>& out) {
  out.clear();
  size_t from = 0;
  // For "100,200," the second comma is at 7, so from becomes 8, the size of the string, and the
  // loop ends with two values and no empty last piece.
  while (from < s.size()) {
    size_t comma = s.find(',', from);
    if (comma == std::string::npos) comma = s.size();
    int32_t v;
    if (!strictparse::parse_field_integer<int32_t>(std::string_view(s).substr(from, comma - from), v, lo, hi)) return false;
    out.push_back(v);
    from = comma + 1;
  }
  return out.size() == count;
}

bool parseCdsStat(const std::string& s, RefSeq::CdsStat& out) {
  // The order must match the CdsStat values, since the index is cast to the enum: "cmpl" at 3 is
  // kCmpl.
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
  error_.clear();
  runoutputs::noteInput(path);
  InputFilePtr f = openInputFile(path);
  if (!f) {
    error_ = "Failed to open RefSeq file " + path + ", " + strerror(errno);
    fprintf(stderr, "%s\n", error_.c_str());
    return false;
  }
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  int64_t lineNumber = 0;
  errno = 0;
  auto fail = [&](const std::string& cause) {
    error_ = path + ":" + std::to_string(lineNumber) + ": " + cause;
    fprintf(stderr, "%s\n", error_.c_str());
    return false;
  };
  bool ok = true;
  // Bad lines leave the loop through ok and break rather than return, so that buf is freed below.
  while (ok && (n = getline(&buf, &cap, f.get())) != -1) {
    ++lineNumber;
    std::string line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Comment lines still count in lineNumber. A blank line is not skipped: it splits into one
    // field and fails the column check.
    if (!line.empty() && line[0] == '#') continue;
    if (line.find('\0') != std::string::npos) {
      ok = fail("NUL byte in the line");
      break;
    }
    std::vector<std::string> fields;
    // Empty fields are kept, so the fixed column numbers below stay right.
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 16) {
      ok = fail("expecting at least 16 columns, got " + std::to_string(fields.size()));
      break;
    }
    auto t = std::make_unique<Transcript>();
    t->contig = fields[2];
    // Positions are 0-based half-open, within a 32-bit signed coordinate.
    struct Column {
      const char* name;
      int32_t* value;
      int32_t lo;
    } columns[] = {{"txStart", &t->txStart, 0}, {"txEnd", &t->txEnd, 0},         {"cdsStart", &t->cdsStart, 0},
                   {"cdsEnd", &t->cdsEnd, 0},   {"exonCount", &t->exonCount, 1}};
    // The entries of columns follow the table's order, as entry k is read from field 4 + k.
    for (size_t k = 0; ok && k < 5; ++k) {
      if (!strictparse::parse_field_integer<int32_t>(fields[4 + k], *columns[k].value, columns[k].lo, INT32_MAX)) {
        ok = fail(std::string("invalid ") + columns[k].name + " '" + fields[4 + k] + "'");
      }
    }
    if (!ok) break;
    if (t->txEnd < t->txStart || t->cdsEnd < t->cdsStart) {
      ok = fail(t->txEnd < t->txStart ? "txEnd is before txStart" : "cdsEnd is before cdsStart");
      break;
    }
    if (t->contig.empty()) {
      ok = fail("empty chrom");
      break;
    }
    if (!parseCdsStat(fields[13], t->cdsStartStat) || !parseCdsStat(fields[14], t->cdsEndStat)) {
      ok = fail("unknown cds stat descr '" + fields[13] + "' or '" + fields[14] + "'");
      break;
    }
    const size_t count = static_cast<size_t>(t->exonCount);
    // Each list must hold exactly exonCount values, because the exon loops here and in
    // overlappingTranscripts index them without a further check.
    if (!parseIntList(fields[9], count, 0, INT32_MAX, t->exonStarts) ||
        !parseIntList(fields[10], count, 0, INT32_MAX, t->exonEnds) ||
        !parseIntList(fields[15], count, -1, 2, t->exonFrames)) {
      ok = fail("exon starts, ends or frames are not " + fields[8] + " numbers");
      break;
    }
    for (size_t i = 0; ok && i < count; ++i) {
      if (t->exonEnds[i] < t->exonStarts[i]) {
        ok = fail("exon " + std::to_string(i + 1) + " ends before it starts");
      }
    }
    if (!ok) break;
    // Tested only after the whole row was checked, so a malformed noncoding row still fails the
    // load. Equal cdsStart and cdsEnd mean an empty coding range, which is skipped whatever the
    // two states say.
    const bool coding = (t->cdsStartStat == kIncmpl || t->cdsStartStat == kCmpl) &&
                        (t->cdsEndStat == kIncmpl || t->cdsEndStat == kCmpl) && t->cdsStart != t->cdsEnd;
    if (!coding) continue;
    // A new name gets a Gene with index -1, which marks it as not yet listed. Map nodes do not
    // move when others are inserted, so the pointers to g stay valid.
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
  // Saved before free and the message building, which could change errno.
  const int err = errno;
  free(buf);
  if (ok && readFailed) {
    // A read error is not the end of the table: the genes after it would be lost unseen.
    error_ = "Failed to read RefSeq file " + path + ", " + strerror(err ? err : EIO);
    fprintf(stderr, "%s\n", error_.c_str());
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
    // Ends are exclusive: a transcript ending at 200 does not overlap an interval starting at 200.
    // The exon loop then drops intervals that lie in an intron: exons 100-150 and 300-400 do not
    // match 200-250.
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
    // Comparing pointers is enough, since byName_ holds one Gene per name.
    for (const Gene* g : out) seen = seen || g == t->gene;
    if (!seen) out.push_back(t->gene);
  }
  return !out.empty();
}
