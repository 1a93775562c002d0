// What a part's record holds of the options that made it. Every row of the option table of every
// algorithm that writes parts, and of the driver's, is given a value other than its default: the
// record must then change (the option is in it, a file by its identity), unless the list names
// the option as one that cannot change a part.
#include "algo/partoptions.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/Onco2Algo/dozoduduvodu.h"
#include "algo/vcall/genotyper.h"
#include "algo/vcall/haplotyper.h"
#include "base/optionparser.h"
#include "driver/driverconfig.h"
#include "testutil.h"

namespace {

// A value of `row` other than its default, as the command line gives it.
std::string otherValue(const OptionDesc& row, const std::string& file) {
  const std::string fallback = row.defaultValue ? row.defaultValue : "";
  switch (row.kind) {
    case kOptInt:
    case kOptReal: {
      const long lo = static_cast<long>(row.lo);
      return std::to_string(std::to_string(lo) == fallback ? lo + 1 : lo);
    }
    case kOptChoice: {
      std::string choices = row.choices;
      std::string first = choices.substr(0, choices.find(','));
      return first == fallback ? choices.substr(first.size() + 1, choices.find(',', first.size() + 1) - first.size() - 1)
                               : first;
    }
    case kOptText:
    case kOptFile:
      break;
  }
  return file;
}

std::vector<OptionDesc> tableOf(const std::string& algorithm) {
  AlgoContext ctx;
  ctx.mode = kModeHelp;
  std::string name = algorithm;
  char* argv[] = {&name[0], nullptr};
  optind = 1;
  testing::internal::CaptureStderr();
  std::unique_ptr<Algo> algo(createAlgo(&ctx, 1, argv));
  testing::internal::GetCapturedStderr();
  return algo ? algo->helpRows : std::vector<OptionDesc>();
}

using Parse = std::function<std::vector<partrecord::Option>(std::vector<std::string>)>;

// Walks every row of `rows`: the record of a run given the row's option with another value than
// its default against that of a run without it.
void walkRows(const std::string& who, const std::vector<OptionDesc>& rows, const partrecord::OptionRoles& roles,
              const std::string& file, const Parse& parse) {
  const std::vector<partrecord::Option> without = parse({who});
  for (const OptionDesc& row : rows) {
    if (!row.name) continue;
    SCOPED_TRACE(who + " --" + row.name);
    std::vector<std::string> words = {who, std::string("--") + row.name};
    if (row.hasArg != no_argument) {
      const std::string name = row.name;
      words.back() += "=" + (name == "read_filter"         ? "QualCalFilter,table=" + file
                             : name == "cram_read_options" ? std::string("decode_md=0")
                                                           : otherValue(row, file));
    }
    const std::vector<partrecord::Option> with = parse(words);
    const bool inRecord = with.size() != without.size() ||
                          !std::equal(with.begin(), with.end(), without.begin(),
                                      [](const partrecord::Option& a, const partrecord::Option& b) { return a.sameAs(b); });
    const bool input = std::find(roles.inputs.begin(), roles.inputs.end(), row.name) != roles.inputs.end() ||
                       std::find(roles.inputSets.begin(), roles.inputSets.end(), row.name) != roles.inputSets.end();
    if (roles.leavesOut(row.name)) {
      EXPECT_FALSE(inRecord) << "listed as one that cannot change a part, yet in the record";
    } else {
      EXPECT_TRUE(inRecord) << "neither in the record nor listed as one that cannot change a part";
    }
    const bool byIdentity = std::any_of(with.begin(), with.end(), [&](const partrecord::Option& o) {
      return o.name == row.name && o.input && o.value.find("@" + std::to_string(testutil::readFile(file).size()) + ":") != std::string::npos;
    });
    EXPECT_EQ(byIdentity, input) << "a file read is compared by its identity";
    // An option that names a file is read by identity or listed; never kept by its path. (A
    // read filter names its table among its settings, which the record takes by identity.)
    const std::string help = row.help ? row.help : "";
    const bool namesFile = help.find("file") != std::string::npos || help.find("table") != std::string::npos;
    if (namesFile && row.name != std::string("read_filter")) {
      EXPECT_TRUE(input || roles.leavesOut(row.name)) << "names a file, which the record would keep by its path";
    }
    // What the command line takes again the record takes again, rather than refusing it; what
    // the command line takes once the record takes once.
    const auto listed = [&row](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), row.name) != list.end();
    };
    if (row.repeats || row.addsWith) {
      EXPECT_TRUE(listed(roles.repeats) || listed(roles.inputSets) || roles.leavesOut(row.name))
          << "each use adds a value, which the record would refuse given twice";
    } else {
      EXPECT_FALSE(listed(roles.repeats)) << "taken once, yet recorded as adding up";
    }
  }
  // The list names options of the table only.
  std::set<std::string> names;
  for (const OptionDesc& row : rows) {
    if (row.name) names.insert(row.name);
  }
  for (const auto* list : {&roles.inputs, &roles.inputSets, &roles.outputs, &roles.unchanging, &roles.fields, &roles.repeats}) {
    for (const std::string& name : *list) EXPECT_EQ(names.count(name), 1u) << who << " lists --" << name << ", no option of its table";
  }
}

std::vector<partrecord::Option> parsed(const OptionDesc* table, const partrecord::OptionRoles& roles,
                                       std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  return partrecord::parsedOptions(table, static_cast<int>(words.size()), argv.data(), roles);
}

TEST(PartOptions, EveryAlgorithmOptionIsInTheRecordOrListedAsUnableToChangeAPart) {
  const std::vector<std::string> writers = {"DOzoduduvodu", "Dedup",   "GVCFtyper", "Genotyper",
                                            "Haplotyper",   "LocusCollector", "QualCal",
                                            "RNASplitReadsAtJunction", "ReadWriter", "Realigner"};
  std::vector<std::string> listedNames = partoptions::algorithms();
  std::vector<std::string> sorted = writers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listedNames, sorted);
  EXPECT_THROW(partoptions::of("AlignmentStat"), std::logic_error);
  testutil::TempDir dir;
  const std::string file = dir.file("input.txt");
  std::ofstream(file) << "what a file holds\n";
  for (const std::string& algorithm : writers) {
    const std::vector<OptionDesc> rows = tableOf(algorithm);
    ASSERT_FALSE(rows.empty()) << algorithm;
    std::vector<OptionDesc> table = rows;
    if (table.back().name) table.push_back(OptionDesc{nullptr, 0, 0, nullptr});
    const partrecord::OptionRoles& roles = partoptions::of(algorithm);
    walkRows(algorithm, rows, roles, file,
             [&](std::vector<std::string> words) { return parsed(table.data(), roles, std::move(words)); });
  }
}

TEST(PartOptions, EveryDriverOptionIsInTheRecordOrListedAsUnableToChangeAPart) {
  testutil::TempDir dir;
  const std::string file = dir.file("table.txt");
  std::ofstream(file) << "what a table holds\n";
  std::vector<OptionDesc> rows;
  for (const OptionDesc* d = kDriverOptions; d->name; ++d) rows.push_back(*d);
  walkRows("driver", rows, partoptions::driver(), file, [](std::vector<std::string> words) {
    // The step as the run took it from --shard_param.
    const std::string param = words.size() > 1 && words[1].rfind("--shard_param=", 0) == 0 ? words[1].substr(14) : "1000000/1000";
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return partoptions::driverOptions(kDriverOptions, static_cast<int>(words.size()), argv.data(), param, true);
  });
  // The names the record gives the driver's options are no algorithm's: they cannot be taken
  // for each other.
  for (const std::string& algorithm : partoptions::algorithms()) {
    for (const OptionDesc& row : tableOf(algorithm)) {
      if (!row.name) continue;
      EXPECT_TRUE(partoptions::driver().leavesOut(row.name) ||
                  std::none_of(rows.begin(), rows.end(), [&](const OptionDesc& d) { return row.name == std::string(d.name); }))
          << algorithm << " --" << row.name << " is also a driver option";
    }
  }
}

// A part made with an option's default spelled out records as the parts made without it: a
// default its row does not show, a list or a synonym of the default, a default that follows the
// emit mode and the ploidy, an option the emit mode ignores, and options that cannot change a
// part; and a value spelled otherwise (a synonym, a list, a number of a row without a kind,
// k-mer sizes in another order, one twice or added with +, annotations in another order or over
// several uses) records as the value, given once or twice. A value the run takes otherwise
// stays in the record.
TEST(PartOptions, ADefaultSpelledOutRecordsAsTheDefault) {
  using Words = std::vector<std::string>;
  const std::string derivedAlts = std::to_string(Haplotyper::maxAltAllelesFor(2));
  const struct {
    const char* algorithm;
    Words run;      // given to both runs
    Words spelled;  // given to the second
    bool same;      // whether the two record alike
    Words against = {};  // given to the first
  } cases[] = {
      {"Haplotyper", {}, {"--min_map_qual=20"}, true},
      {"Haplotyper", {}, {"--min_map_qual=21"}, false},
      {"Haplotyper", {}, {"--assemble_mode=1", "--resample_depth", "10000", "--resample_read_len=100", "--phmm_param="}, true},
      {"Haplotyper", {}, {"--phmm_chunk_size=100", "--assemble_qlen=5"}, true},
      {"Haplotyper", {}, {"--kmer_sizes=10,25"}, true},
      {"Haplotyper", {}, {"--kmer_sizes=010,25,"}, true},
      {"Haplotyper", {}, {"--kmer_sizes=25,10"}, true},
      {"Haplotyper", {}, {"--kmer_sizes=25,10,25"}, true},
      {"Haplotyper", {}, {"--kmer_sizes=30,25,10"}, true, {"--kmer_sizes=10,25,30"}},
      {"Haplotyper", {}, {"--kmer_sizes=30,10"}, false, {"--kmer_sizes=10,25,30"}},
      {"Haplotyper", {}, {"--kmer_sizes=+30"}, false},
      {"Haplotyper", {}, {"--kmer_sizes=+30"}, true, {"--kmer_sizes=10,25,030"}},
      {"Haplotyper", {"--emit_mode=gvcf"}, {"--gq_bands=1-60,60,70,80,90,99-100"}, true},
      {"Haplotyper", {"--emit_mode=gvcf"}, {"--gq_bands=1-60,60-99/10"}, false},
      {"Haplotyper", {"--emit_mode=gvcf"}, {"--gq_bands=1-60,60-99/10"}, true, {"--gq_bands=1-61,70,80,90"}},
      {"Haplotyper", {"--emit_mode=gvcf"}, {"--gq_bands=1-60,60-99/10"}, false, {"--gq_bands=1-60,60-99/20"}},
      {"Haplotyper", {}, {"--gq_bands=1-60,60-99/10"}, true},
      {"Haplotyper", {"--emit_mode=gvcf"}, {"--call_conf=10", "--emit_conf=5"}, true},
      {"Haplotyper", {}, {"--call_conf=10"}, false},
      {"Haplotyper", {"--emit_mode=GVCF"}, {"--phasing=1"}, true},
      {"Haplotyper", {"--emit_mode=gvcf"}, {"--phasing=0"}, false},
      {"Haplotyper", {"--emit_mode=gvcf", "--ploidy=3"}, {"--phasing=0"}, true},
      {"Haplotyper", {"--emit_mode=gvcf", "--ploidy=3"}, {"--phasing=1"}, false},
      {"Haplotyper", {}, {"--phasing=1"}, true},
      {"Haplotyper", {}, {"--phasing=0"}, true},
      {"Haplotyper", {}, {"--max_alt_alleles=0"}, true},
      {"Haplotyper", {}, {"--max_alt_alleles=" + derivedAlts}, true},
      {"Haplotyper", {"--ploidy=4"}, {"--max_alt_alleles=" + derivedAlts}, false},
      {"Haplotyper", {}, {"--min_map_qual=20", "--min_map_qual=20"}, true},
      {"Haplotyper", {}, {"--min_map_qual=21", "--min_map_qual=21"}, false},
      {"Haplotyper", {"--emit_mode=gvcf"}, {"--emit_mode=gvcf", "--call_conf=10"}, true},
      {"Haplotyper", {}, {"--fg_min_depth=0", "--fg_min_indel_ratio=0.01", "--fg_extend_softclip=1",
                          "--fg_max_haplotype=128", "--fg_extend_softclip_thresh=-10"}, true},
      {"Haplotyper", {}, {"--fg_min_indel_ratio=0.02"}, false},
      {"Haplotyper", {}, {"--fg_min_indel_ratio=0.02"}, true, {"--fg_min_indel_ratio=2e-2"}},
      {"Haplotyper", {}, {"--phmm_param=indelGOP=45,indelGCP=10"}, true, {"--phmm_param=indelGCP=1e1,indelGOP=45"}},
      {"Haplotyper", {}, {"--phmm_param=indelGOP=45,indelGCP=10"}, false, {"--phmm_param=indelGOP=45"}},
      {"Genotyper", {}, {"--var_type=1"}, true},
      {"Genotyper", {}, {"--var_type=SNP"}, true},
      {"Genotyper", {}, {"--var_type=3"}, false},
      {"Genotyper", {}, {"--var_type=indel"}, false},
      {"Genotyper", {}, {"--var_type=3"}, true, {"--var_type=Both"}},
      {"Genotyper", {}, {"--var_type=2"}, false, {"--var_type=both"}},
      {"DOzoduduvodu", {}, {"--min_mapq=20", "--kmer_sizes=10,25", "--assemble_mode=1", "--resample_depth=10000",
                            "--resample_read_len=100", "--phmm_chunk_size=100", "--fg_min_base_qual=15"}, true},
      {"DOzoduduvodu", {}, {"--max_normal_alt_cnt=2", "--max_normal_alt_qsum=20", "--max_normal_alt_frac=0.03",
                            "--min_tumor_allele_frac=0.001", "--contamination_downsample_mode=1", "--no_mapq_cap=0",
                            "--ignore_normal_lod_loc=0", "--filter_str_contraction=1", "--max_error_per_read=2",
                            "--clip_by_minbq=0", "--filter_t_alt_frac=0.0", "--min_noramlLOD_active=1",
                            "--max_normalAlt_active=4"}, true},
      {"DOzoduduvodu", {}, {"--min_mapq=21"}, false},
      {"DOzoduduvodu", {}, {"--filter_str_contraction=0"}, false},
      {"DOzoduduvodu", {}, {"--min_tumor_allele_frac=0.002"}, false},
      {"DOzoduduvodu", {}, {"--max_error_per_read=2.5"}, true, {"--max_error_per_read=25e-1"}},
      {"DOzoduduvodu", {}, {"--kmer_sizes=10,25,30"}, true, {"--kmer_sizes=+30"}},
      {"DOzoduduvodu", {}, {"--kmer_sizes=10,25,30"}, true, {"--kmer_sizes=+30", "--kmer_sizes=+30"}},
      // Every use of a list folded into the list the run takes, a set as a set.
      {"Haplotyper", {}, {"--kmer_sizes=10,25", "--kmer_sizes=+30"}, true, {"--kmer_sizes=10,25,30"}},
      {"Haplotyper", {}, {"--kmer_sizes=+30", "--kmer_sizes=+40"}, true, {"--kmer_sizes=10,25,30,40"}},
      {"Haplotyper", {}, {"--kmer_sizes=10,25", "--kmer_sizes=+30"}, false, {"--kmer_sizes=10,30"}},
      {"DOzoduduvodu", {}, {"--kmer_sizes=30,25,10"}, true, {"--kmer_sizes=10,25,30"}},
      {"DOzoduduvodu", {}, {"--kmer_sizes=10,25,25,30"}, true, {"--kmer_sizes=10,25,30"}},
      {"DOzoduduvodu", {}, {"--kmer_sizes=10,30"}, false, {"--kmer_sizes=10,25,30"}},
      {"Haplotyper", {}, {"--annotation=!MQ,!DP"}, true, {"--annotation=!DP,!MQ"}},
      {"Haplotyper", {}, {"--annotation=!DP,!DP"}, true, {"--annotation=!DP"}},
      {"Haplotyper", {}, {"--annotation=!SOR", "--annotation=!FS"}, true, {"--annotation=!SOR,!FS"}},
      {"Haplotyper", {}, {"--annotation=,"}, true},
      {"Haplotyper", {}, {"--annotation=DP,!DP"}, false, {"--annotation=!DP,DP"}},
      {"Haplotyper", {}, {"--annotation=MQ,none,DP"}, true, {"--annotation=none", "--annotation=DP"}},
      {"Haplotyper", {}, {"--annotation=none,DP"}, false, {"--annotation=DP"}},
      {"Genotyper", {}, {"--annotation=!MQ", "--annotation=!DP"}, true, {"--annotation=!DP,!MQ"}},
      {"Genotyper", {}, {"--annotation=!MQ"}, false, {"--annotation=!DP,!MQ"}},
      {"GVCFtyper", {}, {"--max_alt_alleles=100", "--emit_mode=VARIANT", "--call_conf=30.0", "--emit_conf=3e1"}, true},
  };
  const std::map<std::string, partrecord::ValueAsTaken> readers = {{"DOzoduduvodu", &DOzoduduvodu::valueAsTaken},
                                                                   {"Genotyper", &Genotyper::valueAsTaken},
                                                                   {"GVCFtyper", nullptr},
                                                                   {"Haplotyper", &Haplotyper::valueAsTaken}};
  for (const auto& c : cases) {
    std::vector<OptionDesc> table = tableOf(c.algorithm);
    table.push_back(OptionDesc{nullptr, 0, 0, nullptr});
    const auto record = [&](const Words& extra) {
      Words words = {c.algorithm};
      words.insert(words.end(), c.run.begin(), c.run.end());
      words.insert(words.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(&w[0]);
      argv.push_back(nullptr);
      return partrecord::parsedOptions(table.data(), static_cast<int>(words.size()), argv.data(),
                                       partoptions::of(c.algorithm), {}, {}, readers.at(c.algorithm));
    };
    const std::vector<partrecord::Option> without = record(c.against), with = record(c.spelled);
    const bool same = with.size() == without.size() &&
                      std::equal(with.begin(), with.end(), without.begin(),
                                 [](const partrecord::Option& a, const partrecord::Option& b) { return a.sameAs(b); });
    std::string words;
    for (const std::string& w : c.run) words += " " + w;
    for (const std::string& w : c.against) words += " " + w;
    words += " then";
    for (const std::string& w : c.spelled) words += " " + w;
    EXPECT_EQ(same, c.same) << c.algorithm << words;
  }
}

// The cases of the audit: the emit mode or the ploidy given twice, the options that depend on
// them given too. The run would take the last value, so set-up refuses, naming the option; the
// options that are lists (annotations, inputs, known sites, score files) take every value.
TEST(PartOptions, AnOptionTakenOnceGivenTwiceWithTwoValuesIsRefused) {
  testutil::TempDir dir;
  std::ofstream(dir.file("a.vcf")) << "one\n";
  std::ofstream(dir.file("b.vcf")) << "two\n";
  const std::string a = dir.file("a.vcf"), b = dir.file("b.vcf");
  const struct {
    const char* algorithm;
    std::vector<std::string> words;
    const char* refused;  // the option named, or null
  } cases[] = {
      {"Haplotyper", {"--emit_mode=variant", "--emit_mode=gvcf", "--gq_bands=1-60,60-99/10"}, "--emit_mode"},
      {"Haplotyper", {"--emit_mode=gvcf", "--emit_mode=variant", "--call_conf=5"}, "--emit_mode"},
      {"Haplotyper", {"--emit_mode=gvcf", "--ploidy=1", "--ploidy=2", "--phasing=0"}, "--ploidy"},
      {"Haplotyper", {"--dbsnp", a, "-d", b}, "--dbsnp"},
      {"Genotyper", {"--var_type=snp", "--var_type=indel"}, "--var_type"},
      {"DOzoduduvodu", {"--tumor_sample=T", "--tumor_sample=N"}, "--tumor_sample"},
      {"QualCal", {"--known_sites", a, "-k", b}, nullptr},
      {"Haplotyper", {"--annotation=A", "--annotation=B", "--emit_mode=gvcf", "--emit_mode=GVCF"}, nullptr},
      {"Haplotyper", {"--kmer_sizes=10,25", "--kmer_sizes=+30"}, nullptr},
      // DOzoduduvodu takes one list ("+30" adds to the default): a second would replace the first.
      {"DOzoduduvodu", {"--kmer_sizes=10", "--kmer_sizes=+30"}, "--kmer_sizes"},
      {"DOzoduduvodu", {"--kmer_sizes=+30", "--kmer_sizes=+30"}, nullptr},
      {"Genotyper", {"--annotation=A", "--annotation=B"}, nullptr},
      {"GVCFtyper", {"-v", a, "--vcf", b}, nullptr},
      {"DOzoduduvodu", {"--pon", a, "--pon", b, "--cosmic", a, "--cosmic", b}, nullptr},
      {"Dedup", {"--score_info", a, "--score_info", b}, nullptr},
      {"Realigner", {"--known_sites", a, "--known_sites", b}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<OptionDesc> table = tableOf(c.algorithm);
    table.push_back(OptionDesc{nullptr, 0, 0, nullptr});
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), c.algorithm);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::string text = c.algorithm;
    for (const std::string& w : c.words) text += " " + w;
    try {
      partrecord::parsedOptions(table.data(), static_cast<int>(words.size()), argv.data(), partoptions::of(c.algorithm));
      EXPECT_EQ(c.refused, nullptr) << text;
    } catch (const std::invalid_argument& e) {
      ASSERT_NE(c.refused, nullptr) << text << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find(std::string(c.algorithm) + ": " + c.refused + " is given twice"), 0u)
          << text << ": " << e.what();
    }
  }
}

// --skip_no_coor changes only the parts of algorithms that read the reads without coordinates,
// --shard_param only those whose output depends on the traversal step; the read filter's table
// is in the record by its content, whatever its name.
TEST(PartOptions, DriverOptionsEnterTheRecordsOfTheAlgorithmsTheyChange) {
  testutil::TempDir dir;
  std::ofstream(dir.file("a.table")) << "one table\n";
  std::ofstream(dir.file("b.table")) << "one table\n";
  std::ofstream(dir.file("c.table")) << "another table\n";
  auto options = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return partoptions::driverOptions(kDriverOptions, static_cast<int>(words.size()), argv.data(), "1000000/500", true);
  };
  auto names = [](const std::vector<partrecord::Option>& list) {
    std::string text;
    for (const partrecord::Option& o : list) text += o.name + " ";
    return text;
  };
  const std::vector<partrecord::Option> run = options({"driver", "--skip_no_coor", "--shard_param", "/500", "-t", "4"});
  const struct {
    const char* algorithm;
    bool readsUnmapped;
    const char* kept;
  } cases[] = {
      {"ReadWriter", true, "skip_no_coor "},
      {"Haplotyper", false, ""},
      {"LocusCollector", true, "skip_no_coor shard_param "},
      {"LocusCollector", false, "shard_param "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(partoptions::forAlgorithm(run, c.algorithm, c.readsUnmapped)), c.kept) << c.algorithm;
  }
  EXPECT_EQ(partoptions::forAlgorithm(run, "LocusCollector", false)[0].value, "1000000/500");
  const auto filter = [&](const std::string& table) {
    for (const partrecord::Option& o : options({"driver", "--read_filter", "QualCalFilter,table=" + dir.file(table) + ",prior=30"})) {
      if (o.name == "read_filter") return o;
    }
    return partrecord::Option();
  };
  // --cram_read_options once, as the run takes it: decode_md=0 where a CRAM input is read, the
  // one setting that changes a read (its MD and NM tags); --shard_param once, as the run took it,
  // also where given twice alike.
  const auto taken = [](std::vector<std::string> words, bool cramInputs) {
    words.insert(words.begin(), "driver");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::string text;
    for (const partrecord::Option& o :
         partoptions::driverOptions(kDriverOptions, static_cast<int>(words.size()), argv.data(), "1000000/500", cramInputs)) {
      if (o.name == "cram_read_options" || o.name == "shard_param") text += o.name + ":" + o.value + " ";
    }
    return text;
  };
  const std::string step = "shard_param:1000000/500 ";
  const struct {
    std::vector<std::string> words;
    bool cramInputs;
    std::string record;
  } cram[] = {
      {{"--cram_read_options", "decode_md=0"}, true, step + "cram_read_options:decode_md=0 "},
      {{"--cram_read_options=verbose=1,decode_md=00", "--cram_read_options", "ignore_md5"}, true,
       step + "cram_read_options:decode_md=0 "},
      {{"--cram_read_options", "decode_md=0"}, false, step},
      {{"--cram_read_options", "ignore_md5=1,ignore_crc32=1,verbose=1,decode_md=1"}, true, step},
      {{"--cram_read_options", "decode_md=0", "--cram_read_options", "decode_md=00"}, true,
       step + "cram_read_options:decode_md=0 "},
      {{"--cram_read_options", "decode_md=1", "--cram_read_options", "decode_md"}, true, step},
      {{"--shard_param", "1000000/500", "--shard_param=1000000/500"}, true, step},
  };
  for (const auto& c : cram) {
    std::string text;
    for (const std::string& w : c.words) text += " " + w;
    EXPECT_EQ(taken(c.words, c.cramInputs), c.record) << text << (c.cramInputs ? " (CRAM)" : " (BAM)");
  }
  EXPECT_TRUE(filter("a.table").sameAs(filter("b.table")));
  EXPECT_FALSE(filter("a.table").sameAs(filter("c.table")));
  EXPECT_EQ(filter("a.table").value.find("a.table"), std::string::npos) << filter("a.table").value;
}

}  // namespace
