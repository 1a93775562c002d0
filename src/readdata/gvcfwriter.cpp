#include "readdata/gvcfwriter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runoutputs.h"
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
  writeGQBlock(b, boundaryLineDue ? -1 : 0);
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
      break;
    }
    if (x > pending.end && (!hasEnd || e > ps)) {
      pending.start = x;
      stopAt = lineStart;
      break;
    }
    if (callsAfterCutsKept && !hasEnd && pending.empty()) {
      // A call inside a record of the previous part that reaches past the cut (a deletion): one
      // run writes it too, after that record.
      pending.resetAt(x);
      keptCall = true;
      stopAt = lineStart;
      break;
    }
    ++dropped;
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
  uint32_t ps = 0;
  if (part && contig && contig->name == part->name) {
    ps = pending.start;
  } else {
    bool heldBack = !part && options.partial;
    if (!heldBack && contig) {
      // A contig section of a partial output that holds nothing but this one block: the block
      // may continue the previous partial output's last block, so it goes out as the section's
      // boundary line, which the merge of the partial outputs joins; a record could not be.
      writeGQBlock(pending, boundaryLineDue && !pending.empty() ? -1 : 0);
      boundaryLineDue = false;
    }
    if (contig) {
      if (contig->recordCount > 0 || options.partial) {
        std::string closed = contig->name;
        contig->finish();
        index->addContigIndex(contig.release());
        // After the finish, so that the line lies outside the contig's indexed range.
        if (heldBack) writeBlockLine(pending, closed);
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
      writeGQBlock(pending, -1);
      boundaryLineDue = false;
    }
    appendPart(*part, source);
  }
  std::swap(pending, last);
}

void GVCFWriter::merge(const char* file) {
  requireOutput("file appended");
  std::unique_ptr<GenomeIndex> loaded(GenomeIndex::create(file, options));
  if (!loaded->load(file)) fail(std::string(": failed to load index for file ") + file);
  // A partial file may hold nothing but reference blocks in its "#FGQB" lines and no record
  // at all; it still takes part, or its blocks would be lost.
  if (index->recordCount == 0) {
    ownIndex.reset(loaded->clone());
    index = ownIndex.get();
  }
  std::unique_ptr<IOHandle> in(output->open(file, "r"));
  if (!in) fail(std::string(": failed to open file ") + file + ", " + strerror(errno));

  // Header lines up to the first data line or "#FGQB" line; copied only into an empty output.
  const bool copyHeader = output->tell() == 0;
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
      if (copyHeader && !partOnly && output->write(buf, n) != n) {
        fail(": failed to write to file " + runoutputs::finalName(path) + ", " + output->errorString());
      }
      if (buf[n - 1] == '\n') break;
      n = in->read_until(buf, sizeof buf - 1, '\n');
      if (n < 0) fail(std::string(": failed to read from temp file, ") + in->errorString());
      if (n == 0) break;
    }
  }
  in->seek(q, SEEK_SET);

  auto invalid = [&]() { fail(std::string(": invalid FGQB line format in file ") + file); };
  // The boundary line read ahead and not yet given to its contig, and where the input stands
  // after it.
  GQBlock held;
  char heldName[1024];
  if (!readFgqbLine(held, in.get(), heldName, sizeof heldName)) invalid();
  int64_t heldEnd = in->tell();
  auto readAhead = [&](int64_t at) {
    if (in->seek(at, SEEK_SET) < 0 || !readFgqbLine(held, in.get(), heldName, sizeof heldName)) invalid();
    heldEnd = in->tell();
  };

  struct Borrowed : Result {
    ~Borrowed() override { contig = nullptr; }
  } carrier;
  for (const Contig& c : loaded->contigs) {
    auto it = loaded->contigIndexes.find(c.name);
    std::unique_ptr<GenomeIndex::ContigIndex> standIn;
    GenomeIndex::ContigIndex* ci = it == loaded->contigIndexes.end() ? nullptr : it->second.get();
    if (!ci) {
      // A contig without records may have no index of its own; its boundary line still holds
      // its reference block.
      if (!heldName[0] || strcmp(heldName, c.name) != 0) continue;
      standIn.reset(loaded->newContigIndex(c.name));
      standIn->start(q);
      ci = standIn.get();
    }
    carrier.contig = ci;
    if (heldName[0] && ci->name != heldName) {
      if (ci->recordCount != 0) fail(std::string(": contig ") + ci->name + " without its boundary line in file " + file);
      continue;
    }
    const bool tookLine = heldName[0] != 0;
    if (tookLine) {
      std::swap(carrier.first, held);
      heldName[0] = 0;
    } else {
      carrier.first.resetAt(0);
    }
    if (ci->lastOffset < ci->startOffset || ci->lastOffset <= q) {
      // No byte of the section to copy: its boundary line is its only block, and the section
      // must hold no record.
      if (ci->recordCount != 0) fail(std::string(": contig ") + ci->name + " lies out of order in file " + file);
      // The block is the section's last; the empty first block stands where it begins, so that
      // the section can continue the previous file's last block of the same contig. The next
      // boundary line follows this one.
      std::swap(carrier.last, carrier.first);
      carrier.first.resetAt(carrier.last.start);
      if (tookLine) readAhead(heldEnd);
    } else {
      if (in->seek(ci->lastOffset, SEEK_SET) < 0) invalid();
      char lineName[1024];
      if (!readFgqbLine(carrier.last, in.get(), lineName, sizeof lineName)) invalid();
      q = ci->lastOffset;
      if (lineName[0] && ci->name != lineName) {
        std::swap(held, carrier.last);
        memcpy(heldName, lineName, sizeof heldName);
        heldEnd = in->tell();
        carrier.last.resetAt(UINT32_MAX);
      } else if (!lineName[0]) {
        carrier.last.resetAt(UINT32_MAX);
      }
    }
    merge(&carrier, in.get());
  }
}
