#include "readdata/cramrefcache.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/profile.h"
#include "base/strictparse.h"
#include "readdata/fastareader.h"

namespace {

// The first environment value that is not a whole int32, kept to be reported at set-up: it is
// read before main, where an exception could only end the process without a word.
std::string gBadLimit;

int32_t envLimit(const char* name, int32_t dflt) {
  const char* v = std::getenv(name);
  if (!v) return dflt;
  int32_t value = dflt;
  if (!strictparse::parse_integer<int32_t>(v, value) && gBadLimit.empty()) {
    gBadLimit = std::string(name) + " " + v;
  }
  return value;
}

// Read once before main; changing the environment later has no effect.
const CramRefLimits gLimits = {
    envLimit("cram_ref_cache_size", 16),
    envLimit("cram_ref_cache_len_min", 16384),
    envLimit("cram_ref_cache_total_len_max", 0),
};

std::mutex gRegistryMutex;
std::map<FastaReader*, std::unique_ptr<CramRef>> gRegistry;

void reportInUse(const CramRef::Entry& e) {
  if (e.refCount > 0)
    std::fprintf(stderr, "ref %d:%d-%d refcnt %d\n", e.refId, e.start, e.end, e.refCount);
}

}  // namespace

CramRef::Entry::~Entry() { std::free(data); }

CramRef::CramRef(FastaReader* r, bool owns) : reader(r), ownsReader(owns) {}

CramRef::~CramRef() {
  for (auto& kv : entries) reportInUse(*kv.second);
  entries.clear();
  byPointer.clear();
  if (ownsReader) delete reader;
}

const CramRefLimits& CramRef::limits() {
  if (!gBadLimit.empty()) throw std::invalid_argument("environment: invalid " + gBadLimit);
  return gLimits;
}

CramRef* CramRef::forReader(FastaReader* r) {
  limits();  // a malformed limit stops the set-up here, before any CRAM data is decoded
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  std::unique_ptr<CramRef>& slot = gRegistry[r];
  if (!slot) {
    // The cache reads through a reader of its own. The caller's reader serves its thread (a
    // walker's callers fetch through it at any time), while the cache is read by whichever
    // threads decode or encode containers, under the cache's lock: sharing one reader let a
    // container be encoded against bases read half from elsewhere.
    std::unique_ptr<FastaReader> own(r ? new FastaReader(*r) : nullptr);
    slot.reset(new CramRef(own.get(), own != nullptr));
    own.release();
    slot->registeredFor = r;
  }
  return slot.get();
}

void CramRef::remove(FastaReader* r) {
  std::unique_ptr<CramRef> gone;
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    auto it = gRegistry.find(r);
    if (it == gRegistry.end()) return;
    gone = std::move(it->second);
    gRegistry.erase(it);
  }
  // The destructor reports the entries still in use and frees them all.
}

size_t CramRef::entryCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return entries.size();
}

int64_t CramRef::totalLength() {
  std::lock_guard<std::mutex> lock(mutex);
  return total;
}

void CramRef::dropLocked(std::map<Key, std::unique_ptr<Entry>>::iterator it) {
  total -= it->second->end - it->second->start;
  entries.erase(it);
}

// Only unreferenced entries go, so every pointer handed out stays valid until released.
void CramRef::evictLocked() {
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second->refCount > 0) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    dropLocked(it);
    it = next;
    if (total <= gLimits.totalLenMax) break;
  }
}

const char* CramRef::get(const char* name, int32_t start, int32_t end) {
  if (!reader) throw std::runtime_error("CramRef missing reference");
  const FastaIndex* index = reader->getIndex();
  if (!index) throw std::runtime_error("CramRef missing reference");
  auto found = index->entries.find(name);
  if (found == index->entries.end())
    throw std::runtime_error(std::string("CramRef unknow reference ") + name);
  const int32_t refId = static_cast<int32_t>(found->second.index);
  const int64_t contigLen = found->second.length;

  PROFILE_SCOPE("CramRef::get");
  std::lock_guard<std::mutex> lock(mutex);

  // Nothing lies before the contig's first base or at or past its end.
  if (start < 0 || start >= contigLen) return nullptr;
  // A stretch that reaches the contig end covers every request reaching past it; without the
  // cut such requests would never hit and would load the same stretch again and again.
  const int64_t wantEnd = std::max<int64_t>(std::min<int64_t>(end, contigLen), start);

  Entry* e = nullptr;
  for (auto it = entries.lower_bound(Key(refId, INT32_MIN, INT32_MIN));
       it != entries.end() && std::get<0>(it->first) == refId && std::get<1>(it->first) <= start;
       ++it) {
    if (std::get<2>(it->first) >= wantEnd) {
      e = it->second.get();
      break;
    }
  }

  if (!e) {
    if (static_cast<int64_t>(entries.size()) > gLimits.cacheSize || total > gLimits.totalLenMax)
      evictLocked();
    int64_t len = std::max<int64_t>(static_cast<int64_t>(end) - start, gLimits.lenMin);
    len = std::min<int64_t>(len, contigLen - start);
    if (len < 1) return nullptr;
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(len)));
    if (!data) return nullptr;
    int got;
    try {
      // A file cut short under the run is an error of the run, raised by the reader.
      got = reader->fetchStored(name, static_cast<uint32_t>(start), static_cast<uint32_t>(start + len), data);
    } catch (...) {
      std::free(data);
      throw;
    }
    if (got != len) {
      std::free(data);
      return nullptr;
    }
    std::unique_ptr<Entry> made(new Entry{contigLen == len, refId, 0, start,
                                          static_cast<int32_t>(start + len), data});
    e = made.get();
    entries[Key(refId, e->start, e->end)] = std::move(made);
    total += len;
  }

  e->refCount++;
  const char* p = e->data + (start - e->start);
  Handed& h = byPointer[reinterpret_cast<uint64_t>(p)];
  h.entry = e;
  h.count++;
  return p;
}

void CramRef::release(const char* p) {
  if (!p) return;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = byPointer.find(reinterpret_cast<uint64_t>(p));
  if (it == byPointer.end()) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "CramRef: try to release unknown ref ptr %p",
                  static_cast<const void*>(p));
    throw std::runtime_error(msg);
  }
  Entry* e = it->second.entry;
  if (--it->second.count == 0) byPointer.erase(it);
  e->refCount--;
  // A whole contig is large and rarely asked for twice in a row: free it at once.
  if (e->wholeContig && e->refCount == 0) dropLocked(entries.find(Key(e->refId, e->start, e->end)));
  if (static_cast<int64_t>(entries.size()) > gLimits.cacheSize) evictLocked();
}

// ---- Bridge ---------------------------------------------------------------------------------

const char* cram_ref_get(CramRef* ref, const char* name, int start, int end) {
  if (!ref) throw std::runtime_error("CramRef: missing reference");
  return ref->get(name, start - 1, end);
}

void cram_ref_release(CramRef* ref, const char* p) {
  if (!ref) throw std::runtime_error("CramRef: missing reference");
  ref->release(p);
}

CramRef* cram_ref_clone(CramRef* ref) {
  if (!ref) return nullptr;
  if (!ref->reader) return new CramRef(nullptr, false);
  std::unique_ptr<FastaReader> copy(new FastaReader(*ref->reader));
  CramRef* c = new CramRef(copy.get(), true);
  copy.release();
  return c;
}

void cram_ref_free(CramRef* ref) {
  if (!ref) return;
  std::unique_ptr<CramRef> gone;
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    // The registered CramRef of a reader is ended by unregistering it; a copy is not in the
    // registry.
    auto it = ref->registeredFor ? gRegistry.find(ref->registeredFor) : gRegistry.end();
    if (it != gRegistry.end() && it->second.get() == ref) {
      gone = std::move(it->second);
      gRegistry.erase(it);
    }
  }
  if (!gone) delete ref;
}

int64_t cram_ref_length(CramRef* ref, const char* name) {
  if (!ref || !ref->reader || !ref->reader->getIndex()) return -1;
  const auto& entries = ref->reader->getIndex()->entries;
  auto it = entries.find(name);
  return it == entries.end() ? -1 : static_cast<int64_t>(it->second.length);
}
