// The last step of a Pairvex run: its small-variant VCF and its structural-variant VCF become
// one output VCF with its index. Structural variants that did not pass are left out, small
// variants within the masked neighbourhood of a structural variant are dropped, and both
// streams are interleaved in genome order; the intermediate files are then removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/contig.h"
#include "readdata/vcfcache.h"

class IOHandle;
class VCFHeader;
class VCFWriter;

// The files of one Pairvex run, all named after its output.
struct PairvexFiles {
  explicit PairvexFiles(const std::string& out);

  std::string output;
  std::string smallVcf;        // output + "_hap.vcf", written by the small-variant caller
  std::string evidencePrefix;  // output + "_sv.data": + ".data", ".bam", ".mat" hold the evidence
  std::string svVcf;           // output + "_sv.vcf", written by the structural-variant caller
};

// One structural-variant line held for the merge; only these are held in memory.
struct SVMergeRecord {
  std::string line;   // as read, line feed included
  int32_t contig;     // place in the reference contig list
  uint32_t start;     // POS - 1
  uint32_t end;       // INFO END, else start + REF length
  int64_t maskStart;  // [maskStart, maskEnd): small variants overlapping it are dropped
  int64_t maskEnd;
};

// The masked neighbourhood of a structural variant: [start, end) widened by the confidence
// intervals of an IMPRECISE call and then by `ext` on each side (clamped at 0). A negative
// `ext` gives an empty mask.
void svMaskInterval(const VCFCache::Record& record, int64_t ext, int64_t* maskStart, int64_t* maskEnd);

class PairvexMerge {
 public:
  // `maskExtension` is sv_mask_ext: 0 masks nothing. `keepIntermediates` is keep_hap_sv.
  PairvexMerge(const PairvexFiles& files, int64_t maskExtension, bool keepIntermediates);

  // Writes the output with its index. The header is the small-variant header with the
  // entries of `commandLine`, then those of the structural-variant header, merged in; records
  // are ordered by `contigs` (the reference's). Throws std::runtime_error naming the file and
  // the cause; a failed merge leaves no output behind and the intermediate files in place.
  void mergeVcfs(const VCFHeader& commandLine, const std::vector<Contig>& contigs);
  // Removes the intermediate files and their indexes; missing ones are no error.
  void removeIntermediates() const;
  // The intermediate files of `files` and their indexes.
  static std::vector<std::string> intermediates(const PairvexFiles& files);

 private:
  void mergeInto(VCFWriter& writer, IOHandle* small, IOHandle* sv, const VCFHeader& commandLine,
                 const std::vector<Contig>& contigs);
  // Writes one line, opening the index of its contig when it starts a new one.
  void writeMergedRecord(const std::string& line, int32_t contig, uint32_t start, uint32_t end, VCFWriter& writer,
                         int32_t* lastContig, const std::vector<Contig>& contigs);

  PairvexFiles files;
  int64_t maskExtension;
  bool keepIntermediates;
};
