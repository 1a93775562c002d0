#include "readdata/gvcfwriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/fastareader.h"
#include "readdata/iohandle.h"
#include "readdata/partrecord.h"
#include "readdata/vcfrecord.h"

namespace {

// Reference records are printed for one sample whose name appears nowhere in the output.
const std::vector<std::string>& blockSamples() {
  static const std::vector<std::string> samples{"samples"};
  return samples;
}

// The line of a part's record (also as older builds wrote it): it describes the part, not the join.
bool isShardLine(const char* line, ssize_t n) {
  const std::string_view text(line, static_cast<size_t>(n));
  return partrecord::isLine(partrecord::Carrier::kVcf, text) || partrecord::isOldLine(partrecord::Carrier::kVcf, text);
}

}  // namespace

GVCFWriter::GVCFWriter(const std::string& n) : VCFWriter(n) {}

GVCFWriter::GVCFWriter(const std::string& n, const IndexOptions& o) : VCFWriter(n, o) {}

GVCFWriter::~GVCFWriter() = default;

void GVCFWriter::setReference(std::unique_ptr<FastaReader> r) { reference = std::move(r); }

VCFWriter* GVCFWriter::clone() {
  GVCFWriter* c = new GVCFWriter(name, options);
  initClone(c);
  return c;
}

void GVCFWriter::failCondition(const char* what) const {
  fail(": inconsistent gVCF reference blocks (" + std::string(what) + ") while writing " + runoutputs::finalName(path));
}

void GVCFWriter::fetchBases(const std::string& contigName, uint32_t start, uint32_t end, char* bases) {
  if (!reference) {
    throw std::logic_error(name + ": a reference block without its bases reached " + runoutputs::finalName(path) +
                           ", which has no reference to fetch them");
  }
  if (reference->fetch(contigName.c_str(), start, end, bases) != static_cast<int>(end - start)) {
    fail(": failed to read the reference bases at " + contigName + ":" + std::to_string(start + 1) + " from " +
         reference->getPath() + " for " + runoutputs::finalName(path));
  }
}

void GVCFWriter::writeBlockLine(const GQBlock& b, const std::string& contigName) {
  const GQBlockBaseFetcher fetch = [&](uint32_t start, uint32_t end, char* bases) {
    fetchBases(contigName, start, end, bases);
  };
  if (!writeFgqbLine(b, output.get(), contigName.c_str(), &fetch)) {
    fail(": failed to write to file " + runoutputs::finalName(path) + ", " + output->errorString());
  }
}

void GVCFWriter::writeGQBlock(GQBlock& b, int mode) {
  if (!contig) fail(": reference block written without an open contig in " + runoutputs::finalName(path));
  if (mode != 0) {
    writeBlockLine(b, contig->name);
    if (mode < 0) contig->start(output->tell());
  } else if (!b.empty()) {
    if (!b.firstBaseKept()) {
      // A join cut the block's kept first base off.
      char base;
      fetchBases(contig->name, b.start, b.start + 1, &base);
      b.keepFirstBase(base);
    }
    VariantContext record(b, contig->name.c_str(), "samples");
    record.write(output.get(), blockSamples());
    if (output->error()) fail(": failed to write to file " + runoutputs::finalName(path) + ", " + output->errorString());
    contig->add(record.pos, record.end, output->tell());
  }
  b.reset();
}

// A joined block goes out as an "#FGQB" line when it opens a contig section of a partial
// output, else as a reference record.
void GVCFWriter::writeJoined(GQBlock& b) {
  if (b.empty()) return;
  writeGQBlock(b, boundaryLineDue ? boundaryMode() : 0);
  boundaryLineDue = false;
}

void GVCFWriter::writeDueBoundaryLine() {
  if (!boundaryLineDue) return;
  GQBlock empty;
  empty.resetAt(pending.start);
  writeGQBlock(empty, boundaryMode());
  boundaryLineDue = false;
}

bool GVCFWriter::scanLeadingRecords(GenomeIndex::ContigIndex* part, IOHandle* source, GQBlock& first,
                                    uint32_t ps) {
  if (part->recordCount <= 0) {
    // No record to examine (an index without chunks has no offsets to go to).
    first.resetAt(first.end);
    return false;
  }
  if (source->seek(part->startOffset, SEEK_SET) < 0) {
    fail(std::string(": failed to read from temp file, ") + source->errorString());
  }
  char buf[1024];
  uint32_t dropped = 0;
  bool keptCall = false;
  bool ownRecordFound = false;  // the scan stopped at a record the previous part did not write
  int64_t stopAt = part->startOffset;
  for (;;) {
    int64_t lineStart = source->tell();
    stopAt = lineStart;
    ssize_t n = source->read_until(buf, sizeof buf - 1, '\n');
    if (n < 0) fail(std::string(": failed to read from temp file, ") + source->errorString());
    if (n == 0) break;
    if (buf[n - 1] != '\n') {
      // Only the leading fields matter; the rest of a long line is passed over.
      char rest[1024];
      ssize_t m;
      do {
        m = source->read_until(rest, sizeof rest - 1, '\n');
        if (m < 0) fail(std::string(": failed to read from temp file, ") + source->errorString());
      } while (m > 0 && rest[m - 1] != '\n');
    }
    stopAt = source->tell();
    buf[n] = 0;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
    std::vector<char*> fields;
    char* p = buf;
    while (fields.size() < 8) {
      fields.push_back(p);
      char* tab = strchr(p, '\t');
      if (!tab) break;
      *tab = 0;
      p = tab + 1;
    }
    if (fields.size() < 4) continue;
    if (part->name != fields[0]) {
      stopAt = lineStart;
      break;
    }
    uint32_t x = static_cast<uint32_t>(strtoul(fields[1], nullptr, 10) - 1);
    bool hasEnd = false;
    uint32_t e = x + static_cast<uint32_t>(strlen(fields[3]));
    if (fields.size() == 8) {
      const char* info = fields[7];
      for (const char* q = info; (q = strstr(q, "END=")) != nullptr; q += 4) {
        if (q == info || q[-1] == ';') {
          e = static_cast<uint32_t>(strtoul(q + 4, nullptr, 10));
          hasEnd = true;
          break;
        }
      }
    }
    first.end = x;
    if (x >= ps) {
      if (x < pending.end) {
        pending.end = x;
        pending.truncate(x - ps);
      }
      stopAt = lineStart;
      ownRecordFound = true;
      break;
    }
    if (x > pending.end && (!hasEnd || e > ps)) {
      pending.start = x;
      stopAt = lineStart;
      ownRecordFound = true;
      break;
    }
    if (callsAfterCutsKept && !hasEnd && pending.empty()) {
      // A call inside a record of the previous part that reaches past the cut (a deletion): one
      // run writes it too, after that record.
      pending.resetAt(x);
      keptCall = true;
      stopAt = lineStart;
      ownRecordFound = true;
      break;
    }
    ++dropped;
  }
  if (!ownRecordFound) {
    // Every record of the part on this contig was one the previous part had written already
    // (an active region that reaches across the cut, and nothing of the part's own after it):
    // what is new of the part begins where the pending block ends, not at its last repeat.
    first.end = std::max(first.end, std::max(pending.start, pending.end));
  }
  if (source->seek(stopAt, SEEK_SET) < 0) {
    fail(std::string(": failed to read from temp file, ") + source->errorString());
  }
  part->removeLeading(dropped, stopAt);
  first.resetAt(first.end);
  return keptCall;
}

void GVCFWriter::merge(VCFWriter::Result* r, IOHandle* source) {
  requireOutput("part appended");
  Result* R = dynamic_cast<Result*>(r);
  GenomeIndex::ContigIndex* part = R ? R->contig : nullptr;
  const bool edge = edgeDue && options.partial;
  edgeDue = false;
  uint32_t ps = 0;
  if (part && contig && contig->name == part->name) {
    ps = pending.start;
    if (edge) {
      // Another part of the split comes between: the last block goes out as it stands, and the
      // part after the edge starts as a section does, its first block on the line after.
      writeDueBoundaryLine();
      writeGQBlock(pending, 1);
      pending.resetAt(0);
      boundaryLineDue = true;
      boundaryRestarts = false;
      ps = 0;
    }
  } else {
    if (!options.partial && contig) writeGQBlock(pending, 0);
    if (contig) {
      if (contig->recordCount > 0 || options.partial) {
        std::string closed = contig->name;
        // A partial output opens and closes every contig section with a boundary line: the part
        // may end before the contig does, and its last block continue in another part.
        if (options.partial) writeDueBoundaryLine();
        contig->finish();
        index->addContigIndex(contig.release());
        // After the finish, so that the line lies outside the contig's indexed range.
        if (options.partial) writeBlockLine(pending, closed);
      }
      contig.reset();
    }
    if (!part) {
      pending.resetAt(0);
      return;
    }
    contig.reset(index->newContigIndex(part->name.c_str()));
    contig->start(output->tell());
    pending.resetAt(0);
    boundaryLineDue = options.partial;
    boundaryRestarts = true;
    ps = 0;
  }

  GQBlock& first = R->first;
  GQBlock& last = R->last;
  if (ps >= last.start) {
    // The pending block already reaches as far as the part's last block: nothing of it is new,
    // but for calls that keepCallsAfterCuts keeps.
    const bool kept = callsAfterCutsKept && pending.empty() && first.end < ps &&
                      scanLeadingRecords(part, source, first, ps);
    if (!kept) {
      part->recordCount = 0;
      if (last.end < ps) last.resetAt(ps);
      first.resetAt(ps);
    }
  } else if (first.end <= ps) {
    scanLeadingRecords(part, source, first, ps);
  }
  if (pending.end < pending.start) pending.end = pending.start;
  if (pending.start > first.end) failCondition("pending block starts after the part's first block");
  if (!mergeGQBlock(pending, first) || !mergeGQBlock(first, last)) failCondition("blocks cannot be joined");

  writeJoined(pending);
  std::swap(pending, first);
  writeJoined(pending);
  if (part->recordCount > 0) {
    if (boundaryLineDue) {
      writeGQBlock(pending, boundaryMode());
      boundaryLineDue = false;
    }
    appendPart(*part, source);
  }
  std::swap(pending, last);
}

// One contig section of a partial file, or the piece of one between two edges of its split:
// its first and last blocks and the index of its records, made from the lines themselves.
struct GVCFWriter::Piece {
  size_t file = 0;
  size_t contig = 0;  // place in the contig list of the output's index
  std::string contigName;
  uint32_t key = 0;   // where it lies on its contig: the start of its region
  GQBlock first, last;
  std::unique_ptr<GenomeIndex::ContigIndex> records;
};

void GVCFWriter::readPieces(size_t fileNo, const char* file, IOHandle* in, std::map<std::string, size_t>& places,
                            std::vector<Piece>* out) {
  auto invalid = [&]() { fail(std::string(": invalid FGQB line format in file ") + file); };
  auto malformed = [&](const std::string& why) {
    fail(std::string(": part ") + file + " " + why + "; it is not a partial output as the split wrote it");
  };
  std::unique_ptr<Piece> open;  // the piece whose closing line has not come yet
  auto push = [&]() {
    out->push_back(std::move(*open));
    open.reset();
  };
  std::string line;
  std::vector<std::string_view> fields;
  char buf[4096];
  for (;;) {
    const int64_t at = in->tell();
    line.clear();
    ssize_t n;
    do {
      n = in->read_until(buf, sizeof buf, '\n');
      if (n < 0) fail(std::string(": failed to read from file ") + file + ", " + in->errorString());
      line.append(buf, static_cast<size_t>(n));
    } while (n > 0 && line.back() != '\n');
    if (line.empty()) break;
    if (line.back() != '\n') malformed("ends inside a line");
    if (line.compare(0, 6, "#FGQB\t") == 0) {
      GQBlock b;
      char name[1024];
      if (in->seek(at, SEEK_SET) < 0 || !readFgqbLine(b, in, name, sizeof name) || !name[0]) invalid();
      if (open && open->contigName == name) {
        // The section's, or the piece's, closing line.
        open->last = std::move(b);
        push();
        continue;
      }
      if (open) {
        // A part that closes a section by the next one's opening line: its last block went out
        // as a record, and a section of nothing but one block holds it as its last.
        if (open->records->recordCount == 0 && !open->first.empty()) {
          std::swap(open->first, open->last);
          open->first.resetAt(open->last.start);
        } else {
          open->last.resetAt(UINT32_MAX);
        }
        push();
      }
      auto place = places.find(name);
      if (place == places.end()) {
        if (!contigOrderGiven) malformed(std::string("has a boundary line of ") + name + ", a contig it does not list");
        place = places.emplace(name, places.size()).first;
      }
      open.reset(new Piece);
      open->file = fileNo;
      open->contig = place->second;
      open->contigName = name;
      open->first = std::move(b);
      open->records.reset(index->newContigIndex(name));
      continue;
    }
    const size_t tab = line.find('\t');
    if (line[0] == '#' || tab == std::string::npos) {
      malformed("holds the line \"" + line.substr(0, std::min<size_t>(line.size() - 1, 60)) + "\" among its records");
    }
    if (!open || line.compare(0, tab, open->contigName) != 0) {
      malformed("holds a record of " + line.substr(0, tab) + " outside a section of that contig");
    }
    // POS, REF and INFO's END give the record's span, as the writer indexed it.
    fields.clear();
    std::string_view rest(line.data(), line.size() - 1);
    while (fields.size() < 8) {
      const size_t t = rest.find('\t');
      fields.push_back(rest.substr(0, t));
      if (t == std::string_view::npos) break;
      rest.remove_prefix(t + 1);
    }
    uint32_t pos = 0;
    if (fields.size() < 8 || !strictparse::parse_integer<uint32_t>(fields[1], pos) || pos == 0) {
      malformed("holds a malformed record at " + open->contigName + ":" + std::string(fields.size() > 1 ? fields[1] : ""));
    }
    uint32_t end = pos - 1 + static_cast<uint32_t>(fields[3].size());
    const std::string_view info = fields[7];
    for (size_t q = 0; (q = info.find("END=", q)) != std::string_view::npos; q += 4) {
      if (q != 0 && info[q - 1] != ';') continue;
      const size_t stop = info.find(';', q);
      uint32_t e = 0;
      if (strictparse::parse_integer<uint32_t>(info.substr(q + 4, stop == std::string_view::npos ? stop : stop - q - 4), e)) {
        end = e;
      }
      break;
    }
    if (open->records->recordCount == 0) open->records->start(at);
    open->records->add(pos - 1, end, in->tell());
  }
  if (open) malformed("ends before the closing boundary line of its section of " + open->contigName + ": it is cut short");
}

void GVCFWriter::merge(const char* file) { join({file}, {}, {}); }

void GVCFWriter::join(const std::vector<std::string>& paths, const std::vector<std::string>& contigOrder,
                      const std::vector<std::vector<std::pair<std::string, uint32_t>>>& regionStarts) {
  requireOutput("file appended");
  std::map<std::string, size_t> places;
  for (const std::string& c : contigOrder) places.emplace(c, places.size());
  contigOrderGiven = !contigOrder.empty();
  // A join may take more parts than the process may hold open files, so one part is open at a
  // time: each is read once to find its pieces, then again, piece by piece, as the output takes
  // them. A part opened again must still be the file whose pieces were found.
  std::vector<struct stat> found(paths.size());
  std::vector<bool> opened(paths.size(), false);
  std::unique_ptr<IOHandle> in;
  size_t inFile = paths.size();
  auto openPart = [&](size_t i) {
    if (inFile == i) return in.get();
    if (in) {
      const int closed = in->close();
      if (closed != 0) fail(": failed to read from file " + paths[inFile] + ", " + in->errorString());
      in.reset();
    }
    inFile = i;
    const char* file = paths[i].c_str();
    in.reset(output->open(file, "r"));
    struct stat st;
    if (!in || stat(file, &st) != 0) fail(std::string(": failed to open file ") + file + ", " + fileErrorText(errno));
    struct stat& first = found[i];
    if (!opened[i]) {
      opened[i] = true;
      first = st;
    } else if (st.st_dev != first.st_dev || st.st_ino != first.st_ino || st.st_size != first.st_size ||
               st.st_mtim.tv_sec != first.st_mtim.tv_sec || st.st_mtim.tv_nsec != first.st_mtim.tv_nsec) {
      fail(std::string(": part ") + file + " changed while it was being joined; join the parts again once nothing "
           "writes them");
    }
    return in.get();
  };
  std::vector<Piece> pieces;
  // The part whose regions begin first in genome order is read first: the output's index takes
  // its kind, settings and contig list, whatever place that part was given in.
  size_t firstFile = 0;
  std::pair<size_t, uint32_t> firstStart{SIZE_MAX, UINT32_MAX};
  for (size_t i = 0; i < regionStarts.size() && i < paths.size(); ++i) {
    for (const auto& [name, start] : regionStarts[i]) {
      auto place = places.find(name);
      if (place == places.end()) continue;
      const std::pair<size_t, uint32_t> at{place->second, start};
      if (at < firstStart) {
        firstStart = at;
        firstFile = i;
      }
    }
  }
  for (size_t n = 0; n < paths.size(); ++n) {
    const size_t i = n == 0 ? firstFile : n <= firstFile ? n - 1 : n;
    const char* file = paths[i].c_str();
    std::unique_ptr<GenomeIndex> loaded(GenomeIndex::create(file, options));
    errno = 0;
    if (!loaded->load(file)) {
      // The loader has said why on standard error; a run out of descriptors is said here too,
      // or the part would look unindexed or damaged.
      const int err = errno;
      fail(std::string(": failed to load index for file ") + file +
           (err == EMFILE || err == ENFILE ? ", " + fileErrorText(err) : std::string()));
    }
    // A partial file may hold nothing but reference blocks in its "#FGQB" lines and no record
    // at all; it still takes part, or its blocks would be lost. The output's index takes the
    // parts' contig list.
    if (index->recordCount == 0 && n == 0) {
      ownIndex.reset(loaded->clone());
      index = ownIndex.get();
    }
    IOHandle* part = openPart(i);
    skipHeader(part, nullptr);
    const size_t before = pieces.size();
    readPieces(i, file, part, places, &pieces);
    // A section that is one piece keeps the index the part was written with when it spans the
    // same bytes as the lines do: the joined index is then built as it always was.
    for (size_t k = before; k < pieces.size(); ++k) {
      Piece& piece = pieces[k];
      const bool alone = (k == before || pieces[k - 1].contig != piece.contig) &&
                         (k + 1 == pieces.size() || pieces[k + 1].contig != piece.contig);
      auto own = loaded->contigIndexes.find(piece.contigName);
      if (!alone || own == loaded->contigIndexes.end() || !own->second) continue;
      const GenomeIndex::ContigIndex& written = *own->second;
      const GenomeIndex::ContigIndex& read = *piece.records;
      if (read.recordCount > 0 && written.recordCount > 0 && written.startOffset == read.startOffset &&
          written.lastOffset == read.lastOffset) {
        piece.records = std::move(own->second);
      }
    }
    if (regionStarts.empty()) continue;
    // The pieces of a part on a contig lie where its regions there do, in their order.
    const std::vector<std::pair<std::string, uint32_t>>& starts = regionStarts[i];
    for (size_t k = before; k < pieces.size();) {
      size_t to = k;
      while (to < pieces.size() && pieces[to].contig == pieces[k].contig) ++to;
      std::vector<uint32_t> own;
      for (const auto& r : starts) {
        if (r.first == pieces[k].contigName) own.push_back(r.second);
      }
      if (own.size() != to - k && to - k != 1) {
        fail(": part " + paths[i] + " has " + std::to_string(to - k) + " sections of " + pieces[k].contigName +
             " where its regions there are " + std::to_string(own.size()) +
             "; it is not a partial output as the split wrote it");
      }
      for (size_t j = k; j < to; ++j) pieces[j].key = own.empty() ? 0 : own[j - k];
      k = to;
    }
  }
  // Genome order whatever the order of the files; pieces of one file keep theirs. Files that
  // say nothing of their regions are appended as given.
  if (!regionStarts.empty()) {
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
      return a.contig != b.contig ? a.contig < b.contig : a.key < b.key;
    });
  }
  // The header of the part that comes first in genome order; copied only into an empty output.
  if (output->tell() == 0 && !paths.empty()) {
    const size_t file = pieces.empty() ? 0 : pieces.front().file;
    IOHandle* part = openPart(file);
    if (part->seek(0, SEEK_SET) < 0) fail(": failed to read from file " + paths[file] + ", " + part->errorString());
    skipHeader(part, output.get());
  }
  struct Borrowed : Result {
    ~Borrowed() override { contig = nullptr; }
  } carrier;
  for (Piece& p : pieces) {
    carrier.contig = p.records.get();
    std::swap(carrier.first, p.first);
    std::swap(carrier.last, p.last);
    merge(&carrier, openPart(p.file));
  }
  if (in && in->close() != 0) fail(": failed to read from file " + paths[inFile] + ", " + in->errorString());
}

int64_t GVCFWriter::skipHeader(IOHandle* in, IOHandle* copy) {
  // Header lines up to the first data line or "#FGQB" line.
  char buf[1024];
  int64_t q = 0;
  for (;;) {
    q = in->tell();
    ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
    if (n < 0) fail(std::string(": failed to read from temp file, ") + in->errorString());
    if (n == 0 || buf[0] != '#' || (n > 5 && memcmp(buf, "#FGQB\t", 6) == 0)) break;
    // The record lines belong to the part alone: the joined output is one whole run.
    const bool partOnly = isShardLine(buf, n);
    for (;;) {
      if (copy && !partOnly && copy->write(buf, n) != n) {
        fail(": failed to write to file " + runoutputs::finalName(path) + ", " + copy->errorString());
      }
      if (buf[n - 1] == '\n') break;
      n = in->read_until(buf, sizeof buf - 1, '\n');
      if (n < 0) fail(std::string(": failed to read from temp file, ") + in->errorString());
      if (n == 0) break;
    }
  }
  if (in->seek(q, SEEK_SET) < 0) fail(std::string(": failed to read from temp file, ") + in->errorString());
  return q;
}
