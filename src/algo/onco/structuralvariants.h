// The entry of the structural-variant caller: Pairvex calls it once from its finalize step, after
// its traversal has completed the evidence files, and merges the VCF it writes with the
// small-variant calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "readdata/contig.h"

class thread_coop;

// Structural-variant option name -> argument text as given on the Pairvex command line (the
// text lives as long as the command line); a flag without argument (syn_mode) maps to null.
// Only options the user gave are present.
typedef std::map<std::string, const char*> SVParams;

// Reads the evidence files evidencePrefix + ".data", ".bam" and ".mat", calls the structural
// variants and writes them as a plain VCF at svVcfPath. mapCommand (null: none) re-aligns the
// clipped sequences nothing explained; its exchange files are named from workPrefix and removed
// before the return. pileupNames name optional per-contig depth files; contigs are the
// reference's, in reference order. A null pool runs every job inline. Always returns 0; file
// failures are thrown.
int callStructuralVariants(thread_coop* pool, const char* evidencePrefix, const char* svVcfPath, SVParams* params,
                           const char* mapCommand, const char* referencePath, const char* workPrefix,
                           std::vector<std::string>* pileupNames, std::vector<Contig>* contigs, bool debug);
