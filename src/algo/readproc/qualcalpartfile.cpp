/*
 * Saves a recalibration count table as a binary part file, reads such files back and sums them.
 * The writer goes front to back through arguments, dimensions, read groups and an optional sealed
 * tail, and the reader walks the same order, so the two have to change together. On the way back,
 * readQualCalPartFile checks a file against a table of the expected shape, addQualCalPart folds it
 * into a running sum, and moveQualCalPartInto hands that sum to a QualCalCounts. Cells are matched
 * by position alone, which is why reading and adding parts compare arguments and dimensions first.
 * Refused parts return false with a message, while failed writes throw.
 */
#include "algo/readproc/qualcalpartfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/readproc/qualcalcounts.h"
#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/partseal.h"

namespace {

// The tail that holds the part's record, and the one that older builds wrote.
constexpr char kRecordMagic[4] = {'P', 'R', 'E', 'C'};
constexpr char kOldCoverageMagic[4] = {'S', 'H', 'R', 'D'};
// The first bytes of a complete table, given by mistake among parts.
constexpr char kTableMagic[] = "#:KORVALIN_QCAL_TABLE";

// Callers name T outright, so that the width in the file is fixed by the call and not by the type
// of the argument: a flag given as `x ? 1 : 0` would otherwise take four bytes instead of one.
template <typename T>
void put(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The 4-byte length goes first, so "abc" takes 7 bytes and an empty string 4.
void putString(std::string* out, const std::string& s) {
  put<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

// Reads a part file front to back, never past the bytes the file holds, so that no length
// taken from it can ask for more memory than the file could fill.
class PartReader {
 public:
  // `size` must count the bytes from the current position of `f` to its end. The file stays the
  // caller's to close.
  PartReader(FILE* f, uint64_t size) : f_(f), left_(size) {}

  // Every getter ends up here, which keeps left_ and the digest in step with the file. Both change
  // only after a full read.
  bool bytes(void* to, uint64_t n) {
    if (n > left_) return false;
    if (n && std::fread(to, 1, n, f_) != n) return false;
    left_ -= n;
    digest_.add(to, n);
    return true;
  }
  // The width read is that of the field behind `v`, so a field must keep the size that the writer
  // names for it; widening one would shift everything read after it.
  template <typename T>
  bool get(T* v) {
    return bytes(v, sizeof *v);
  }
  bool flag(bool* v) {
    uint8_t b;
    if (!get(&b)) return false;
    // The writer stores a flag as 0 or 1. Another value cannot come from a file that merely ended
    // early, so it is marked apart from that case.
    if (b > 1) {
      corrupt_ = true;
      return false;
    }
    *v = b != 0;
    return true;
  }
  // The length is held against left_ after its own 4 bytes are taken off: with 14 bytes left, a
  // length of 10 fits, and 11 fails with `s` untouched.
  bool string(std::string* s) {
    uint32_t n;
    if (!get(&n) || n > left_) return false;
    s->resize(n);
    return bytes(s->data(), n);
  }
  // Passes `n` bytes by, unread.
  bool skip(uint64_t n) {
    // The bound is tested first because seeking beyond the end of a file can succeed. Skipped
    // bytes do not enter the digest, so a walk that uses skip cannot check a seal.
    if (n > left_ || fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
    left_ -= n;
    return true;
  }
  uint64_t left() const { return left_; }
  // Every byte read so far.
  const partseal::Digest& digest() const { return digest_; }
  // A value no part file holds was met (rather than the end of the file).
  bool corrupt() const { return corrupt_; }

 private:
  FILE* f_;
  uint64_t left_;
  bool corrupt_ = false;
  partseal::Digest digest_;
};

// Order and widths mirror qualCalWriteArgs. On false, `a` may be partly filled.
bool readArgs(PartReader& in, QualCalArgs* a) {
  uint32_t covariates;
  if (!in.get(&a->maxQuality) || !in.string(&a->binary_tag_name) || !in.get(&covariates)) return false;
  // Each entry takes at least its 4-byte length.
  if (covariates > in.left() / 4) return false;
  a->covariate.assign(covariates, std::string());
  for (std::string& c : a->covariate) {
    if (!in.string(&c)) return false;
  }
  // The && chain fixes the order of the reads and stops at the first that fails.
  return in.string(&a->default_platform) && in.get(&a->deletions_default_quality) &&
         in.string(&a->force_platform) && in.get(&a->indels_context_size) &&
         in.get(&a->insertions_default_quality) && in.get(&a->low_quality_tail) &&
         in.get(&a->maximum_cycle_value) && in.get(&a->mismatches_context_size) &&
         in.get(&a->mismatches_default_quality) && in.flag(&a->no_standard_covs) &&
         in.get(&a->quantizing_levels) && in.get(&a->prior) && in.flag(&a->run_without_dbsnp) &&
         in.get(&a->min_qual) && in.get(&a->keepQuantization) && in.get(&a->contextClipQuality);
}

bool readDims(PartReader& in, QualCalPartDims* d) {
  return in.get(&d->qualitySlots) && in.get(&d->blockCells[0]) && in.get(&d->blockCells[1]) &&
         in.get(&d->blockCells[2]) && in.get(&d->quantizerFloor) && in.get(&d->contextCellsM) &&
         in.get(&d->contextCellsID) && in.get(&d->lowestCycle) && in.get(&d->highestCycle);
}

// Sums observations and errors alone; the rest of each cell in `into` stays as it was. Both arrays
// must hold at least `n` cells.
void addCells(QualCalCell* into, const QualCalCell* from, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    into[i].observations += from[i].observations;
    into[i].errors += from[i].errors;
  }
}

// A part ends with its record: one that ends inside its counts was cut, its record with it.
bool truncated(const std::string& path) {
  std::fprintf(stderr, "Error: part file %s is cut short: it ends inside its counts and has no part record\n", path.c_str());
  return false;
}

// Returns false in every case, so that a caller can print and fail in one statement; `what`
// continues the sentence after the path.
bool foreign(const std::string& path, const char* what) {
  std::fprintf(stderr, "Error: part file %s %s\n", path.c_str(), what);
  return false;
}

}  // namespace

QualCalPartDims QualCalPartDims::of(const QualCalCounts& counts) {
  QualCalPartDims d;
  d.qualitySlots = QualCalCounts::kQualitySlots;
  for (int e = 0; e < kQualCalEvents; ++e) {
    // A block's size is the distance from its total cell to the next event's, or to the end of the
    // read group for the last: totals at 0, 100 and 150 in a group of 200 cells give 100, 50 and
    // 50.
    const size_t next = e + 1 < kQualCalEvents ? counts.totalCell(e + 1)
                                                 : static_cast<size_t>(counts.cellsPerReadGroup());
    d.blockCells[e] = static_cast<int32_t>(next - counts.totalCell(e));
  }
  d.quantizerFloor = QualCalCounts::kQuantizerFloor;
  d.contextCellsM = (counts.contextKeys(kQualCalM) + 1) * d.qualitySlots;
  d.contextCellsID = (counts.contextKeys(kQualCalI) + 1) * d.qualitySlots;
  d.lowestCycle = counts.lowestCycle();
  d.highestCycle = counts.highestCycle();
  return d;
}

// A new field has to be added here as well as in `of`, readDims and the writer's list, or parts
// that differ in it would pass as alike.
bool QualCalPartDims::operator==(const QualCalPartDims& o) const {
  return qualitySlots == o.qualitySlots && blockCells[0] == o.blockCells[0] &&
         blockCells[1] == o.blockCells[1] && blockCells[2] == o.blockCells[2] &&
         quantizerFloor == o.quantizerFloor && contextCellsM == o.contextCellsM &&
         contextCellsID == o.contextCellsID && lowestCycle == o.lowestCycle &&
         highestCycle == o.highestCycle;
}

// These bytes are both the file's argument block and what qualCalSameArgs compares, so a field
// left out here would neither reach a part file nor cause one to be refused.
void qualCalWriteArgs(const QualCalArgs& a, std::string* out) {
  put<int32_t>(out, a.maxQuality);
  putString(out, a.binary_tag_name);
  put<uint32_t>(out, static_cast<uint32_t>(a.covariate.size()));
  for (const std::string& c : a.covariate) putString(out, c);
  putString(out, a.default_platform);
  put<int8_t>(out, a.deletions_default_quality);
  putString(out, a.force_platform);
  put<int32_t>(out, a.indels_context_size);
  put<int8_t>(out, a.insertions_default_quality);
  put<int8_t>(out, a.low_quality_tail);
  put<int32_t>(out, a.maximum_cycle_value);
  put<int32_t>(out, a.mismatches_context_size);
  put<int8_t>(out, a.mismatches_default_quality);
  put<uint8_t>(out, a.no_standard_covs ? 1 : 0);
  put<int32_t>(out, a.quantizing_levels);
  put<double>(out, a.prior);
  put<uint8_t>(out, a.run_without_dbsnp ? 1 : 0);
  put<int32_t>(out, a.min_qual);
  put<int32_t>(out, a.keepQuantization);
  put<uint8_t>(out, a.contextClipQuality);
}

// The length prefixes keep neighbouring texts apart: covariates "ab", "c" and "a", "bc" give
// different bytes. The prior is compared by its bits, so 0.0 and -0.0 count as different.
bool qualCalSameArgs(const QualCalArgs& a, const QualCalArgs& b) {
  // The binary forms hold every field exactly, prior included.
  std::string x, y;
  qualCalWriteArgs(a, &x);
  qualCalWriteArgs(b, &y);
  return x == y;
}

// `body` digests the bytes in the order they are written, so the seal needs no second pass over
// the file. A failed write only clears `ok`, which skips the remaining writes but still lets the
// file be closed before the exception.
void writeQualCalPartFile(const QualCalCounts& counts, const std::string& path,
                          const partrecord::Record* record) {
  OutputFilePtr f(openOutputFile(path, "wb"));
  if (!f) throw std::invalid_argument("Error: failed to open table file " + runoutputs::finalName(path));
  std::string head;
  qualCalWriteArgs(counts.args(), &head);
  const QualCalPartDims d = QualCalPartDims::of(counts);
  for (int32_t v : {d.qualitySlots, d.blockCells[0], d.blockCells[1], d.blockCells[2],
                    d.quantizerFloor, d.contextCellsM, d.contextCellsID, d.lowestCycle,
                    d.highestCycle}) {
    put<int32_t>(&head, v);
  }
  const int slots = counts.slotCount();
  put<uint32_t>(&head, static_cast<uint32_t>(slots));
  bool ok = std::fwrite(head.data(), 1, head.size(), f.get()) == head.size();
  partseal::Digest body;
  body.add(head.data(), head.size());
  const size_t n = static_cast<size_t>(counts.cellsPerReadGroup());
  for (int g = 0; ok && g < slots; ++g) {
    const QualCalCell* cells = counts.cells(g);
    std::string record;
    // A slot without cells is a bare zero count with no name after it. It still has to be written,
    // because a read group's index is its position in the file.
    put<uint32_t>(&record, cells ? static_cast<uint32_t>(n) : 0);
    if (cells) {
      const size_t named = counts.names().size();
      // Slots may outnumber the names; those beyond the last name are written with an empty one.
      putString(&record, static_cast<size_t>(g) < named ? counts.names()[static_cast<size_t>(g)]
                                                        : std::string());
    }
    // Cells go out as raw memory, which makes the size and field order of QualCalCell part of the
    // file layout.
    ok = std::fwrite(record.data(), 1, record.size(), f.get()) == record.size() &&
         (!cells || std::fwrite(cells, sizeof(QualCalCell), n, f.get()) == n);
    body.add(record.data(), record.size());
    if (cells) body.add(cells, sizeof(QualCalCell) * n);
  }
  if (ok && record) {
    // The record ends the file, sealing every byte of it. Its length, which sealing does not
    // change, comes before it.
    std::string tail(kRecordMagic, sizeof kRecordMagic);
    // The length is itself among the sealed bytes, so it must be known before the seal exists.
    // This copy with a placeholder body is formatted only to be measured.
    partrecord::Record unsealed = *record;
    unsealed.body = partseal::kBodyPlaceholder;
    put<uint32_t>(&tail, static_cast<uint32_t>(partrecord::line(partrecord::Carrier::kTable, unsealed).size()));
    // Magic and length enter the digest before trailerLine uses it, while the line itself stays
    // out. The reader copies its own digest at the same point; moving either would make good files
    // fail the check.
    body.add(tail.data(), tail.size());
    tail += partrecord::trailerLine(*record, body, "");
    ok = std::fwrite(tail.data(), 1, tail.size(), f.get()) == tail.size();
  }
  // Closing may overwrite errno, so the cause of a failed write is kept first.
  const int writeErrno = errno;
  // release() takes the file from the smart pointer, which would otherwise close it a second time.
  const bool closed = closeChecked(f.release());
  if (!ok || !closed) {
    throw std::runtime_error("Error: failed to write table file " + runoutputs::finalName(path) + ", " +
                             std::strerror(ok ? errno : writeErrno));
  }
}

// `like` supplies arguments and shape only; its counts are not read. True means that the layout
// fits, not that the seal matches: that verdict is left in out->sealProblem for the caller.
bool readQualCalPartFile(const std::string& path, const QualCalCounts& like, QualCalPart* out) {
  InputFilePtr f = openInputFile(path, "rb");
  struct stat st;
  if (!f || fstat(fileno(f.get()), &st) != 0) {
    std::fprintf(stderr, "Error: failed to open part file %s, %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  // The size from fstat bounds all later reads, and only a regular file gives one that can be
  // relied on for this; a pipe does not.
  if (!S_ISREG(st.st_mode)) return foreign(path, "is not a regular file");
  // A complete table is text; read as a part it would only seem cut short.
  char start[sizeof kTableMagic - 1];
  if (std::fread(start, 1, sizeof start, f.get()) == sizeof start && std::memcmp(start, kTableMagic, sizeof start) == 0) {
    return foreign(path, "is a complete recalibration table, not a part of a --shard run; join the parts of one split only");
  }
  // The probe above took the first bytes, and PartReader is given the full size, so it has to
  // start at byte 0.
  std::rewind(f.get());
  PartReader in(f.get(), static_cast<uint64_t>(st.st_size));
  uint32_t groups;
  if (!readArgs(in, &out->args) || !readDims(in, &out->dims) || !in.get(&groups)) {
    // A length larger than the rest of the file also counts as cut short; only an impossible flag
    // value leads to the other message.
    return in.corrupt() ? foreign(path, "is not a recalibration part file") : truncated(path);
  }
  // Cells are added by position, so a file of another shape would land in the wrong cells.
  if (!qualCalSameArgs(out->args, like.args())) {
    return foreign(path, "was written with other recalibration arguments");
  }
  if (!(out->dims == QualCalPartDims::of(like))) {
    return foreign(path, "holds a table of another shape");
  }
  const uint32_t perGroup = static_cast<uint32_t>(like.cellsPerReadGroup());
  out->cellsPerReadGroup = static_cast<int32_t>(perGroup);
  // Each read group takes at least its 4-byte cell count.
  if (groups > in.left() / 4) return truncated(path);
  out->names.assign(groups, std::string());
  // Emptied first, because resize alone would keep arrays that `out` already held.
  out->cells.clear();
  out->cells.resize(groups);
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t count;
    if (!in.get(&count)) return truncated(path);
    // The index is still used up, so later read groups keep their positions.
    if (count == 0) continue;
    if (count != perGroup) return foreign(path, "holds a read group of another size");
    if (!in.string(&out->names[g])) return truncated(path);
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(QualCalCell);
    if (bytes > in.left()) return truncated(path);
    out->cells[g].reset(new QualCalCell[count]());
    if (!in.bytes(out->cells[g].get(), bytes)) return truncated(path);
  }
  // Stands unless a record is read below. A file that ends right after its last read group is
  // accepted, with this text left for the caller to judge.
  out->sealProblem = "has no part record";
  // A longer file is not one part file; two joined ones would otherwise pass as the first.
  if (in.left() != 0) {
    char magic[sizeof kRecordMagic];
    if (!in.bytes(magic, sizeof magic)) return foreign(path, "has data after its last read group");
    if (std::memcmp(magic, kOldCoverageMagic, sizeof magic) == 0) {
      return foreign(path, ("was " + partrecord::oldLineCause(partrecord::Carrier::kTable, "#SHARD ")).c_str());
    }
    std::string text, cause;
    uint32_t length = 0;
    if (std::memcmp(magic, kRecordMagic, sizeof magic) != 0 || !in.get(&length)) {
      return foreign(path, "has data after its last read group");
    }
    // The seal covers every byte before the record line as well.
    const partseal::Digest before = in.digest();
    if (length > in.left()) return foreign(path, "is cut short: it ends inside its part record");
    text.resize(length);
    // This read adds the line to the reader's digest, which is why `before` is a copy taken ahead
    // of it.
    if (!in.bytes(text.data(), length)) return foreign(path, "has data after its last read group");
    if (partrecord::isOldLine(partrecord::Carrier::kTable, text)) {
      return foreign(path, ("was " + partrecord::oldLineCause(partrecord::Carrier::kTable, text)).c_str());
    }
    if (!partrecord::parseLine(partrecord::Carrier::kTable, text, &out->record, &cause)) {
      return foreign(path, ("has a malformed part record: " + cause).c_str());
    }
    out->hasRecord = true;
    // A mismatch is noted and not refused here; the function goes on and can still return true.
    out->sealProblem = partseal::checkTrailer(before, text);
    // The seal does not reach bytes behind the record, so they need a test of their own.
    if (in.left() != 0) return foreign(path, "has data after its part record");
  }
  return true;
}

// There is no table to compare with, so arguments and dimensions are read but not judged. Any file
// that does not lead to a known tail gives an empty string without a message, and so does a part
// written without a record.
std::string qualCalPartAsWholeCause(const std::string& path) {
  InputFilePtr f = openInputFile(path, "rb");
  struct stat st;
  if (!f || fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  char start[sizeof kTableMagic - 1];
  if (std::fread(start, 1, sizeof start, f.get()) == sizeof start && std::memcmp(start, kTableMagic, sizeof start) == 0) {
    return std::string();
  }
  std::rewind(f.get());
  // The part's layout walked to its tail, whatever table shape it holds.
  PartReader in(f.get(), static_cast<uint64_t>(st.st_size));
  QualCalArgs args;
  QualCalPartDims dims;
  uint32_t groups = 0;
  if (!readArgs(in, &args) || !readDims(in, &dims) || !in.get(&groups) || groups > in.left() / 4) return std::string();
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t count = 0;
    std::string name;
    if (!in.get(&count)) return std::string();
    // The product is formed in 64 bits, so a count of 2^30 with 32-byte cells asks for 2^35 bytes
    // and fails in skip, unless the file is that long, instead of wrapping to a small number.
    if (count != 0 && (!in.string(&name) || !in.skip(static_cast<uint64_t>(count) * sizeof(QualCalCell)))) {
      return std::string();
    }
  }
  char magic[sizeof kRecordMagic];
  uint32_t length = 0;
  if (!in.bytes(magic, sizeof magic)) return std::string();
  // An older build's tail names its regions without a record line: its cause is an old record's.
  if (std::memcmp(magic, kOldCoverageMagic, sizeof magic) == 0) {
    return partrecord::partAsWholeCause(partrecord::Carrier::kTable, "#SHARD ");
  }
  // The record must fill the rest of the file exactly, which also bounds the string allocated for
  // it.
  if (std::memcmp(magic, kRecordMagic, sizeof magic) != 0 || !in.get(&length) || length != in.left()) return std::string();
  std::string text(length, '\0');
  if (!in.bytes(text.data(), length)) return std::string();
  return partrecord::partAsWholeCause(partrecord::Carrier::kTable, text);
}

// Arrays are moved out of `part`, so it is used up. Record and sealProblem are not merged: `sum`
// keeps those of the first part, and a caller has to look at each part's own before passing it in.
bool addQualCalPart(QualCalPart* sum, QualCalPart&& part, const std::string& path) {
  // A part with no read groups still sets cellsPerReadGroup, so it counts as a start and binds the
  // parts after it to its arguments and shape.
  if (sum->cellsPerReadGroup == 0 && sum->cells.empty()) {
    *sum = std::move(part);
  } else {
    if (part.cellsPerReadGroup != sum->cellsPerReadGroup || !(part.dims == sum->dims) ||
        !qualCalSameArgs(part.args, sum->args)) {
      return foreign(path, "holds a table of another shape than the part files before it");
    }
    // New slots start null and unnamed; the loop below fills those for which the part has cells.
    if (part.cells.size() > sum->cells.size()) {
      sum->cells.resize(part.cells.size());
      sum->names.resize(part.cells.size());
    }
    for (size_t g = 0; g < part.cells.size(); ++g) {
      if (!part.cells[g]) continue;
      std::string& name = sum->names[g];
      // Every part run numbers the read groups of the same inputs alike; another name at an
      // index means the part comes from other inputs.
      if (sum->cells[g] && name != part.names[g]) {
        std::fprintf(stderr,
                     "Error: part file %s names read group %zu \"%s\", the part files before it "
                     "\"%s\"\n",
                     path.c_str(), g, part.names[g].c_str(), name.c_str());
        return false;
      }
      if (sum->cells[g]) {
        addCells(sum->cells[g].get(), part.cells[g].get(),
                 static_cast<size_t>(sum->cellsPerReadGroup));
      } else {
        // The first part with cells at an index sets the name that later parts are held to.
        name = part.names[g];
        sum->cells[g] = std::move(part.cells[g]);
      }
    }
  }
  // One name at two indexes is the same sign, and the table would add them into one row set.
  for (size_t g = 0; g < sum->names.size(); ++g) {
    if (!sum->cells[g]) continue;
    for (size_t h = g + 1; h < sum->names.size(); ++h) {
      if (sum->cells[h] && sum->names[h] == sum->names[g]) {
        std::fprintf(stderr, "Error: part file %s names read group \"%s\" at two indexes\n",
                     path.c_str(), sum->names[g].c_str());
        return false;
      }
    }
  }
  return true;
}

// The target index is the one addReadGroup returns, not `g`: with cells only at 0 and 2, two read
// groups are added. `sum` must have the cell count of `counts`, which sets how many cells are
// added.
void moveQualCalPartInto(QualCalPart&& sum, QualCalCounts* counts) {
  const size_t n = static_cast<size_t>(counts->cellsPerReadGroup());
  for (size_t g = 0; g < sum.cells.size(); ++g) {
    if (!sum.cells[g]) continue;
    const int index = counts->addReadGroup(sum.names[g]);
    addCells(counts->allocateCells(index), sum.cells[g].get(), n);
    // Frees each array once it is added, so that the two tables are not both held in full until
    // the end.
    sum.cells[g].reset();
  }
}

// Walks the slots that both tables have, so `into` needs at least as many as `from`: with 3
// against 5, only indexes 0 to 2 are added.
void addQualCalCounts(QualCalCounts* into, const QualCalCounts& from) {
  const int slots = std::min(into->slotCount(), from.slotCount());
  const size_t n = static_cast<size_t>(into->cellsPerReadGroup());
  for (int g = 0; g < slots; ++g) {
    const QualCalCell* cells = from.cells(g);
    if (cells) addCells(into->allocateCells(g), cells, n);
  }
}
