#include "algo/assembler/kmerfactory.h"

#include <cstdlib>
#include <new>

#include "base/profile.h"

KMerFactory::KMerFactory() : map_(1024) {
  map_.max_load_factor(1.0f);
  entries_.reserve(1024);
  allocateBuff();
}

KMerFactory::~KMerFactory() {
  for (void* b : blocks) std::free(b);
}

void KMerFactory::allocateBuff() {
  PROFILE_SCOPE("\"KMerFactory::allocateBuff\"");
  void* b = std::malloc(kBlockBytes);
  if (!b) throw std::bad_alloc();
  blocks.push_back(b);
  current = static_cast<Kmer*>(b);
  used = 0;
}

void KMerFactory::freeAll() {
  map_.clear();
  entries_.clear();
  for (void* b : blocks) std::free(b);
  blocks.clear();
  texts_.clear();
  current = nullptr;
  used = 0;
}

uint64_t KMerFactory::findOrAdd(const char* bases, uint64_t length, uint64_t hash) {
  if (!current) allocateBuff();
  Kmer* rec = current + used;
  *rec = Kmer{length, bases, hash};
  auto [it, inserted] = map_.emplace(rec, entries_.size());
  if (!inserted) return it->second;
  Entry e;
  e.kmer = rec;
  for (int32_t& n : e.next) n = -1;
  entries_.push_back(e);
  // A full block is never current.
  if (++used == kRecordsPerBlock) allocateBuff();
  return it->second;
}

const char* KMerFactory::keepText(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  texts_.push_back(std::move(copy));
  return texts_.back().get();
}
