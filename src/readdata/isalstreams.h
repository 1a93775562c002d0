// The process's level-1 compression streams of ISA-L, lent to whichever thread compresses a block.
//
// ISA-L 2.30's level-1 body (every vector variant) files the third byte of a stream that has no
// history under a hash bucket computed from bits 16 to 47 of the isal_zstream's own address where
// it means the input's bytes; which bucket that is decides, now and then, a match of the block.
// A block's bytes therefore depend on where its stream lies. Every stream of the process lies at
// the start of a 64 KiB window whose bucket is kStreamBucket, each in a mapping of its own found
// by one walk down the address space that the whole process shares, so that neither the thread,
// nor the number of threads, nor the run changes a byte, and placing n streams costs n walks'
// worth of steps, never n squared.
#pragma once

#include <cstdint>

struct isal_zstream;

namespace isalstreams {

// The bucket every stream's window gives, within the widest level-1 hash table.
constexpr uint32_t kStreamBucket = 0x2d5b;
constexpr uint32_t kStreamBucketMask = 0xffff;

// The bucket of the window holding `address`: the low bits of the CRC-32C (no inversions) of
// bits 16 to 47 of the address, as the SSE4.2 crc32 instruction gives it from 0.
uint32_t bucketOf(uintptr_t address);

// A stream with its level-1 work area, held by one compression at a time.
struct Slot {
  isal_zstream* stream;
  unsigned char* levelBuffer;  // ISAL_DEF_LVL1_DEFAULT bytes
};

// A free slot, placed anew when every slot placed so far is in use. Null when no slot could be
// placed at the process's first request: level 1 then goes to the other compressor for the whole
// process, never for some threads only. Once one is placed, a request that finds none free and
// cannot place another waits for one to be given back.
Slot* acquire();
void release(Slot* slot);

// Slots placed so far.
int placed();

}  // namespace isalstreams
