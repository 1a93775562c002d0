// REri: collects the evidence of structural variants in a tumour sample (against an optional
// normal) for the structural-variant caller, under one path prefix:
//   prefix.bam   abnormal read pairs (mate unmapped, same strand, abnormal distance or mate on
//                another contig) with their class AR, tumour flag TN and strand OR appended;
//   prefix.mat   one VCF-form line per evidence record, keyed by the mate's position;
//   prefix.data  breakpoints from clipped reads.
// A class of pairs counts in a step only when the tumour shows enough of it on one strand; the
// normal's reads of a counting class are written too, so the caller can tell germline events.
//
// Engines write shard files (the BAM part, the mate and the point lines); the merge feeds them,
// in genome order, to the parallel BAM writer and to two VcfMergers that sort the lines by
// contig and position; finalize completes the three files with their indexes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/parallelreadwriter.h"

struct BamHeader;
struct Contig;
class Read;
class ReadWriterBase;
class VcfMerger;

struct REriOptions {
  int32_t maxLocusGap = 0;
  int32_t minReadSupport = 3;
  int32_t maxSeqPadding = 150;
  int32_t minMutLen = 10;
  int32_t initMinReadSupport = 1;
  int32_t minMaqSv = 6;
  int32_t synMode = 0;
  int32_t minIsize = -500;
  int32_t maxIsize = 1000;
};

// Evidence classes of a read pair.
enum REriClass : int32_t { kREriNone = -1, kREriDistance = 0, kREriOrientation = 1, kREriMateUnmapped = 2 };

// The class of one read of the list (kREriNone when it takes no part or is a normal pair): only
// paired, mapped reads of mapping quality other than 255 and at least min_maq_sv count. A pair on
// opposite strands is judged by its distance on one contig, and is evidence when its mate lies on
// another contig.
int32_t classifyPair(const Read* read, const REriOptions& options);

// One selected read with its labels.
struct SVEvidenceRead {
  const Read* read;
  int32_t AR, TN, OR;
};

// The read-pair half of one step: classifies the reads that start in [start, end), keeps the
// classes that the tumour supports (more than 2, 2 and 3 tumour reads of classes 0, 1 and 2 on
// one strand), adds every tumour read to `tumorDepth` (one counter per base of [start, end)) and
// returns the evidence class by class (normal reverse, normal forward, tumour reverse, tumour
// forward). `isTumor` tells a tumour read.
std::vector<SVEvidenceRead> collectPairEvidence(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                                                const REriOptions& options,
                                                const std::function<bool(const Read*)>& isTumor,
                                                std::vector<uint64_t>& tumorDepth);

// The mate line of one evidence record; false (nothing written) when the mate has no contig.
bool formatMateLine(std::string& out, const SVEvidenceRead& e, const std::vector<Contig>& contigs);

class REri : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    std::string pointPath, matePath;
    std::unique_ptr<ParallelReadWriterBase::Result> bam;
  };
  class Engine;

  REri(AlgoContext* ctx, int argc, char** argv);
  // The option table, whose rows another algorithm that runs one takes for the same settings.
  static const OptionDesc* optionTable();
  // For an algorithm that runs one as its part (Pairvex): `name` heads the error messages and
  // the evidence BAM's program line, whose command line is `commandLine`; the settings and
  // arguments go to parseOptions.
  REri(AlgoContext* ctx, const char* name, const std::string& commandLine,
       const std::map<std::string, std::string>& settings, int argc, char** argv, bool strict);
  ~REri() override;

  // Applies named settings (in key order) and the arguments after the options. With `strict`
  // an unknown key is an error; otherwise it is ignored.
  void parseOptions(const std::map<std::string, std::string>& settings, int argc, char** argv, bool strict);

  void init() override;
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Completes the evidence BAM, the point file and the mate file with their indexes.
  void finalize() override;

  REriOptions options;
  std::string tumorSample, normalSample;
  int32_t tumorIndex = -1, normalIndex = -1;
  std::string prefix, bamPath, matePath;  // as given
  runoutputs::Output pointOutput, mateOutput, bamOutput;
  ParallelReadWriterBase::Options writerOptions;
  BamHeader* header = nullptr;

 private:
  void resolveSamples();
  bool helpMode = false;
  std::string commandLine;
  std::unique_ptr<VcfMerger> pointMerger, mateMerger;
  std::unique_ptr<ParallelReadWriterBase> writer;
};
