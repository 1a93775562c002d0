// The reference provider of the CRAM library: a cache of reference stretches read from one
// FastaReader, through a copy of its own, shared by every CRAM handle set to that reader. Each
// stretch counts the pointers into it that are in use; unused stretches are evicted under
// limits read from the environment once at start-up (cram_ref_cache_size,
// cram_ref_cache_len_min, cram_ref_cache_total_len_max).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

class FastaReader;

// The cache limits in force for the whole process.
struct CramRefLimits {
  int32_t cacheSize;    // entries above which eviction runs (default 16)
  int32_t lenMin;       // smallest stretch read on a miss (default 16384)
  int32_t totalLenMax;  // total length above which eviction runs, and down to which it evicts
                        // (default 0)
};

class CramRef {
 public:
  // One cached stretch [start, end) (0-based) of one contig.
  struct Entry {
    uint32_t wholeContig;  // the stretch is the whole contig
    int32_t refId;         // the contig's line in the .fai, from 0
    int32_t refCount;      // pointers handed out and not yet released
    int32_t start;
    int32_t end;
    char* data;            // end - start bases, malloc; owned
    ~Entry();
  };

  // The CramRef registered for `reader`, created and registered on first use. It reads through
  // its own copy of `reader`, which must outlive it; `reader` stays free for its own thread.
  static CramRef* forReader(FastaReader* reader);
  // Drops the CramRef registered for `reader`, if any, reporting entries still in use on
  // standard error. Nobody may use that CramRef any longer.
  static void remove(FastaReader* reader);
  // Throws std::invalid_argument "environment: invalid <variable> <value>" when a limit
  // variable holds anything but a whole int32; forReader checks it first.
  static const CramRefLimits& limits();

  // A pointer to the base at `start` of the contig, valid for [start, end) as far as the
  // contig reaches, until released; null when nothing can be read there (start at or past the
  // contig end, a negative start, a failed read). Throws std::runtime_error without a reader
  // or for a contig the reader does not hold.
  const char* get(const char* name, int32_t start, int32_t end);
  // Gives back a pointer obtained from get; throws std::runtime_error for a pointer that is not
  // handed out. Null is ignored.
  void release(const char* p);

  // What the cache holds now.
  size_t entryCount();
  int64_t totalLength();

  ~CramRef();
  CramRef(const CramRef&) = delete;
  CramRef& operator=(const CramRef&) = delete;

 private:
  using Key = std::tuple<int32_t, int32_t, int32_t>;  // refId, start, end
  struct Handed {
    Entry* entry;
    int32_t count;  // the same address may be handed out more than once
  };

  CramRef(FastaReader* reader, bool ownsReader);
  void evictLocked();
  void dropLocked(std::map<Key, std::unique_ptr<Entry>>::iterator it);

  std::map<Key, std::unique_ptr<Entry>> entries;
  std::map<uint64_t, Handed> byPointer;
  FastaReader* reader;
  bool ownsReader;       // a reader of its own, copied from the one it was made for
  FastaReader* registeredFor = nullptr;  // the reader it is registered for, if any
  int64_t total = 0;     // sum of end - start over entries
  std::mutex mutex;

  friend CramRef* cram_ref_clone(CramRef* ref);
  friend void cram_ref_free(CramRef* ref);
  friend int64_t cram_ref_length(CramRef* ref, const char* name);
};

// The bridge the CRAM library calls. Positions are 1-based and inclusive: cram_ref_get reads
// [start - 1, end) of the contig. Get and release throw std::runtime_error "CramRef: missing
// reference" for a null ref.
const char* cram_ref_get(CramRef* ref, const char* name, int start, int end);
void cram_ref_release(CramRef* ref, const char* p);
// A new, unregistered CramRef over its own copy of ref's reader, for another thread; null for
// a null ref. Throws std::runtime_error when the reader cannot be copied.
CramRef* cram_ref_clone(CramRef* ref);
// Ends a CramRef made by cram_ref_clone (or the registered one, which is then unregistered).
// Null is ignored.
void cram_ref_free(CramRef* ref);
// The length of contig `name` in ref's reader, or -1 when ref, its reader or the contig is
// missing. Lets a caller tell how much of a span the provider can serve.
int64_t cram_ref_length(CramRef* ref, const char* name);
