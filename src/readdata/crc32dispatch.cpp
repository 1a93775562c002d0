#include "readdata/crc32dispatch.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include "base/cpufeatures.h"
#include "readdata/crc32dispatch_internal.h"
#include "readdata/crcobject.h"

namespace {

// Below this many bytes setting up the table or folding routines does not pay.
constexpr uint32_t kShortBuffer = 32;

struct Crc32State {
  int folding = 0;  // SSSE3 and AES-NI reported: the folding routine is worth taking
  // Read with the other flags, though no route depends on it: the SSE4.2 crc32 instruction
  // computes only the Castagnoli CRC, never this polynomial.
  int sse42 = 0;
  CrcObject object{0xEDB88320u, 32, true};

  Crc32State() {
    const CpuFeatures& f = cpuFeatures();
    folding = f.ssse3() && f.aes();
    sse42 = f.sse42();
  }
};

const Crc32State& crc32State() {
  static const Crc32State state;
  return state;
}

// Built during start-up, before any worker thread can race for it.
[[maybe_unused]] const Crc32State& startupState = crc32State();

}  // namespace

int crc32_folding_flag() { return crc32State().folding; }

uint32_t crc32_dispatch_with(int foldingFlag, uint32_t crc, const void* buf, uint32_t len) {
  const Bytef* bytes = static_cast<const Bytef*>(buf);
  if (foldingFlag) {
    if (len == 0) return crc32(crc, bytes, 0);
    // The folding routine starts every buffer afresh, so it serves only new CRCs.
    if (crc == 0) {
      const uint32_t sum = crc32_gzip_refl(0, bytes, len);
      clearUpperVectorState();
      return sum;
    }
  }
  if (len >= kShortBuffer) return static_cast<uint32_t>(crc32State().object.extend(crc, buf, len));
  return crc32(crc, bytes, len);
}

uint32_t crc32_dispatch(uint32_t crc, const void* buf, uint32_t len) {
  return crc32_dispatch_with(crc32State().folding, crc, buf, len);
}
