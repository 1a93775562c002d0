// The pair hidden Markov model of read-versus-haplotype likelihoods.
//
// A caller builds one PairHMM with the model it needs (IndelModel for the Genotyper's indels,
// HaploModel for the haplotype callers, TumorNormalModel for the somatic ones), may adjust its
// parameters with setParam once, and then calls computeLikelihoods from any number of threads
// over disjoint read ranges:
//   computeLikelihoods()          per thread: the engines of the thread's slots (initThreadEngines)
//     Model::prepareRead()        per read: per-position qualities into the engine
//     Engine::compute()           per haplotype, in sorted order so neighbours share prefixes
//     (double twin compute)       for single-precision values below -64.12
//     Model::finishRead()         per read: mismapping floor, poorly-modelled flag
// The engines themselves are pairhmmengine.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/allele.h"

struct CpuFeatures;
struct ReadClip;

class PairHMM {
 public:
  class Engine;

  class Model {
   public:
    virtual ~Model() = default;
    // Applies the known keys of `params`; false when a value was rejected (each rejection is
    // written to standard error and leaves its field unchanged; the other keys still apply).
    virtual bool setParam(const std::map<std::string, double>& params);
    // Bytes of the engine's readBuffer needed for reads up to maxReadLen bases.
    virtual int bufferLength(int maxReadLen) const { return maxReadLen; }
    // Hands the engine every position of the clip, position 0 first.
    virtual void prepareRead(const ReadClip& clip, Engine* engine, bool debug) const = 0;
    // Adjusts the read's finished row of nAlleles log10 likelihoods; refIndex -1 = no reference.
    virtual void finishRead(const ReadClip& clip, double* row, int nAlleles, int refIndex) const;
  };

  // Takes ownership of the model. Throws std::invalid_argument when the "phmm" environment
  // variable names no engine, so that a typo ends the run before any output is written.
  explicit PairHMM(std::unique_ptr<Model> model);
  virtual ~PairHMM();
  PairHMM(const PairHMM&) = delete;
  PairHMM& operator=(const PairHMM&) = delete;

  bool setParam(const std::map<std::string, double>& params) { return model->setParam(params); }
  Model* getModel() const { return model.get(); }

  // Fills out[r * nAlleles + a] with log10 P(read r | allele a) for first <= r < last. Rows whose
  // first cell is NaN on entry are left untouched. Re-entrant over disjoint ranges.
  void computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& alleles, double* out,
                          uint32_t first, uint32_t last, int32_t debug) const;

  // A new engine for an exact table name, else null: "drh", "frh", "dhr", "fhr" (scalar),
  // the same with "sse" or "avx" appended (vector engines of the same layout and precision).
  // A vector engine throws std::runtime_error when the processor lacks its instructions.
  static Engine* createEngine(const char* name);
  // createEngine for a processor with `features`.
  static Engine* createEngineWith(const char* name, const CpuFeatures& features);
  // The engine a thread takes when "phmm" is not set: "fhravx" with AVX, else "frhsse" with
  // SSE4.1, else "frh".
  static const char* automaticEngineName(const CpuFeatures& features);
  // Fills the calling thread's two engine slots unless the first is set: the "phmm" engine or
  // the automatic choice, and the double-precision twin of a single-precision one.
  static void initThreadEngines();
  // The calling thread's engine in slot 1 or 2, or null.
  static Engine* threadEngine(int slot);
  // Throws std::invalid_argument naming the value and the valid names when "phmm" is set to a
  // name that is not an engine, and with the engine's own message ("AVX instructions are not
  // supported") when it names a vector engine this processor cannot run.
  static void checkEngineName();

 private:
  std::unique_ptr<Model> model;
};

// Writes "name\tstart-end\tbases\tquals\tins\tdel\n" for a prepared clip.
void dumpReadClip(FILE* out, const ReadClip& clip, const uint8_t* quals, const char* ins, const char* del);

// The Genotyper's indel model: one gap open penalty, lowered along homopolymer runs for reads
// that carry no insertion and deletion qualities of their own.
class IndelModel : public PairHMM::Model {
 public:
  IndelModel(uint8_t gapOpenPenalty, uint8_t gapContinuationPenalty);
  bool setParam(const std::map<std::string, double>& params) override;
  void prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;

  std::vector<uint8_t> gopByRunLength;  // 20 entries, by run length
  uint8_t gapOpenPenalty;
  uint8_t gapContinuationPenalty;
};

// The haplotype callers' model: base qualities capped by mapping quality, gap penalties capped
// in short tandem repeats according to the PCR indel model, and a floor on every likelihood.
class HaploModel : public PairHMM::Model {
 public:
  explicit HaploModel(int32_t pcrIndelModel);
  bool setParam(const std::map<std::string, double>& params) override;
  int bufferLength(int maxReadLen) const override;
  void prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
  void finishRead(const ReadClip& clip, double* row, int nAlleles, int refIndex) const override;

  // The gap open penalty cap by repeat length for an error rate (> 0): 21 entries.
  static std::vector<uint8_t> gapOpenTable(double rate);

  int32_t pcrIndelModel;
  double pcrErrorRate;
  std::vector<uint8_t> gopByRepeatLength;  // empty = no repeat capping
  uint8_t constantGCP = 10;
  uint8_t mapQualCap = 0;  // 0 = the read's mapping quality
  uint8_t baseQualThresh = 18;
  double log10MismapRate = -4.5;
  double maxErrorRatePerBase = 0.02;
  double maxErrorsForRead = 2.0;
  double log10QualPerBase = -4.0;
  int32_t filterPoorModeledRead = 1;
};

// The somatic callers' model: a HaploModel for the reads of the normal sample (base qualities
// capped at 60) and one for all other reads. Parameter keys prefixed "normal:" or "tumor:" go to
// one set only.
class TumorNormalModel : public PairHMM::Model {
 public:
  TumorNormalModel(int32_t pcrIndelModel, uint32_t normalSampleIndex);
  bool setParam(const std::map<std::string, double>& params) override;
  int bufferLength(int maxReadLen) const override;
  void prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
  void finishRead(const ReadClip& clip, double* row, int nAlleles, int refIndex) const override;

  uint32_t normalSampleIndex;  // a value no read carries sends every read to the tumor set
  HaploModel tumor;
  HaploModel normal;

 private:
  const HaploModel& setOf(const ReadClip& clip) const;
};
