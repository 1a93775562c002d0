#include "base/cpufeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

CpuFeatures probe() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
  f.maxLeaf = a;
  if (a < 1) return f;
  __cpuid(1, a, b, c, d);
  f.leaf1Ecx = c;
  if (c & bit_OSXSAVE) {
    // XGETBV through its encoding, so that this file needs no XSAVE code generation flag.
    unsigned lo, hi;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    f.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
  }
  if (f.maxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.leaf7Ebx = b;
  }
#endif
  return f;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = probe();
  return features;
}

void clearUpperVectorState() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx = cpuFeatures().avx();
  // VZEROUPPER keeps the low 128 bits that SSE code uses, so nothing the compiler holds is lost.
  if (avx) __asm__ volatile("vzeroupper");
#endif
}
