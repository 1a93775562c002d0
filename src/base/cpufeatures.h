// What the processor (and the operating system) let this program use, read once for the whole
// program. Every routine with a vector or special-instruction path chooses it from here, and
// each such chooser has a `_with(features)` form so that tests can drive every route on any
// machine.
#pragma once

#include <cstdint>

struct CpuFeatures {
  uint32_t maxLeaf = 0;  // highest standard identification leaf; 0 = no feature leaf
  uint32_t leaf1Ecx = 0; // feature word of leaf 1 (zero when the leaf is absent)
  uint64_t xcr0 = 0;     // register state the operating system saves (read only under OSXSAVE)
  uint32_t leaf7Ebx = 0; // extended feature word of leaf 7 (zero when the leaf is absent)

  bool ssse3() const { return bit(9); }
  bool sse41() const { return bit(19); }
  bool sse42() const { return bit(20); }
  bool aes() const { return bit(25); }
  // AVX needs the operating system to save the 256-bit registers too, or the first AVX
  // instruction faults: OSXSAVE set and XCR0 enabling the SSE and AVX state.
  bool avx() const { return bit(28) && bit(27) && (xcr0 & 6) == 6; }
  // AVX2 uses the same 256-bit register state.
  bool avx2() const { return avx() && maxLeaf >= 7 && (leaf7Ebx >> 5 & 1u) != 0; }
  // AVX-512F needs the operating system to save the opmask and the upper ZMM state as well.
  bool avx512f() const { return avx2() && (leaf7Ebx >> 16 & 1u) != 0 && (xcr0 & 0xE6) == 0xE6; }

 private:
  bool bit(int b) const { return maxLeaf >= 1 && (leaf1Ecx >> b & 1u) != 0; }
};

// The features of the processor this program runs on, probed on first use.
const CpuFeatures& cpuFeatures();

// Clears the upper halves of the vector registers, where the processor has them. Some library
// routines (ISA-L's CRC and deflate among them) return with those halves still in use; until
// they are cleared, every SSE instruction of the thread waits on them, several times slower on
// some processors, and threads started in the meantime inherit the state. Called after each
// such routine.
void clearUpperVectorState();
