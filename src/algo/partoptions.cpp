#include "algo/partoptions.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/optionparser.h"
#include "base/sysutils.h"
#include "readdata/cramimpl.h"

namespace partoptions {

namespace {

// Every algorithm that writes parts, with the options its record leaves out or takes by
// identity, and those that add to what they set when given again; each of its other options is
// in the record by its value (its default when left out), and is taken once. An output's
// compression and format (BAM or CRAM, and the CRAM settings) are read alike by any join;
// `merge` and the other options of a join or a plot run write no part.
const std::map<std::string, partrecord::OptionRoles>& table() {
  static const std::map<std::string, partrecord::OptionRoles> kRoles = {
      {"Dedup", {{}, {"score_info"}, {"metrics", "bam_compression", "output_format", "cram_options"}, {"merge"}, {}, {}}},
      // The pair-HMM chunk size cuts the scoring of reads into jobs for the pool, and Haplotyper's
      // assemble_qlen bounds how many regions wait for theirs: the results are one.
      {"DOzoduduvodu", {{"dbsnp"}, {"cosmic", "pon"}, {}, {"phmm_chunk_size"}, {}, {}}},
      {"GVCFtyper", {{"dbsnp", "vcf"}, {}, {}, {"merge"}, {}, {"vcf"}}},
      {"Genotyper", {{"dbsnp", "given"}, {}, {}, {"merge"}, {}, {"annotation"}}},
      // --kmer_sizes +N adds to the sizes so far (DOzoduduvodu's takes one list, "+N" adding to
      // the default), and each --annotation to the list: the record holds each list once, as
      // the run takes it.
      {"Haplotyper", {{"dbsnp", "given"}, {}, {}, {"merge", "phmm_chunk_size", "assemble_qlen"}, {}, {"annotation", "kmer_sizes"}}},
      // Every other option shapes its scores; the score file is a part of its own split. How many
      // lines a merge file holds does not change the scores.
      {"LocusCollector", {{}, {}, {}, {"block_size"}, {}, {}}},
      {"QualCal", {{}, {"known_sites"}, {}, {"merge", "plot", "before", "after", "qcal"}, {}, {}}},
      {"RNASplitReadsAtJunction", {{}, {}, {"splices_hist", "reads_hist", "bam_compression", "output_format", "cram_options"}, {}, {}, {}}},
      {"ReadWriter", {{}, {}, {"bam_compression", "output_format", "cram_options"}, {}, {}, {}}},
      // The chunk size cuts the scoring of consensuses into jobs for the pool; the result is one.
      {"Realigner", {{"interval_list"}, {"known_sites"}, {"bam_compression", "output_format", "cram_options"}, {"chunk_size"}, {}, {}}},
  };
  return kRoles;
}

// The driver's options. Left out: the reference, the read inputs, the scope (--interval with its
// padding) and the shards, which the record holds in fields of its own, and what only schedules
// the run, reports on it or writes no part. In: the tables that recalibrate the reads (-q, and
// --read_filter with its table), how CRAM inputs are decoded (decode_md changes their tags),
// whether the reads without coordinates are read, and the traversal step.
const partrecord::OptionRoles kDriver = {
    {"qual_cal"},
    {},
    {},
    {"thread_count", "passthru", "scheduler_capacity", "shard_group_ref_len", "shard_group_chr_num",
     "inter_shard_group_steal_policy", "intra_shard_group_steal_policy", "scheduler_memory_capacity", "debug",
     "progress", "version", "help"},
    {"reference", "input", "interval", "interval_padding", "shard"},
    // Each --cram_read_options adds its keys to one set of settings, which the record holds once,
    // as the run took it. --shard_param is taken once, and recorded as the run took it.
    {"qual_cal", "read_filter", "cram_read_options"},
};

// The algorithms whose output depends on the traversal step: the README names LocusCollector's
// read index (REri's evidence too, but REri writes no parts).
const char* const kShapedByStep[] = {"LocusCollector"};

// A --read_filter as the record holds it: the filter's name, then its settings by key, the table
// by its content (size and digest: the path and name are no part of what it does).
std::string readFilterValue(const std::string& spec) {
  std::string name, rest;
  splitAtFirst(spec.c_str(), ",", &name, &rest);
  std::map<std::string, std::string> keyValues;
  if (spec.find(',') != std::string::npos) parseKeyValueList(rest.c_str(), ",", "=", &keyValues);
  std::string value = name;
  for (const auto& [key, text] : keyValues) {
    std::string identity = key == "table" ? partrecord::identityOf(text) : text;
    if (key == "table") identity = identity.substr(identity.find('@') + 1);
    value += "," + key + "=" + identity;
  }
  return value;
}

}  // namespace

std::vector<std::string> algorithms() {
  std::vector<std::string> names;
  for (const auto& [name, roles] : table()) names.push_back(name);
  return names;
}

const partrecord::OptionRoles& of(const std::string& algorithm) {
  auto it = table().find(algorithm);
  if (it == table().end()) throw std::logic_error(algorithm + " writes no parts: it has no part options");
  return it->second;
}

const partrecord::OptionRoles& driver() { return kDriver; }

std::vector<partrecord::Option> driverOptions(const OptionDesc* table, int optionsEnd, char** argv,
                                              const std::string& shardParam, bool cramInputs) {
  std::vector<partrecord::Option> options;
  std::map<std::string, std::string> cramSettings;
  size_t cramAt = std::string::npos;
  for (partrecord::Option& o : partrecord::parsedOptions(table, optionsEnd, argv, kDriver)) {
    if (o.name == "read_filter") o.value = readFilterValue(o.value);
    if (o.name == "shard_param") o.value = shardParam;
    if (o.name == "cram_read_options") {
      // Each use adds its keys to the settings, as the driver reads them.
      parseKeyValueList(o.value.c_str(), ",", "=", &cramSettings);
      if (cramAt == std::string::npos) cramAt = options.size();
      continue;
    }
    options.push_back(std::move(o));
  }
  // Of the CRAM reader's settings only decode_md changes a read: at 0 the MD and NM tags are
  // left as stored rather than made from the reference. The others check what is read (a
  // reference MD5, a block CRC, which a part that read otherwise would have failed on) or
  // report on it, and a BAM input reads none of them.
  if (cramInputs && CRAMImpl::setting(cramSettings, "decode_md", 1) == 0) {
    options.insert(options.begin() + static_cast<std::ptrdiff_t>(cramAt), partrecord::Option{"cram_read_options", "decode_md=0"});
  }
  return options;
}

std::vector<partrecord::Option> forAlgorithm(const std::vector<partrecord::Option>& driverOptions,
                                             const std::string& algorithm, bool readsUnmapped) {
  const bool shapedByStep = std::find(std::begin(kShapedByStep), std::end(kShapedByStep), algorithm) != std::end(kShapedByStep);
  std::vector<partrecord::Option> out;
  for (const partrecord::Option& o : driverOptions) {
    if (o.name == "skip_no_coor" && !readsUnmapped) continue;
    if (o.name == "shard_param" && !shapedByStep) continue;
    out.push_back(o);
  }
  return out;
}

}  // namespace partoptions
