#include "base/cpufeatures.h"

#include <gtest/gtest.h>

// The compiler's own run-time check (libgcc) is an independent reading of the same registers.
TEST(CpuFeatures, AgreeWithTheCompilersRuntimeCheck) {
  const CpuFeatures& f = cpuFeatures();
  __builtin_cpu_init();
  EXPECT_EQ(f.ssse3(), __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(f.sse41(), __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ(f.sse42(), __builtin_cpu_supports("sse4.2") != 0);
  EXPECT_EQ(f.aes(), __builtin_cpu_supports("aes") != 0);
  EXPECT_EQ(f.avx(), __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(f.avx2(), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(f.avx512f(), __builtin_cpu_supports("avx512f") != 0);
}

TEST(CpuFeatures, FeatureBitsCountOnlyWithLeafOneAndAvxOnlyWithTheOsState) {
  const uint32_t all = (1u << 9) | (1u << 19) | (1u << 20) | (1u << 25) | (1u << 27) | (1u << 28);
  CpuFeatures f{1, all, 6};
  EXPECT_TRUE(f.ssse3() && f.sse41() && f.sse42() && f.aes() && f.avx());
  EXPECT_FALSE((CpuFeatures{0, all, 6}.sse41()));
  EXPECT_FALSE((CpuFeatures{0, all, 6}.avx()));
  EXPECT_FALSE((CpuFeatures{1, all, 2}.avx()));                 // AVX state not enabled
  EXPECT_FALSE((CpuFeatures{1, all & ~(1u << 27), 6}.avx()));   // no OSXSAVE
  EXPECT_TRUE((CpuFeatures{1, all & ~(1u << 28), 6}.sse41()));
  // AVX2 is a leaf-7 bit and needs everything AVX needs.
  const uint32_t avx2 = 1u << 5;
  EXPECT_TRUE((CpuFeatures{7, all, 6, avx2}.avx2()));
  EXPECT_FALSE((CpuFeatures{6, all, 6, avx2}.avx2()));  // no leaf 7
  EXPECT_FALSE((CpuFeatures{7, all, 2, avx2}.avx2()));  // AVX state not enabled
  EXPECT_FALSE((CpuFeatures{7, all, 6, 0}.avx2()));
  // AVX-512F is leaf-7 bit 16, needs AVX2, and the opmask and ZMM state (XCR0 bits 5 to 7).
  const uint32_t avx512f = 1u << 16;
  EXPECT_TRUE((CpuFeatures{7, all, 0xE6, avx2 | avx512f}.avx512f()));
  EXPECT_FALSE((CpuFeatures{7, all, 0xE6, avx512f}.avx512f()));       // no AVX2
  EXPECT_FALSE((CpuFeatures{7, all, 0xE6, avx2}.avx512f()));          // no AVX-512F bit
  EXPECT_FALSE((CpuFeatures{7, all, 0x66, avx2 | avx512f}.avx512f()));  // upper ZMM halves not saved
  EXPECT_FALSE((CpuFeatures{7, all, 0xC6, avx2 | avx512f}.avx512f()));  // opmask not saved
  EXPECT_FALSE((CpuFeatures{7, all, 0xA6, avx2 | avx512f}.avx512f()));  // high ZMM registers not saved
  EXPECT_FALSE((CpuFeatures{6, all, 0xE6, avx2 | avx512f}.avx512f()));  // no leaf 7
}
