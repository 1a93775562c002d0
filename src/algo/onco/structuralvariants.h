// The structural-variant caller: turns the evidence that REri collected during the traversal
// (split-read breakpoints and abnormal read pairs) into one plain-text structural-variant VCF.
// Pairvex calls it once, from its finalize step.
#pragma once

#include <map>
#include <string>
#include <vector>

class thread_coop;
struct Contig;

// Option name -> its argument text, as given on the command line; a flag (syn_mode) maps to null.
using SVParams = std::map<std::string, const char*>;

// Refuses, with std::invalid_argument, what would make the caller fail or silently misread its
// settings: a missing tumor_sample, a numeric setting that is not a number or out of range, or a
// type list with an unknown or empty name.
// Pairvex calls it from its constructor so that bad settings end the run before the traversal.
void checkSVSettings(const SVParams& params);

// Loads evidencePrefix.data/.bam/.mat, calls deletions, duplications, inversions, insertions and
// breakend pairs and writes them to svVcfPath. `pool` may be null (every job then runs inline);
// `mapCommand` null skips the re-alignment of unexplained sequences, which exchanges
// workPrefix.fq and workPrefix.sam with that command. `pileupNames` names the optional depth
// files. Returns 0; failures are exceptions naming the file and the cause.
int callStructuralVariants(thread_coop* pool, const char* evidencePrefix, const char* svVcfPath, SVParams* params,
                           const char* mapCommand, const char* referencePath, const char* workPrefix,
                           std::vector<std::string>* pileupNames, std::vector<Contig>* contigs, bool debug);
