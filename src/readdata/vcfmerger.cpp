/*
 * Spreads incoming VCF lines over temporary part files by contig group, then sorts and joins them
 * into one output. add() fills parts of at most blockSize lines; merge() writes the header, closes
 * the part streams and runs mergeGroup() for each group, on the thread pool when there is one. A
 * group sorts its parts in memory, merges them into one file and waits for its turn, so that
 * groups reach the shared writer in contig order. nextGroup and failed carry those turns and
 * release waiting groups after an error. Lines must all be added before merge(), which the
 * destructor runs if it is still due.
 */
#include "readdata/vcfmerger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

#include "base/profile.h"
#include "base/runoutputs.h"
#include "driver/threadcoop.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfindexer.h"
#include "readdata/vcfwriter.h"

namespace {

constexpr size_t kArenaSize = 1 << 20;  // line text of a part sorted in memory, per arena

std::string errnoText() { return strerror(errno); }

// Drops the result of fclose(), so code that writes must release the pointer and check the close
// itself, as sortPart() does.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

// A getline buffer owned by a scope.
struct LineBuffer {
  char* data = nullptr;
  size_t cap = 0;
  // getline() allocates with malloc(), hence free() and not delete.
  ~LineBuffer() { free(data); }
};

}  // namespace

// The contig list is kept by pointer and read again in merge(), so it must outlive this object.
VcfMerger::VcfMerger(const std::vector<Contig>* contigList, const std::string& path,
                     int32_t lines, int32_t groupCount)
    : contigs(contigList), outputPath(path), blockSize(lines) {
  if (lines < 1) throw std::invalid_argument("VcfMerger: the block size must be at least 1");
  if (groupCount < 1) throw std::invalid_argument("VcfMerger: the group count must be at least 1");
  VcfHandle::buildContigMap(*contigs, &contigMap);
  // Consecutive contigs per group, the first N mod G groups taking one more, so that groups
  // in order are contigs in order.
  const size_t n = contigs->size(), g = static_cast<size_t>(groupCount);
  // Seven contigs in three groups give q = 2 and r = 1, so the groups take 3, 2 and 2 contigs.
  // With more groups than contigs the last groups stay empty.
  const size_t q = n / g, r = n % g;
  contigGroup.reserve(n);
  for (size_t group = 0; group < g; ++group) {
    size_t count = q + (group < r ? 1 : 0);
    for (size_t k = 0; k < count; ++k) contigGroup.push_back(static_cast<int32_t>(group));
  }
  groups.resize(g);
}

// May throw, since a merge that is still due runs here and its errors must reach the caller. The
// line buffer is freed on every path out.
VcfMerger::~VcfMerger() noexcept(false) {
  struct FreeLine {
    char* p;
    ~FreeLine() { free(p); }
  } freeLine{lineBuf};
  if (merged) return;
  if (std::uncaught_exceptions() > 0) {
    // The run is failing already: a merge would only delay the report of the first error.
    merged = true;
    discard();
    return;
  }
  merge();
}

// Streams are closed before their files are unlinked. Repeating it does no harm: closed streams
// are null, and unlink() failures are ignored.
void VcfMerger::discard() noexcept {
  try {
    closeStreams();
  } catch (const std::exception&) {
    // The files go away anyway; the error that is already in flight is the one to report.
  }
  for (size_t g = 0; g < groups.size(); ++g) removeGroupFiles(static_cast<int32_t>(g));
}

void VcfMerger::fillHeader(VCFHeader&) {}

// The name follows from the output path and the group number alone, so cleanup can rebuild it
// without a record of what was created.
std::string VcfMerger::groupFileName(int32_t group) const {
  return runoutputs::tempPath(outputPath, "_tmp_" + std::to_string(group));
}

// Header lines, lines without a tab and lines of contigs not in the list are dropped silently. The
// line buffer and the parts are used without a lock, so calls must not overlap.
void VcfMerger::add(FILE* in) {
  ssize_t n;
  while ((n = getline(&lineBuf, &lineCap, in)) > 0) {
    if (lineBuf[0] == '#') continue;
    const char* tab = static_cast<const char*>(memchr(lineBuf, '\t', n));
    if (!tab) continue;
    auto it = contigMap.find(std::string_view(lineBuf, tab - lineBuf));
    if (it == contigMap.end()) continue;
    const int32_t group = contigGroup[it->second];
    std::vector<PartFile>& parts = groups[group];
    if (parts.empty()) parts.emplace_back();
    // With a block size of 2, five lines of one group make parts of 2, 2 and 1 lines. The last
    // part stays open, so a later call goes on filling it.
    if (parts.back().lineCount >= blockSize) {
      PartFile& full = parts.back();
      FILE* f = full.stream;
      // Cleared before the close, so that closeStreams() does not close the stream again if this
      // throws.
      full.stream = nullptr;
      if (fclose(f) != 0) {
        throw std::runtime_error("VcfMerger: failed to write to file " + runoutputs::finalName(full.name) + ", " +
                                 errnoText());
      }
      parts.emplace_back();
    }
    PartFile& part = parts.back();
    if (!part.stream) {
      part.name = groupFileName(group) + "_" + std::to_string(parts.size() - 1);
      part.stream = fopen(part.name.c_str(), "w");
      if (!part.stream) {
        throw std::runtime_error("VcfMerger: Cannot open file " + runoutputs::finalName(part.name) + ", " +
                                 errnoText());
      }
    }
    // A failed write here would drop lines without a trace, so every write is checked. The
    // last line of a stream may lack its '\n'; it gets one, or the part's next line would
    // be glued to it.
    bool ok = fwrite(lineBuf, 1, n, part.stream) == static_cast<size_t>(n);
    if (ok && lineBuf[n - 1] != '\n') ok = fputc('\n', part.stream) != EOF;
    if (!ok) {
      throw std::runtime_error("VcfMerger: failed to write to file " + runoutputs::finalName(part.name) + ", " +
                               errnoText());
    }
    ++part.lineCount;
  }
  if (ferror(in)) throw std::runtime_error("VcfMerger: failed to read input, " + errnoText());
}

void VcfMerger::addFile(const char* path) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path, "r"));
  if (!f) {
    throw std::runtime_error("VcfMerger: Cannot open file " + runoutputs::finalName(path) + ", " + errnoText());
  }
  add(f.get());
}

// Replaces a part file by its sorted lines. The arenas go on return, so afterwards the caller may
// use the number of records but not their text.
void VcfMerger::sortPart(const std::string& name, std::vector<char*>* arenas,
                         std::vector<VcfHandle::Record>* records) {
  std::unique_ptr<FILE, FileCloser> in(fopen(name.c_str(), "r"));
  if (!in) {
    throw std::invalid_argument("VcfMerger: Cannot open file " + runoutputs::finalName(name) + ", " + errnoText());
  }
  // Arenas are released when the part is written, before the next part is read.
  struct Arenas {
    std::vector<char*>& list;
    ~Arenas() {
      for (char* a : list) delete[] a;
      list.clear();
    }
  } owned{*arenas};
  records->clear();
  size_t used = 0, cap = 0;
  LineBuffer buf;
  ssize_t n;
  while ((n = getline(&buf.data, &buf.cap, in.get())) > 0) {
    if (buf.data[0] == '#') continue;
    const bool addEol = buf.data[n - 1] != '\n';
    const size_t len = static_cast<size_t>(n) + addEol;
    // The extra byte is for the NUL. A line that does not fit starts a new arena, sized to the
    // line if that exceeds kArenaSize; earlier arenas stay, as records point into them.
    if (used + len + 1 > cap) {
      cap = std::max(kArenaSize, len + 1);
      arenas->push_back(new char[cap]);
      used = 0;
    }
    char* dst = arenas->back() + used;
    memcpy(dst, buf.data, n);
    if (addEol) dst[n] = '\n';
    dst[len] = '\0';
    VcfHandle::Record r;
    int k = VcfHandle::parseLine(contigMap, dst, static_cast<uint32_t>(len), &r);
    if (k < 0) {
      throw std::runtime_error("VcfMerger: " + runoutputs::finalName(name) + " is in incorrect format or corrupted");
    }
    // `used` has not moved yet, so the next line overwrites the skipped one.
    if (k == 0) continue;
    r.span = 1;
    records->push_back(r);
    used += len + 1;
  }
  if (ferror(in.get())) {
    throw std::runtime_error("VcfMerger: failed to read from file " + runoutputs::finalName(name) + ", " + errnoText());
  }
  in.reset();

  std::sort(records->begin(), records->end());

  // Written beside the part and renamed over it, so the part's name refers to either the old or
  // the complete sorted file. A copy left by a failure is removed by removeGroupFiles().
  const std::string copy = name + ".tmp";
  std::unique_ptr<FILE, FileCloser> out(fopen(copy.c_str(), "w"));
  if (!out) {
    throw std::invalid_argument("VcfMerger: Cannot open file " + runoutputs::finalName(copy) + ", " + errnoText());
  }
  for (const VcfHandle::Record& r : *records) {
    if (fwrite(r.line, 1, r.length, out.get()) != r.length) {
      throw std::invalid_argument("VcfMerger: failed to write to file " + runoutputs::finalName(copy) + ", " +
                                  errnoText());
    }
  }
  // Buffered data reach the disk only here, so a full disk often shows first at the close.
  if (fclose(out.release()) != 0) {
    throw std::invalid_argument("VcfMerger: failed to write to file " + runoutputs::finalName(copy) + ", " +
                                errnoText());
  }
  if (rename(copy.c_str(), name.c_str()) != 0) {
    throw std::runtime_error("VcfMerger: failed to rename file " + runoutputs::finalName(copy) + " to " +
                             runoutputs::finalName(name) + ", " + errnoText());
  }
}

// Called with the mutex held and in the group's turn, so one group at a time uses the writer. For
// a compressed output the group's file is first copied to a bgzip file, indexed in the same pass.
void VcfMerger::appendGroup(int32_t group, VCFWriter* writer) {
  const std::string file = groupFileName(group);
  if (IOHandle::namesCompressed(outputPath.c_str())) {
    const std::string gz = file + ".gz";
    indexVcfFile(file.c_str(), gz.c_str(), nullptr, infoEnd);
    writer->merge(gz.c_str());
  } else {
    writer->merge(file.c_str());
  }
}

// Unlinks every name the group may have used; those that do not exist just fail, which is ignored.
void VcfMerger::removeGroupFiles(int32_t group) {
  for (const PartFile& p : groups[group]) {
    if (p.name.empty()) continue;
    unlink(p.name.c_str());
    unlink((p.name + ".tmp").c_str());
  }
  const std::string file = groupFileName(group);
  for (const char* suffix : {"", ".idx", ".gz", ".gz.tbi"}) unlink((file + suffix).c_str());
}

// Takes the mutex itself, so it must not be called while holding it; mergeGroup() sets the flag
// directly where it has the lock.
void VcfMerger::abandon() {
  std::lock_guard<std::mutex> lock(mutex);
  failed = true;
  turn.notify_all();
}

// Takes ownership of `data`. A group without lines still waits and passes the turn on, or the
// groups after it would wait forever.
void VcfMerger::mergeGroup(Data* data) {
  std::unique_ptr<Data> owned(data);
  const int32_t group = data->group;
  std::exception_ptr error;
  bool hasLines = false;
  if (!failed) {
    try {
      std::vector<char*> arenas;
      std::vector<VcfHandle::Record> records;
      std::vector<std::string> names;
      size_t total = 0;
      for (const PartFile& p : groups[group]) {
        sortPart(p.name, &arenas, &records);
        total += records.size();
        names.push_back(p.name);
      }
      if (total > 0) {
        VcfFileMerger::merge(contigs, names, groupFileName(group), nullptr);
        hasLines = true;
      }
      // The group's merged file now holds these lines, so the parts can free their disk space
      // before the wait.
      for (const std::string& n : names) unlink(n.c_str());
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    // Later groups may be waiting for a turn that this group would pass on: release them.
    abandon();
    removeGroupFiles(group);
    std::rethrow_exception(error);
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Wakes on failure too; the group then appends nothing and only removes its files.
    turn.wait(lock, [&] { return nextGroup == group || failed; });
    if (!failed) {
      if (hasLines) {
        try {
          appendGroup(group, data->writer);
        } catch (...) {
          error = std::current_exception();
          failed = true;
        }
      }
      ++nextGroup;
    }
    turn.notify_all();
  }
  removeGroupFiles(group);
  if (error) std::rethrow_exception(error);
}

// Closes every stream even after a failure and reports the first error at the end. A second call
// finds only null streams.
void VcfMerger::closeStreams() {
  std::string firstError;
  for (std::vector<PartFile>& parts : groups) {
    for (PartFile& p : parts) {
      if (!p.stream) continue;
      FILE* f = p.stream;
      p.stream = nullptr;
      if (fclose(f) != 0 && firstError.empty()) {
        firstError = "VcfMerger: failed to write to file " + runoutputs::finalName(p.name) + ", " + errnoText();
      }
    }
  }
  if (!firstError.empty()) throw std::runtime_error(firstError);
}

void VcfMerger::merge() {
  if (merged) return;
  // Set before the work, so that the destructor does not try a failed merge again.
  merged = true;
  PROFILE_SCOPE("vcfmerge");
  try {
    VCFWriter writer("VcfMerger");
    writer.open(outputPath);

    VCFHeader header;
    fillHeader(header);
    for (const Contig& c : *contigs) {
      char length[16];
      snprintf(length, sizeof length, "%u", c.length);
      header.addEntry("contig", c.name, "length", length, "assembly", "unknown", nullptr);
    }
    writer.getIndex()->setContigs(*contigs);
    writer.writeHeader(header);
    // The groups read the parts back by name, so buffered lines must be on file before the first
    // job starts.
    closeStreams();

    nextGroup = 0;
    const int32_t groupCount = static_cast<int32_t>(groups.size());
    std::exception_ptr firstError;
    if (threadPool) {
      std::vector<std::future<void>> futures;
      futures.reserve(groups.size());  // push_back must not throw once a job is queued
      try {
        for (int32_t g = 0; g < groupCount; ++g) {
          std::unique_ptr<Data> d(new Data(g, &writer));
          Data* p = d.get();
          futures.push_back(threadPool->submit([this, p] { mergeGroup(p); }));
          // The job owns the data once it is queued. Until then `d` frees it if submit() throws.
          d.release();
        }
      } catch (...) {
        firstError = std::current_exception();
        abandon();
      }
      // Every job must be over before the writer and this merger go away, failed or not.
      for (std::future<void>& f : futures) threadPool->wait(f);
      for (std::future<void>& f : futures) {
        try {
          f.get();
        } catch (...) {
          if (!firstError) firstError = std::current_exception();
        }
      }
    } else {
      // Groups run in order here, so none waits for its turn. After a failure the loop goes on,
      // and the remaining groups just remove their files.
      for (int32_t g = 0; g < groupCount; ++g) {
        try {
          mergeGroup(new Data(g, &writer));
        } catch (...) {
          if (!firstError) firstError = std::current_exception();
        }
      }
    }
    // Rethrown before close(), so that a failed merge does not finish the output as if it were
    // complete.
    if (firstError) std::rethrow_exception(firstError);
    writer.close();
  } catch (...) {
    discard();
    throw;
  }
}
