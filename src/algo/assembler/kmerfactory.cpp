#include "algo/assembler/kmerfactory.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "base/profile.h"

namespace {

constexpr size_t kInitialSlots = 2048;

// What a thread's last factory left: its record blocks and the capacity of its tables. A factory
// is made and dropped per kmer size of every active region; taking these over spares the system
// allocator thousands of large requests per second, each of which makes it sweep its small
// free chunks.
struct SpareStorage {
  std::vector<void*> blocks;
  std::vector<KMerFactory::Entry> entries;
  std::vector<KMerFactory::Slot> table;
  ~SpareStorage() {
    for (void* b : blocks) std::free(b);
  }
};

SpareStorage& spare() {
  thread_local SpareStorage s;
  return s;
}

// Keeps at most this many spare blocks per thread (1.5 MiB): a huge region does not pin its
// memory for the rest of the run.
constexpr size_t kMaxSpareBlocks = 256;

void releaseBlocks(std::vector<void*>& blocks) {
  std::vector<void*>& keep = spare().blocks;
  for (void* b : blocks) {
    if (keep.size() < kMaxSpareBlocks)
      keep.push_back(b);
    else
      std::free(b);
  }
  blocks.clear();
}

// Moves the larger capacity into `to`; both end empty.
template <class T>
void keepLarger(std::vector<T>& from, std::vector<T>& to) {
  if (from.capacity() > to.capacity()) from.swap(to);
  from.clear();
  to.clear();
}

}  // namespace

KMerFactory::KMerFactory() {
  SpareStorage& s = spare();
  keepLarger(s.entries, entries_);
  keepLarger(s.table, table_);
  entries_.reserve(1024);
  allocateBuff();
}

KMerFactory::~KMerFactory() {
  releaseBlocks(blocks);
  SpareStorage& s = spare();
  keepLarger(entries_, s.entries);
  keepLarger(table_, s.table);
}

void KMerFactory::allocateBuff() {
  PROFILE_SCOPE("\"KMerFactory::allocateBuff\"");
  std::vector<void*>& keep = spare().blocks;
  void* b;
  if (!keep.empty()) {
    b = keep.back();
    keep.pop_back();
  } else {
    b = std::malloc(kBlockBytes);
    if (!b) throw std::bad_alloc();
  }
  blocks.push_back(b);
  current = static_cast<Kmer*>(b);
  used = 0;
}

void KMerFactory::freeAll() {
  table_.clear();
  mask_ = 0;
  entries_.clear();
  releaseBlocks(blocks);
  texts_.clear();
  current = nullptr;
  used = 0;
}

void KMerFactory::growTable() {
  const size_t size = table_.empty() ? kInitialSlots : table_.size() * 2;
  table_.assign(size, Slot{0, -1});
  mask_ = size - 1;
  for (size_t id = 0; id < entries_.size(); ++id) {
    const uint64_t h = entries_[id].kmer->hash;
    size_t i = slotOf(h, mask_);
    while (table_[i].id >= 0) i = (i + 1) & mask_;
    table_[i] = Slot{h, static_cast<int64_t>(id)};
  }
}

uint64_t KMerFactory::findOrAdd(const char* bases, uint64_t length, uint64_t hash) {
  if (!current) allocateBuff();
  if (table_.empty()) growTable();
  size_t i = slotOf(hash, mask_);
  for (;; i = (i + 1) & mask_) {
    const Slot& s = table_[i];
    if (s.id < 0) break;
    if (s.hash != hash) continue;
    const Kmer* k = entries_[s.id].kmer;
    if (k->length == length && (k->bases == bases || std::memcmp(k->bases, bases, length) == 0))
      return static_cast<uint64_t>(s.id);
  }
  Kmer* rec = current + used;
  *rec = Kmer{length, bases, hash};
  const uint64_t id = entries_.size();
  Entry e;
  e.kmer = rec;
  for (int32_t& n : e.next) n = -1;
  entries_.push_back(e);
  table_[i] = Slot{hash, static_cast<int64_t>(id)};
  if (2 * entries_.size() > table_.size()) growTable();
  // A full block is never current.
  if (++used == kRecordsPerBlock) allocateBuff();
  return id;
}

const char* KMerFactory::keepText(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  texts_.push_back(std::move(copy));
  return texts_.back().get();
}
