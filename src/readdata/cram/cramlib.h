// The facade through which the rest of the program uses the CRAM library. Callers pass 0-based
// positions and half-open ranges; the library works with 1-based positions and inclusive ends,
// and the facade converts. Every function is stateless and adds no message of its own: failures
// are the library's values (null or -1) handed on unchanged.
#pragma once

#include <string>

#include <cstdint>
#include <cstdio>

#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_iter.h"
#include "readdata/cram/cram_samheader_io.h"
#include "readdata/cram/sam_header.h"

class CramRef;
struct BamHeader;
struct BamRecord;
struct cram_container;

struct CramLib {
  // Open, probe and close.
  // True when the file opens, its 26-byte file definition can be read and it begins with
  // "CRAM"; false otherwise, also for a missing file.
  static bool isCram(const char* path);
  // A reader has read and verified the file definition and SAM header when this returns.
  static cram_fd* open(const char* path, const char* mode);
  // A second reader of the same open file (its own positional stream); null on failure.
  static cram_fd* clone(cram_fd* fd, const char* path);
  static int close(cram_fd* fd);
  // Closes without completing a writer's file (no pending container, no end-of-file
  // container); for outputs that failed and must not pass for complete.
  static int abandon(cram_fd* fd);
  // A reader's file ends with its end-of-file container: 1 yes, 0 no (cut short), -1 cannot be
  // told (versions before 2.1, streams), -2 read failure (error() holds errno).
  static int checkEnd(cram_fd* fd);
  // Non-zero after reading met corrupt or truncated data.
  static int error(cram_fd* fd);
  // Byte offset of the handle's stream.
  static int64_t tell(cram_fd* fd);
  // The file's CRAM version, major << 8 | minor.
  static int version(cram_fd* fd);
  // Why a slice could not be decoded, when the library could name it; "" otherwise.
  static const char* cause(cram_fd* fd);

  // Options and attachments.
  // -1 for a name outside the option table; otherwise cram_set_voption's result. "version"
  // and "prefix" take a const char*, "range" a cram_range*, the others an int.
  static int setOption(cram_fd* fd, const char* name, ...);
  // 0-based half-open [start, end) of reference tid; tid -1 means no range.
  static void setRange(cram_fd* fd, int tid, int start, int end);
  static cram_refs* setReferenceProvider(cram_fd* fd, CramRef* provider);
  // Installs a loaded .crai index (not owned) for the seeks of setRange.
  static void setIndex(cram_fd* fd, cram_index* entries, int count);

  // SAM header.
  static sam_header* readSamHeader(cram_fd* fd);
  static sam_header* samHeader(cram_fd* fd);
  static int setHeader(cram_fd* fd, sam_header* h);
  static int writeSamHeader(cram_fd* fd, sam_header* h);
  static sam_header* bamHeaderToSam(const BamHeader* h);
  static BamHeader* samHeaderToBam(sam_header* h);
  static void freeSamHeader(sam_header* h);

  // Reading and positioning.
  // 0 or more for a record; -1 at the end or on failure (error() tells them apart).
  static int getBamRecord(cram_fd* fd, BamRecord** b);
  // 1 when the slice in memory covers (tid, pos 0-based) and was restarted; else 0.
  static int reuseCurrentSlice(cram_fd* fd, int tid, int pos);
  // With byLandmark set, `slice` is a byte offset inside the container, else a slice number.
  static int seekToSlice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark);
  static int seekToIndexEntry(cram_fd* fd, cram_index* entry, int byLandmark);
  // The last reference a reading wants (-2: every one): a slice of one later reference ends it
  // undecoded, the reader left before it.
  static void setLastRefWanted(cram_fd* fd, int32_t ref) { fd->last_ref_wanted = ref; }
  // Whether the last reading ended so, and where: the place of the slice's first record, its
  // reference and its 1-based start.
  static bool stoppedAt(const cram_fd* fd, int64_t* place, int32_t* ref, int32_t* start) {
    if (fd->stopped_ref < 0) return false;
    *place = fd->stopped_place;
    *ref = fd->stopped_ref;
    *start = fd->stopped_start;
    return true;
  }
  // Where the records begin: the byte offset just past the header as it was read; -1 for a
  // stream that cannot tell.
  static int64_t dataStart(cram_fd* fd);
  // Places of records in the file (cram_last_place, cram_next_place, cram_first_place): numbers
  // that grow along the file, a container's byte offset above a record's number within it.
  static constexpr int kPlaceShift = kCramPlaceShift;
  // The records of a slice unless reads_per_slice says otherwise.
  static constexpr int kReadsPerSlice = kCramReadsPerSlice;
  static int64_t lastPlace(cram_fd* fd, int64_t* end) { return cram_last_place(fd, end); }
  static int64_t nextPlace(cram_fd* fd) { return cram_next_place(fd); }
  static int firstPlace(cram_fd* fd, int64_t* place, int32_t* tid, int32_t* pos) {
    return cram_first_place(fd, place, tid, pos);
  }

  // Containers.
  // Finished slices: for a container read from a file all of them, for one being written those
  // counted by finishSlice (the encoder counts the others as it closes them).
  static int containerSliceCount(cram_container* c);
  // Values of slice `i`, the start 0-based; -1 when `i` is past the container's slices.
  static int sliceInfo(cram_fd* fd, cram_container* c, int i, int32_t* refId, int32_t* start,
                       int32_t* span, int32_t* sliceOffset, int32_t* sliceSize);
  // Reference runs of a written multi-reference slice `i` (reference id -2): their number, 0
  // for any other slice. Run `k`'s values, the start 0-based, through sliceRun.
  static int sliceRunCount(cram_container* c, int i);
  static void sliceRun(cram_container* c, int i, int k, int32_t* refId, int32_t* start,
                       int32_t* span);

  // Writing.
  // Adds the record to the container being filled (made when the handle has none); 0 or -1.
  static int putBamRecord(cram_fd* fd, BamRecord* b);
  // A writer's container in progress is encoded and written whole; 0 for a reader.
  static int flush(cram_fd* fd);
  // The container the handle is filling, or null.
  static cram_container* currentContainer(cram_fd* fd);
  // The handle forgets its container, which now belongs to the caller; the next record starts
  // a new one.
  static void detachContainer(cram_fd* fd);
  // Counts the slice being filled as finished; nothing when it is not the open slice.
  static void finishSlice(cram_container* c);
  // True when the container holds as many records as it was made for.
  static bool containerFull(cram_container* c);
  // `to`, not yet encoded, starts its codec choice from the statistics that `from` ended its
  // encoding with: trials then carry over from container to container.
  static void inheritCodecChoice(cram_container* to, const cram_container* from);
  // 0, or non-zero on failure.
  static int encodeContainer(cram_fd* fd, cram_container* c);
  // Why encoding `c` failed, when the library could tell ("" otherwise).
  static std::string encodeFailure(const cram_container* c);
  // Only the slices' data blocks, which are then released; 0 or -1.
  static int writeContainerData(cram_fd* fd, cram_container* c);
  // Gives the container the output's running record counters, then writes its headers with
  // each slice's data copied from `part` (read from `offset` when it is 0 or more, else from
  // where the stream stands). 0 or -1.
  static int writeContainerAt(cram_fd* fd, cram_container* c, int64_t offset, FILE* part);
  static void freeContainer(cram_container* c);

  // Index.
  // Writes path + ".crai" for the file `fd` reads, positioned at its first container; 0, or -1
  // on any failure (after a message).
  static int buildIndex(cram_fd* fd, const char* path);
  static int loadIndex(cram_index** entries, int32_t* count, const char* path);
  // First entry of reference tid covering 0-based pos, or the nearest after it; null if none.
  static cram_index* queryIndex(cram_index* entries, int count, int tid, int pos,
                                cram_index* from = nullptr);
  static int compareIndexes(cram_index* a, cram_index* b, int count, FILE* out);
  static void freeIndex(cram_index* entries, int count);
  // What lies where an index places a container and its slice (cram_probe_at): -1 for none,
  // else a landmark (byLandmark) or a slice number. The reader is left as it stood.
  static int probe(cram_fd* fd, int64_t offset, int slice, int byLandmark, int64_t size, cram_probe* out,
                   bool decode = false) {
    return cram_probe_at(fd, offset, slice, byLandmark, size, out, decode);
  }
  // probe for several slices of one container, named by their landmarks (cram_probe_slices);
  // none of a container that ends before `before`.
  static int probeSlices(cram_fd* fd, int64_t offset, const int32_t* landmarks, int n, int64_t size, cram_probe* out,
                         int64_t before = INT64_MIN) {
    return cram_probe_slices(fd, offset, landmarks, n, size, out, before);
  }

  // The slice's own checksum against the reference given (cram_check_slice_reference): 1 agree,
  // 0 differ (`cause` says how), -1 cannot be told. The reader is left as it stood.
  static int checkSliceReference(cram_fd* fd, int64_t offset, int slice, int byLandmark, int64_t size,
                                 std::string* cause) {
    return cram_check_slice_reference(fd, offset, slice, byLandmark, size, cause);
  }

  // A container whose slice data went into a part keeps only what joining it needs: the
  // statistics, codecs and tag map of its encoding are released and its header blocks trimmed
  // to their bytes, since a part holds every container until it is joined.
  static void compactWrittenContainer(cram_container* c);

};
