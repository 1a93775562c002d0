// A read that indel realignment may move (`AlignedRead`): its clips, its scores against the
// target's reference window, the new start and CIGAR that realignment gives it, and the record
// that replaces its input record. The read itself, owned by the read cache, is never changed.
// Also the debug lines the realigner prints for reads and records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Read;
struct BamRecord;

class AlignedRead {
 public:
  // Decodes the read's bases once, so that pool jobs of the consensus search only read them.
  AlignedRead(const Read* read, int32_t leadingClip, int32_t trailingClip);
  virtual ~AlignedRead();
  AlignedRead(const AlignedRead&) = delete;
  AlignedRead& operator=(const AlignedRead&) = delete;

  // New CIGAR = the read's CIGAR from its first non-clip element up to the next clip element.
  void copyUnclippedCigar();
  // New CIGAR = `cigar` with the read's clip elements put back (only when it has soft clips).
  void setCigar(const std::vector<uint32_t>& cigar);
  // True when the new CIGAR differs from the read's and the start moves by at most maxMove;
  // a new start of -1 becomes the read's start. Frees a record built before.
  bool acceptRealignment(int32_t maxMove);
  // Edit distance of the new alignment against window W that starts at S.
  void computeEditDistance(const std::string& W, uint32_t S);
  // The output record, built once: new position, bin, CIGAR and mapping quality, MD removed,
  // NM rewritten. With detach the caller owns it (free the data, then the record).
  BamRecord* getRecord(bool detach);
  void print(FILE* out) const;


  const Read* read;
  const char* bases;      // the read's decoded letters
  const uint8_t* quals;   // its Phred values
  int32_t leadingClip;
  int32_t trailingClip;
  BamRecord* record = nullptr;
  int32_t editDistance = 0;
  int32_t newStart = -1;
  std::vector<uint32_t> newCigar;
  int32_t mappingQuality;
  int32_t mismatchScore = 0;
  int32_t alignedScore = 0;
};

// "%d%c" per element, "*" for none.
void printCigar(FILE* out, int count, const uint32_t* cigar);
// Name, flag, tid, pos + 1, MAPQ, CIGAR, mate tid ("=" when equal), mate pos + 1, TLEN, bases,
// qualities (+33) and, with aux, each tag; no newline.
void printBamRecord(FILE* out, const BamRecord* record, bool withAux);
// The record line of a read as it stands in the input.
void printReadRecord(FILE* out, const Read* read);

