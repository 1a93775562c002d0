// Re-alignment exchange of the structural-variant caller: the sequences that nothing placed
// (low-quality sides of deletions, duplications and inversions, and clipped parts without a
// partner) go to an external aligner as FASTQ; its SAM output moves the candidates' ends and
// turns the remaining breakpoints into calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/svtypes.h"

class SVVcfWriter;

// Contig -> the breakpoints that go to re-alignment.
using RemainingPoints = std::map<std::string, std::vector<PointMu*>>;
// Contig -> one hit entry per remaining breakpoint.
using RemainingHits = std::map<std::string, std::vector<RemainingHit>>;

// FASTQ records named prefix_contig_index (single lists) or prefix_L_index / prefix_R_index
// (paired lists). std::runtime_error naming `path` when writing fails.
void writeSingleCandidateFastq(const std::vector<RealignCandidate>& list, FILE* file, const char* prefix,
                               const std::string& path);
void writePairedCandidateFastq(const std::vector<RealignCandidate>& list, FILE* file, const char* prefix,
                               const std::string& path);
// The clipped parts of the remaining breakpoints of one contig with enough reads and mapping
// quality, named RS_contig_index; `hits` gets one empty entry per point.
void writeRemainingBreakpointFastq(const std::vector<PointMu*>& points, const std::string& contig,
                                   const PMUGroups& groups, const PointMap& map, std::vector<RemainingHit>& hits,
                                   FILE* file, const std::string& path, int32_t minMutLen, int32_t minReadSupport,
                                   int32_t initMinMutLen, int32_t initMinReadSupport);

struct RealignLists {
  std::vector<RealignCandidate>* IS;
  std::vector<RealignCandidate>* ID;
  std::vector<RealignCandidate>* DS;
  std::vector<RealignCandidate>* DD;
};

// Reads the aligner's SAM back from `file` (from where it stands to its end) into the candidate
// lists and the hit lists; 0, or -1 after "Wrong line from: <name>" or "Wrong Qname:" on stderr
// for a malformed record. QNAME is split at its first and last '_', so contig names may hold '_'.
// `name` is the file's name for messages.
int readRealignedSam(FILE* file, const std::string& name, const RemainingPoints& remaining,
                     std::vector<DepthCache>& depthCaches, const std::vector<std::string>& pileupNames,
                     RemainingHits& hits, const RealignLists& lists, int32_t maxSVSize);

// Deletions and duplications (and, with FUS, joins to other contigs) of the remaining
// breakpoints that a hit placed; each such point is consumed and its junction recorded.
void emitRealignedBreakpointCalls(const RemainingPoints& remaining, const RemainingHits& hits, PMUGroups& groups,
                                  std::vector<JunctionSeq>& junctions, SVVcfWriter& vcf, int32_t& svCount,
                                  int32_t minSVSize, int32_t maxSVSize, bool fus);

// Runs `command` (shell text of the user's choosing) with the reference path as its argument,
// the FASTQ `fastq` (a descriptor of the run's, read from its start) on standard input and the
// SAM `sam` (a descriptor of the run's, of an empty file) on standard output. The command's last
// simple command gets the two files anew, by names that lead to these descriptors, and holds no
// other; nothing reaches it through a path the run made, and the reference path reaches it as an
// argument that is never parsed by a shell. std::runtime_error naming the command and its status
// when it cannot start or does not end with status 0.
void runRealignCommand(const std::string& command, const std::string& reference, int fastq, int sam,
                       bool keepStderr);
