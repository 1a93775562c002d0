// VcfMerger: an external sort of VCF-form data lines that arrive in no order into one indexed
// file in record order (contig list order, position, line text). Lines are spread by contig
// group into part files of bounded size while they arrive; the merge sorts every part in
// memory, merges each group's parts into a group file (on a thread pool when one is set) and
// appends the group files to the output strictly in group order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/contig.h"
#include "readdata/vcffilemerger.h"

class thread_coop;
class VCFHeader;
class VCFWriter;

class VcfMerger {
 public:
  struct PartFile {
    FILE* stream = nullptr;  // open while the part takes lines
    std::string name;
    int32_t lineCount = 0;
  };

  // The work order of one group's job; the job deletes it.
  class Data {
   public:
    Data(int32_t g, VCFWriter* w) : group(g), writer(w) {}
    virtual ~Data() {}
    int32_t group;
    VCFWriter* writer;  // not owned; used only in the group's turn
  };

  // Cuts the contig list (not owned; it must outlive the merger) into `groupCount` groups of
  // consecutive contigs. Throws std::invalid_argument for a block size or group count below 1.
  VcfMerger(const std::vector<Contig>* contigs, const std::string& outputPath, int32_t blockSize,
            int32_t groupCount);
  // Runs the merge unless merge() has run. An error of that merge leaves the destructor as
  // its exception, unless an exception is already in flight: then nothing is merged and the
  // temporary files are removed. Owners should call merge() before deleting the merger: a
  // smart pointer's deleter may not throw, and an error escaping one ends the process.
  virtual ~VcfMerger() noexcept(false);
  VcfMerger(const VcfMerger&) = delete;
  VcfMerger& operator=(const VcfMerger&) = delete;

  // Adds header lines before the contig lines; the base adds none.
  virtual void fillHeader(VCFHeader& header);
  // Spreads the data lines of `in` into the groups' part files; reads to its end and leaves it
  // open. Lines starting with '#', without a tab or of an unknown contig are skipped.
  virtual void add(FILE* in);
  virtual void addFile(const char* path);
  // Writes the output and its index and removes every temporary file, also when it fails.
  // Runs once; later calls do nothing. Throws the first error of any group.
  virtual void merge();

  // Group jobs then run on `pool`; without one they run on the calling thread.
  void setThreadPool(thread_coop* pool) { threadPool = pool; }
  // For records whose INFO holds free text that may look like an END key (the read names of
  // duplicate-marking score records): the output's index then gives every record the extent
  // of its REF alone.
  void ignoreInfoEnd() { infoEnd = false; }
  // The job of one group: sorts its parts, merges them into the group file and appends that
  // to the output in the group's turn. Takes ownership of `data`.
  void mergeGroup(Data* data);

 private:
  // Sorts one part file in place; returns its line count.
  void sortPart(const std::string& name, std::vector<char*>* arenas,
                std::vector<VcfHandle::Record>* records);
  void appendGroup(int32_t group, VCFWriter* writer);
  void removeGroupFiles(int32_t group);
  // Closes the part streams and removes every temporary file, reporting nothing.
  void discard() noexcept;
  void closeStreams();
  // Marks the merge as failed and wakes every job that waits for its turn.
  void abandon();
  std::string groupFileName(int32_t group) const;

  const std::vector<Contig>* contigs;
  std::string outputPath;
  std::vector<std::vector<PartFile>> groups;
  std::vector<int32_t> contigGroup;
  VcfHandle::ContigMap contigMap;
  int32_t blockSize;
  int32_t nextGroup = 0;
  std::mutex mutex;
  std::condition_variable turn;
  thread_coop* threadPool = nullptr;

  std::atomic<bool> failed{false};  // set under `mutex`; jobs then skip their work
  bool merged = false;
  bool infoEnd = true;
  char* lineBuf = nullptr;  // getline buffer of add(), reused across lines
  size_t lineCap = 0;
};
