#include "readdata/isalstreams.h"

#include <isa-l/igzip_lib.h>
#include <sys/mman.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace isalstreams {
namespace {

constexpr uintptr_t kWindowBits = 16;
constexpr size_t kPage = 4096;
constexpr size_t kStreamBytes = (sizeof(isal_zstream) + kPage - 1) & ~(kPage - 1);
constexpr size_t kSlotBytes = kStreamBytes + ((ISAL_DEF_LVL1_DEFAULT + kPage - 1) & ~(kPage - 1));
// Candidate windows in a row that are taken (by anything else the process mapped) before the
// walk gives up: the slots placed by then are all there will be.
constexpr int kTakenInARow = 64;
// The walk never goes below the first 16 MiB, where nothing may be mapped.
constexpr uintptr_t kLowestWindow = 256;

constexpr std::array<uint32_t, 256> crc32cTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32c = crc32cTable();

class Streams {
 public:
  Slot* acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!free_.empty()) {
        Slot* s = free_.back();
        free_.pop_back();
        return s;
      }
      if (!exhausted_ && placeOne()) continue;
      if (slots_.empty()) return nullptr;
      freed_.wait(lock);
    }
  }

  void release(Slot* slot) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(slot);
    }
    freed_.notify_one();
  }

  int placed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(slots_.size());
  }

 private:
  // Places one more slot at the next window of the walk whose bucket is the stream bucket; false,
  // and no more tries from then on, when none can be.
  bool placeOne() {
    if (window_ == 0) {
      // The walk starts below where the kernel puts new mappings.
      void* probe = mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (probe == MAP_FAILED) {
        exhausted_ = true;
        return false;
      }
      window_ = reinterpret_cast<uintptr_t>(probe) >> kWindowBits;
      munmap(probe, kPage);
    }
    for (int taken = 0; taken < kTakenInARow;) {
      while (--window_ > kLowestWindow && bucketOf(window_ << kWindowBits) != kStreamBucket) {
      }
      if (window_ <= kLowestWindow) break;
      void* want = reinterpret_cast<void*>(window_ << kWindowBits);
      void* got = mmap(want, kSlotBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got == want) {
        unsigned char* at = static_cast<unsigned char*>(got);
        slots_.push_back(new Slot{reinterpret_cast<isal_zstream*>(at), at + kStreamBytes});
        free_.push_back(slots_.back());
        return true;
      }
      // A kernel without MAP_FIXED_NOREPLACE may put it elsewhere: that place is no use.
      if (got != MAP_FAILED) munmap(got, kSlotBytes);
      ++taken;
    }
    exhausted_ = true;
    return false;
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Slot*> slots_;  // every slot placed; they stay for the life of the process
  std::vector<Slot*> free_;
  uintptr_t window_ = 0;  // the walk's last window
  bool exhausted_ = false;
};

// Never destroyed: a thread may still compress while the process ends.
Streams& streams() {
  static Streams* const all = new Streams;
  return *all;
}

}  // namespace

uint32_t bucketOf(uintptr_t address) {
  uint32_t c = static_cast<uint32_t>(address >> kWindowBits);
  for (int k = 0; k < 4; ++k) c = kCrc32c[c & 0xff] ^ (c >> 8);
  return c & kStreamBucketMask;
}

Slot* acquire() { return streams().acquire(); }
void release(Slot* slot) { streams().release(slot); }
int placed() { return streams().placed(); }

}  // namespace isalstreams
