// Mistakes on the command line end the run at set-up with status 1 and a message that names
// what was wrong and what is allowed, and leave no file behind; the forms an output's name
// promises are the forms written.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::entries;

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

// "{d}" in a command stands for the run's directory, "{data}" for the bundled data, "{bams}" for
// the BAMs made once for all rows.
std::string expand(std::string text, const std::string& dir, const std::string& bams) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{d}", dir}, {"{data}", kData}, {"{bams}", bams}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// A VCF with one INFO field (QD) and a gVCF that a single-sample caller wrote, over the bundled
// reference's contigs.
void writeFixtures(const std::string& dir) {
  const std::string contigs =
      "##contig=<ID=chr1,length=60000>\\n##contig=<ID=chr2,length=40000>\\n##contig=<ID=chrM,length=16569>\\n";
  testutil::check("printf '##fileformat=VCFv4.2\\n" + contigs +
                  "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\\n"
                  "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
                  "chr1\\t100\\t.\\tA\\tC\\t50\\tPASS\\tQD=10\\n' | bgzip > " +
                  dir + "/calls.vcf.gz && tabix -p vcf " + dir + "/calls.vcf.gz");
  testutil::check("printf '##fileformat=VCFv4.2\\n##ALT=<ID=NON_REF,Description=\"any\">\\n" + contigs +
                  "##KorvalinCommandLine.Haplotyper=<ID=Haplotyper>\\n"
                  "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\tFORMAT\\tS1\\n"
                  "chr1\\t1\\t.\\tA\\t<NON_REF>\\t.\\t.\\tEND=100\\tGT\\t0/0\\n' | bgzip > " +
                  dir + "/a.g.vcf.gz");
  testutil::check("cp " + dir + "/a.g.vcf.gz " + dir + "/b.g.vcf.gz");
  // Known sites compressed with gzip, not bgzip.
  testutil::check("printf '##fileformat=VCFv4.2\\n" + contigs +
                  "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
                  "chr1\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n' | gzip > " +
                  dir + "/known.vcf.gz");
}

// BAMs that cannot be fetched from: one without an index, one with only a .csi, one sorted by name.
void writeBamFixtures(const std::string& dir) {
  testutil::check("cp " + kData + "/sample.bam " + dir + "/noindex.bam && cp " + kData + "/sample.bam " + dir +
                  "/csi.bam && samtools index -c " + dir + "/csi.bam && samtools sort -n -o " + dir + "/byname.bam " +
                  kData + "/sample.bam");
}

}  // namespace

TEST(CommandLine, MistakesAreRefusedAtSetUpNamingTheCause) {
  const std::string ref = "-r {data}/ref.fa";
  const std::string bam = ref + " -i {data}/sample.bam";
  const std::string pair = ref + " -i {data}/onco/tumor.bam -i {data}/onco/normal.bam";
  const std::string samples = " --tumor_sample TUMOR --normal_sample NORMAL";
  const struct {
    std::string args;
    std::vector<std::string> words;
  } cases[] = {
      // Unknown options, and option-looking words where an output belongs.
      {bam + " --algo MeanQualityByCycle --foo", {"MeanQualityByCycle: unknown option --foo"}},
      {bam + " --algo ReadWriter --bogus {d}/o.bam", {"ReadWriter: unknown option --bogus"}},
      {bam + " --algo ReadWriter -t 2 {d}/o.bam", {"ReadWriter: unknown option -t", "driver options go before --algo"}},
      {bam + " --algo Haplotyper --call_conf", {"Haplotyper: option --call_conf needs a value"}},
      {bam + " --algo ReadWriter -- -x", {"ReadWriter: unknown option -x", "may not begin with '-'"}},
      // Output names that promise a form the writer does not write.
      {bam + " --algo ReadWriter {d}/x.sam", {"cannot write {d}/x.sam", "BAM (.bam) or CRAM (.cram)"}},
      {bam + " --algo Haplotyper {d}/x.bcf", {"cannot write {d}/x.bcf", "VCF (.vcf)", ".vcf.bgz"}},
      {bam + " --algo AlignmentStat {d}/a.txt.gz", {"AlignmentStat: cannot write {d}/a.txt.gz", "plain text"}},
      // The extension in any case, of every output and side output, says the form written.
      {bam + " --algo QualCal {d}/r.table.gz", {"QualCal: cannot write {d}/r.table.gz: the name says .gz but QualCal writes plain text"}},
      {"--algo QualCal --plot --before {d}/missing.table {d}/plot.csv.GZ",
       {"QualCal: cannot write {d}/plot.csv.GZ: the name says .gz but QualCal writes plain text"}},
      {bam + " --algo Dedup --score_info {d}/s.gz --metrics {d}/m.gz {d}/o.bam",
       {"Dedup: cannot write {d}/m.gz: the name says .gz but Dedup writes plain text"}},
      {bam + " --algo GCBias --summary {d}/s.txt.gz {d}/gc.txt", {"GCBias: cannot write {d}/s.txt.gz: the name says .gz"}},
      {bam + " --algo RNASplitReadsAtJunction --splices_hist {d}/s.Gz {d}/o.bam",
       {"RNASplitReadsAtJunction: cannot write {d}/s.Gz: the name says .gz"}},
      {bam + " --algo CoverageMetrics {d}/cov.gz", {"CoverageMetrics: cannot write {d}/cov.gz: the name says .gz"}},
      {pair + " --algo ZUviv" + samples + " --call_stats_out {d}/c.txt.gz {d}/o.vcf",
       {"ZUviv: cannot write {d}/c.txt.gz: the name says .gz but ZUviv writes plain text"}},
      {pair + " --algo ZUviv" + samples + " {d}/o.bam", {"ZUviv: cannot write {d}/o.bam: the name says .bam", "VCF (.vcf)"}},
      {ref + " --algo VarCal -v {d}/calls.vcf.gz --resource {d}/calls.vcf.gz --resource_param known,known=true,"
             "training=true,truth=true,prior=10 --tranches_file {d}/t.txt.gz --annotation QD {d}/o.recal.vcf",
       {"VarCal: cannot write {d}/t.txt.gz: the name says .gz but VarCal writes plain text"}},
      {bam + " --algo LocusCollector {d}/s.bam", {"LocusCollector: cannot write {d}/s.bam: the name says .bam"}},
      {bam + " --algo ReadWriter --output_format BAM {d}/o.cram",
       {"ReadWriter: cannot write {d}/o.cram: the name says .cram but --output_format BAM writes BAM"}},
      {bam + " --algo ReadWriter {d}/o.Sam", {"ReadWriter: cannot write {d}/o.Sam: the name says .sam", "BAM (.bam) or CRAM (.cram)"}},
      // A word among the driver options that no option takes, and an abbreviation of several
      // options, are refused rather than dropped or read as one of them.
      {ref + " -i {data}/onco/tumor.bam {data}/onco/normal.bam --algo ReadWriter {d}/o.bam",
       {"Unexpected word '{data}/onco/normal.bam' after '-i {data}/onco/tumor.bam'", "give -i again for each value"}},
      {bam + " --interval chr1:1000-2000 chr2:1000-2000 --algo ReadWriter {d}/o.bam",
       {"Unexpected word 'chr2:1000-2000' after '--interval chr1:1000-2000'",
        "join its regions with commas (--interval chr1:1000-2000,chr2:1000-2000)"}},
      {bam + " --algo Genotyper --emit 10 {d}/o.vcf",
       {"Genotyper: option '--emit' is ambiguous; possibilities: '--emit_conf' '--emit_mode'"}},
      {pair + " --algo ZUviv" + samples + " --min_tumor 0.3 {d}/o.vcf",
       {"ZUviv: option '--min_tumor' is ambiguous; possibilities: '--min_tumor_lod' '--min_tumor_allele_frac'"}},
      // Values nobody can mean.
      {bam + " --algo Haplotyper --call_conf -5 {d}/o.vcf", {"Haplotyper: invalid call_conf -5 (must be a number of at least 0)"}},
      {bam + " --algo Genotyper --emit_conf -5 {d}/o.vcf", {"Genotyper: invalid emit_conf -5 (must be a number of at least 0)"}},
      {ref + " --algo GVCFtyper --call_conf -5 {d}/o.vcf {d}/b.g.vcf.gz", {"GVCFtyper: invalid call_conf -5"}},
      {ref + " --algo GVCFtyper --max_alt_alleles 0 {d}/o.vcf {d}/b.g.vcf.gz",
       {"GVCFtyper: invalid max_alt_alleles 0 (must be an integer of at least 1)"}},
      {bam + " --algo Haplotyper --prune_factor -2 {d}/o.vcf", {"Haplotyper: invalid prune_factor -2 (must be an integer of at least 0)"}},
      {bam + " --algo Haplotyper --emit_mode gcvf {d}/o.vcf", {"invalid emit_mode gcvf (must be one of variant, confident, all, gvcf)"}},
      {bam + " --algo Haplotyper --annotation FooBar {d}/o.vcf", {"Haplotyper: unknown annotation FooBar (must be one of", "QD"}},
      {bam + " --algo Genotyper --var_type snps {d}/o.vcf", {"invalid var_type snps (must be one of snp, indel, both"}},
      {bam + " --interval_padding -500 --algo ReadWriter {d}/o.bam", {"Invalid interval_padding -500 (must be an integer of at least 0)"}},
      {ref + " --algo ApplyVarCal --sensitivity 200 {d}/o.vcf", {"ApplyVarCal: invalid sensitivity 200 (must be a number from 0 to 100)"}},
      {bam + " --algo ReadWriter --output_format SAM {d}/o.bam", {"ReadWriter: invalid output_format SAM (must be one of BAM, CRAM)"}},
      {bam + " --algo CoverageMetrics --min_base_qual 100 --max_base_qual 50 {d}/cov",
       {"CoverageMetrics: min_base_qual 100 is above max_base_qual 50"}},
      // Files the options name, and combinations, found before anything is read.
      {bam + " --algo Genotyper -d {d}/missing.vcf.gz {d}/o.vcf",
       {"Genotyper: cannot read the --dbsnp file {d}/missing.vcf.gz: the file does not exist"}},
      {pair + " --algo DOzoduduvodu" + samples + " --pon {d}/missing.vcf {d}/o.vcf", {"DOzoduduvodu: cannot read the --pon file"}},
      {pair + " --algo ZUviv" + samples + " --cosmic {d}/missing.vcf {d}/o.vcf", {"ZUviv: cannot read the --cosmic file"}},
      {"-i {data}/sample.bam --algo ReadWriter {d}/o.cram", {"ReadWriter: CRAM output {d}/o.cram needs the reference (-r)"}},
      {"--algo QualCal --plot --before {d}/missing.table {d}/plot.csv", {"QualCal: cannot read the --before file"}},
      {bam + " --shard chr1:1-1000 --algo AlignmentStat {d}/a.txt", {"AlignmentStat does not support sharded traversal mode"}},
      {ref + " --algo VarCal -v {d}/calls.vcf.gz --resource {d}/calls.vcf.gz --resource_param known,known=true,training=true,"
             "truth=true,prior=10 --tranches_file {d}/t.txt --annotation QDX {d}/o.recal.vcf",
       {"VarCal: --annotation QDX is not an INFO field of {d}/calls.vcf.gz (its INFO fields: QD)"}},
      {bam + " --algo Dedup --score_info {d}/calls.vcf.gz {d}/o.bam", {"Dedup: --score_info {d}/calls.vcf.gz is not a score file"}},
      // Messages that say the fix.
      {bam + " --read_filter Foo,table={d}/r.table --algo ReadWriter {d}/o.bam",
       {"Unknown read filter name Foo in --read_filter Foo,table={d}/r.table: the read filters are QualCalFilter "
        "(--read_filter QualCalFilter,table=TABLE"}},
      {ref + " --algo VarCal -v {d}/calls.vcf.gz --resource {d}/calls.vcf.gz --resource_param known "
             "--tranches_file {d}/t.txt --annotation QD {d}/o.recal.vcf",
       {"VarCal: cannot parse training data source known: --resource_param takes NAME,KEY=VALUE,...",
        "e.g. hapmap,known=false,training=true,truth=true,prior=15"}},
      {bam + " --algo Haplotyper --ploidy 100000 {d}/o.vcf",
       {"Haplotyper: invalid ploidy 100000 (must be an integer from 1 to 1412)"}},
      {bam + " --interval {d}/missing.bed --algo ReadWriter {d}/o.bam", {"Invalid --interval {d}/missing.bed: the file does not exist"}},
      {bam + " --interval chr1:1-100 --interval chr1:200-300 --algo ReadWriter {d}/o.bam",
       {"--interval given twice", "comma-separated list"}},
      // The output name left out: the first gVCF would be overwritten by the joint calls.
      {ref + " --algo GVCFtyper {d}/a.g.vcf.gz {d}/b.g.vcf.gz", {"GVCFtyper: output {d}/a.g.vcf.gz is a gVCF: is the output name missing?"}},
      {"--help --algo Foo", {"Unknown algo Foo"}},
      // Inputs in a form that cannot be read, named with the fix.
      {ref + " -i {bams}/noindex.bam --algo ReadWriter {d}/o.bam",
       {"no index found for {bams}/noindex.bam: tried {bams}/noindex.bam.bai, {bams}/noindex.bai", "run `samtools index"}},
      {ref + " -i {bams}/csi.bam --algo ReadWriter {d}/o.bam", {"{bams}/csi.bam.csi is a .csi index", "run `samtools index"}},
      {ref + " -i {bams}/byname.bam --algo ReadWriter {d}/o.bam",
       {"{bams}/byname.bam is not coordinate-sorted (its header says SO:queryname)", "samtools sort"}},
      {bam + " --algo Realigner -k {d}/known.vcf.gz {d}/o.bam", {"{d}/known.vcf.gz", "the file is gzip, not bgzip"}},
  };
  testutil::TempDir bams;
  writeBamFixtures(bams.path());
  for (const auto& c : cases) {
    testutil::TempDir dir;
    writeFixtures(dir.path());
    const std::vector<std::string> before = entries(dir.path());
    const std::string args = expand(c.args, dir.path(), bams.path());
    const testutil::RunResult r = testutil::run(kDriver + " " + args);
    EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
    for (const std::string& word : c.words) {
      EXPECT_NE(r.err.find(expand(word, dir.path(), bams.path())), std::string::npos)
          << args << "\nwants: " << word << "\n" << r.err;
    }
    EXPECT_EQ(entries(dir.path()), before) << args;
  }
}

// An extension in upper or mixed case gives the form it names, as in lower case: out.CRAM is a
// CRAM with the indexes of out.cram, calls.VCF.GZ bgzip with a tabix index, each with the same
// records.
TEST(CommandLine, UpperCaseExtensionsGiveTheFormTheyName) {
  testutil::TempDir lower, upper;
  const std::string run = kDriver + " -r " + kData + "/ref.fa -i " + kData + "/sample.bam --interval chr1:1-30000";
  testutil::check(run + " --algo ReadWriter " + lower.file("out.cram") + " --algo Haplotyper " + lower.file("calls.vcf.gz"));
  testutil::check(run + " --algo ReadWriter " + upper.file("out.CRAM") + " --algo Haplotyper " + upper.file("calls.VCF.GZ"));
  std::vector<std::string> names = entries(lower.path());
  for (std::string& n : names) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"out.cram", "out.CRAM"}, {"calls.vcf.gz", "calls.VCF.GZ"}}) {
      if (n.compare(0, from.size(), from) == 0) n = to + n.substr(from.size());
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries(upper.path()), names);
  const std::string kind = testutil::check("htsfile " + upper.file("out.CRAM"));
  EXPECT_NE(kind.find("CRAM version"), std::string::npos) << kind;
  EXPECT_EQ(testutil::check("samtools view " + upper.file("out.CRAM") + " chr1:1-10000 | md5sum"),
            testutil::check("samtools view " + lower.file("out.cram") + " chr1:1-10000 | md5sum"));
  testutil::check("bgzip -t " + upper.file("calls.VCF.GZ"));
  const std::string records = testutil::check("bcftools view -H " + upper.file("calls.VCF.GZ") + " chr1:1-30000");
  EXPECT_FALSE(records.empty());
  EXPECT_EQ(records, testutil::check("bcftools view -H " + lower.file("calls.vcf.gz") + " chr1:1-30000"));
}

// ".bgz" is the name large public VCFs take for bgzip: written as ".gz" is, with a tabix index.
TEST(CommandLine, BgzOutputIsBgzipWithTabixIndex) {
  testutil::TempDir dir;
  const std::string run = kDriver + " -r " + kData + "/ref.fa -i " + kData + "/sample.bam --interval chr1:1-30000 --algo Haplotyper ";
  testutil::check(run + dir.file("calls.vcf.bgz"));
  testutil::check(run + dir.file("calls.vcf.gz"));
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"calls.vcf.bgz", "calls.vcf.bgz.tbi", "calls.vcf.gz", "calls.vcf.gz.tbi"}));
  testutil::check("bgzip -t " + dir.file("calls.vcf.bgz"));
  const std::string records = testutil::check("bcftools view -H " + dir.file("calls.vcf.bgz"));
  EXPECT_FALSE(records.empty());
  EXPECT_EQ(records, testutil::check("bcftools view -H " + dir.file("calls.vcf.gz")));
  EXPECT_EQ(testutil::check("tabix -l " + dir.file("calls.vcf.bgz")), "chr1\n");
}
