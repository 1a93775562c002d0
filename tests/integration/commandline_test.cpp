// Mistakes on the command line end the run at set-up with status 1 and a message that names
// what was wrong and what is allowed, and leave no file behind; the forms an output's name
// promises are the forms written.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace {

using testutil::entries;

// Both paths need to be absolute, because the commands of the first two tests change into a
// temporary folder before they start the driver or read the data.
const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

// "{d}" in a command stands for the run's directory, "{data}" for the bundled data, "{bams}" for
// the BAMs made once for all rows.
std::string expand(std::string text, const std::string& dir, const std::string& bams) {
  // The first pair spells out its type because the type of the list is deduced from it; the bare
  // braces after it give the compiler nothing to deduce from. The order of the keys does not
  // matter: "{d}" is not found inside "{data}", since the closing brace is part of the key.
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{d}", dir}, {"{data}", kData}, {"{bams}", bams}}) {
    // Every search starts again at the beginning of the text, so a key that occurs several times
    // is replaced everywhere. It also means that a value must not contain its own key, or the loop
    // would never end. With dir /tmp/x, "{d}/a.bed {d}/b.bed" becomes "/tmp/x/a.bed {d}/b.bed" and
    // then "/tmp/x/a.bed /tmp/x/b.bed".
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// Every entry of a folder with the content of each file (a folder reads as empty).
std::vector<std::pair<std::string, std::string>> contents(const std::string& dir) {
  // The pairs keep the order in which entries lists the names, and two results are compared as
  // vectors. Equality therefore means the same names in the same order with the same bytes, so a
  // file that was added, removed or rewritten makes the difference.
  std::vector<std::pair<std::string, std::string>> all;
  // A folder contributes its name with empty content, so a new subfolder is noticed but a change
  // inside one is not.
  for (const std::string& name : entries(dir)) all.emplace_back(name, testutil::readFile(dir + "/" + name));
  return all;
}

// A VCF with one INFO field (QD) and a gVCF that a single-sample caller wrote, over the bundled
// reference's contigs.
void writeFixtures(const std::string& dir) {
  // The doubled backslash leaves a backslash and an n in the command, which the shell's printf
  // turns into a line break. The lengths have to agree with the bundled reference: rows expect
  // messages that quote 60000 bases for chr1 and 40000 for chr2 in ref.fa.
  const std::string contigs =
      "##contig=<ID=chr1,length=60000>\\n##contig=<ID=chr2,length=40000>\\n##contig=<ID=chrM,length=16569>\\n";
  // The whole VCF is the format string of printf, so a percent sign added to it would be read as a
  // conversion. QD has to remain the only INFO field, because the row that asks for QDX expects
  // the message to end in "(its INFO fields: QD)". The file is bgzipped and indexed, so rows that
  // use it as a call set or a resource are refused for the slip they test and not for the state of
  // the file.
  testutil::check("printf '##fileformat=VCFv4.2\\n" + contigs +
                  "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\\n"
                  "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
                  "chr1\\t100\\t.\\tA\\tC\\t50\\tPASS\\tQD=10\\n' | bgzip > " +
                  dir + "/calls.vcf.gz && tabix -p vcf " + dir + "/calls.vcf.gz");
  // One reference block covers chr1 from 1 to 100, with <NON_REF> as its only ALT allele. No index
  // is made here; the test of printed fixes, whose joint calls must go through, runs tabix on
  // a.g.vcf.gz itself.
  testutil::check("printf '##fileformat=VCFv4.2\\n##ALT=<ID=NON_REF,Description=\"any\">\\n" + contigs +
                  "##KorvalinCommandLine.Haplotyper=<ID=Haplotyper>\\n"
                  "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\tFORMAT\\tS1\\n"
                  "chr1\\t1\\t.\\tA\\t<NON_REF>\\t.\\t.\\tEND=100\\tGT\\t0/0\\n' | bgzip > " +
                  dir + "/a.g.vcf.gz");
  // A second gVCF is needed for the row that leaves the output name out: with a.g.vcf.gz and
  // b.g.vcf.gz given, the first stands where the output belongs and the second is still there as
  // an input.
  testutil::check("cp " + dir + "/a.g.vcf.gz " + dir + "/b.g.vcf.gz");
  // Known sites compressed with gzip, not bgzip.
  testutil::check("printf '##fileformat=VCFv4.2\\n" + contigs +
                  "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
                  "chr1\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n' | gzip > " +
                  dir + "/known.vcf.gz");
}

// BAMs that cannot be fetched from: one without an index, one with only a .csi, one sorted by name.
void writeBamFixtures(const std::string& dir) {
  // Only the BAM is copied, not its index, which is what leaves noindex.bam without one. csi.bam
  // gets its index from "samtools index -c", which writes a .csi and no .bai. "samtools sort -n"
  // orders by read name and records that in the header, which the expected message quotes as
  // SO:queryname.
  testutil::check("cp " + kData + "/sample.bam " + dir + "/noindex.bam && cp " + kData + "/sample.bam " + dir +
                  "/csi.bam && samtools index -c " + dir + "/csi.bam && samtools sort -n -o " + dir + "/byname.bam " +
                  kData + "/sample.bam");
  // Inputs that another tool must fix first: reads without read groups (no @RG line; reads
  // without an RG tag), reads without contigs (no @SQ line, its unplaced reads only), a
  // plain-text VCF without an index, a compressed BED file.
  const std::string sample = kData + "/sample.bam";
  // Here "\t" has a single backslash, so sed receives a real tab, the separator of SAM fields. For
  // norg.bam both the @RG lines and the RG tags go, so that no read points to a group the header
  // lacks. For nosq.bam awk keeps the header lines other than @SQ and the reads whose third
  // column, the contig, is "*"; a placed read would name a contig that the header no longer has.
  // The BAMs are indexed, so a missing index is not what gets them refused.
  testutil::check("cd " + dir + " && samtools view -h " + sample + " | grep -v '^@RG' | sed 's/\tRG:Z:[^\t]*//' | "
                  "samtools view -b -o norg.bam - && samtools index norg.bam && samtools view -h " + sample +
                  " | sed 's/\tRG:Z:[^\t]*//' | samtools view -b -o rgless.bam - && samtools index rgless.bam && "
                  "samtools view -h " + sample + " | awk '!/^@SQ/ && (/^@/ || $3 == \"*\")' | samtools view -b "
                  "-o nosq.bam - && samtools index nosq.bam && printf '##fileformat=VCFv4.2\\n"
                  "##contig=<ID=chr1,length=60000>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
                  "chr1\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n' > plain.vcf && printf 'chr1\\t0\\t1000\\n' | "
                  "gzip > x.bed.gz");
  // Inputs of another reference: reads with another length of chr2 or another name for it, a
  // CRAM read with a reference of the same names whose chr1 has other bases, an interval list
  // with another length of chr2; a bgzipped reference; a CRAM without an index; headers without
  // SO, without @HD, and read groups without SM.
  const std::string ref = kData + "/ref.fa";
  testutil::check("cd " + dir + " && samtools view -h " + sample + " | sed 's/^@SQ\tSN:chr2\tLN:40000/@SQ\tSN:chr2\t"
                  "LN:39000/' | samtools view -b -o len.bam - && samtools index len.bam && samtools view -h " + sample +
                  " | sed 's/chr2/chrX/g' | samtools view -b -o name.bam - && samtools index name.bam && "
                  "samtools view -C -T " + ref + " -o s.cram " + sample + " && samtools index s.cram && cp s.cram "
                  "nocrai.cram && sed '2y/ACGT/CGTA/' " + ref + " > other.fa && samtools faidx other.fa && "
                  "bgzip -c " + ref + " > refz.fa.gz && samtools faidx refz.fa.gz && (samtools dict " + ref +
                  " | sed 's/LN:40000/LN:41000/'; printf 'chr1\\t100\\t2000\\t+\\tx\\n') > other.interval_list");
  // A reference with the contigs in another order; one read group of the sample's under its ID
  // with another sample; a gVCF of a reference whose chr1 is longer.
  testutil::check("cd " + dir + " && samtools faidx " + ref + " chr2 chr1 chrM > reord.fa && samtools faidx reord.fa "
                  "&& samtools view -h " + sample + " | sed '/^@RG	ID:rg1/s/SM:sample1/SM:other/' | samtools view "
                  "-b -o rgsm.bam - && samtools index rgsm.bam && printf '##fileformat=VCFv4.2\n##ALT=<ID=NON_REF,"
                  "Description=\"any\">\n##contig=<ID=chr1,length=70000>\n##contig=<ID=chr2,length=40000>\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
                  "chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=100\tGT\t0/0\n' | bgzip > len.g.vcf.gz && "
                  "tabix -p vcf len.g.vcf.gz");
  // As in expand, the first pair carries the type for the whole list. The edit for noso matches
  // the @HD line literally, version 1.6 included: if the sample's header changed, sed would alter
  // nothing and the row would meet a sorted BAM. The edit for nosm touches only lines that hold
  // ID:rg1, which is why the expected message names rg1.
  for (const auto& [name, edit] : {std::pair<std::string, std::string>{"noso", "s/^@HD\tVN:1.6\tSO:coordinate/@HD\tVN:1.6/"},
                                   {"nohd", "/^@HD/d"}, {"nosm", "/ID:rg1/s/\tSM:sample1//"}}) {
    // The edit stands between single quotes in the shell command, so it may not contain one. Each
    // BAM is indexed after the edit, which leaves the changed header as the only thing wrong with
    // it.
    testutil::check("cd " + dir + " && samtools view -h " + sample + " | sed '" + edit + "' | samtools view -b -o " +
                    name + ".bam - && samtools index " + name + ".bam");
  }
}

}  // namespace

// Each row is one run of the driver in a folder of its own that holds the same small inputs. A row
// passes when the status is 1, when every expected phrase stands exactly once in the error output,
// and when the folder afterwards is byte for byte what it was before. To add a case, add a row; a
// new input file belongs in writeFixtures if a run could harm it, or in writeBamFixtures if it is
// costly to make.
TEST(CommandLine, MistakesAreRefusedAtSetUpNamingTheCause) {
  // The placeholders stay in these strings until the loop expands them, since the folders do not
  // exist yet when the table is built. The prefixes do not end in a space, so what a row adds has
  // to begin with one.
  const std::string ref = "-r {data}/ref.fa";
  const std::string bam = ref + " -i {data}/sample.bam";
  // The two inputs hold the samples TUMOR and NORMAL, in this order. Messages that list the
  // samples of the inputs are expected to name them in the same order.
  const std::string pair = ref + " -i {data}/onco/tumor.bam -i {data}/onco/normal.bam";
  // Kept apart from the inputs because these are options of the algorithm: they have to follow
  // "--algo NAME", while -r and -i come before it. Rows that test the sample names themselves
  // leave this string out and write their own.
  const std::string samples = " --tumor_sample TUMOR --normal_sample NORMAL";
  const struct {
    // Everything after the driver's path, as shell text: quotes, empty words and redirections work
    // as they do at a prompt. In the rows that end in "< {data}/sample.bam", the shell opens the
    // file, and the driver is given only a name of its standard input.
    std::string args;
    // Phrases that must all appear in the error output, in any order. They may hold placeholders
    // too. Several short phrases are used where the text between them is left open, such as the
    // MD5 computed for chr1 of other.fa, which stands between two phrases of its row.
    std::vector<std::string> words;
  } cases[] = {
      // An empty file name, as an unset variable leaves it, is no option left out.
      {bam + " --algo Haplotyper --given '' {d}/o.vcf", {"Haplotyper: --given is given an empty file name"}},
      {bam + " --algo Haplotyper --dbsnp '' {d}/o.vcf", {"Haplotyper: -d (--dbsnp) is given an empty file name"}},
      {bam + " --algo Genotyper --given '' {d}/o.vcf", {"Genotyper: --given is given an empty file name"}},
      {bam + " --algo Genotyper -d '' {d}/o.vcf", {"Genotyper: -d (--dbsnp) is given an empty file name"}},
      {ref + " --algo GVCFtyper --dbsnp= -v {d}/a.g.vcf.gz {d}/o.vcf", {"GVCFtyper: -d (--dbsnp) is given an empty file name"}},
      {pair + " --algo ZUviv" + samples + " --dbsnp '' {d}/o.vcf", {"ZUviv: -d (--dbsnp) is given an empty file name"}},
      {bam + " --algo Realigner --interval_list '' {d}/o.bam", {"Realigner: --interval_list is given an empty file name"}},
      {bam + " --algo Dedup --score_info {d}/s.gz --metrics '' {d}/o.bam", {"Dedup: --metrics is given an empty file name"}},
      {pair + " --algo DOzoduduvodu" + samples + " --pon '' {d}/o.vcf", {"DOzoduduvodu: --pon is given an empty file name"}},
      {pair + " --algo Pairvex" + samples + " --cosmic '' {d}/o.vcf", {"Pairvex: --cosmic is given an empty file name"}},
      {bam + " -q '' --algo ReadWriter {d}/o.bam", {"-q (--qual_cal) is given an empty file name"}},
      {"-r '' -i {data}/sample.bam --algo ReadWriter {d}/o.bam", {"-r (--reference) is given an empty file name"}},
      // A file name is a file, not a number: 01 and 1 are two files.
      {bam + " --algo Dedup --score_info {d}/s.gz --metrics {d}/01 --metrics {d}/1 {d}/o.bam",
       {"Dedup: --metrics is given twice, as {d}/01 and as {d}/1: it takes one value"}},
      // A name is its words, not a number: 01 and 1 are two samples.
      {pair + " --algo DOzoduduvodu --normal_sample NORMAL --tumor_sample 01 --tumor_sample 1 {d}/o.vcf",
       {"DOzoduduvodu: --tumor_sample is given twice, as 01 and as 1: it takes one value"}},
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
       {"--interval given twice", "comma-separated list (--interval chr1:1-100,chr1:200-300)"}},
      // A driver option that takes one value, given again with another, as an algorithm's is.
      {"-r {data}/ref.fa -r {bams}/reord.fa -i {data}/sample.bam --algo ReadWriter {d}/o.bam",
       {"-r (--reference) is given twice, as {data}/ref.fa and as {bams}/reord.fa: it takes one value; give it once"}},
      {bam + " -t 2 --thread_count 3 --algo ReadWriter {d}/o.bam",
       {"-t (--thread_count) is given twice, as 2 and as 3: it takes one value; give it once"}},
      {bam + " --interval chr1 --interval_padding 5 --interval_padding 0 --algo ReadWriter {d}/o.bam",
       {"--interval_padding is given twice, as 5 and as 0: it takes one value; give it once"}},
      {bam + " --shard_param 5000/100 --shard_param 20000 --algo ReadWriter {d}/o.bam",
       {"--shard_param is given twice, as 5000/100 and as 20000: it takes one value; give it once"}},
      // An algorithm's option that takes one value, side outputs too: the run would write the last.
      {bam + " --algo GCBias --summary {d}/a.txt --summary {d}/b.txt {d}/gc.txt",
       {"GCBias: --summary is given twice, as {d}/a.txt and as {d}/b.txt: it takes one value; give it once"}},
      {bam + " --algo Dedup --score_info {d}/calls.vcf.gz --metrics {d}/a.txt --metrics {d}/b.txt {d}/o.bam",
       {"Dedup: --metrics is given twice, as {d}/a.txt and as {d}/b.txt: it takes one value; give it once"}},
      {pair + " --algo ZUviv" + samples + " --call_stats_out {d}/a.txt --call_stats_out {d}/b.txt {d}/o.vcf",
       {"ZUviv: --call_stats_out is given twice, as {d}/a.txt and as {d}/b.txt: it takes one value; give it once"}},
      {bam + " --algo ReadWriter --bam_compression 1 --bam_compression 9 {d}/o.bam",
       {"ReadWriter: --bam_compression is given twice, as 1 and as 9: it takes one value; give it once"}},
      {ref + " --algo GVCFtyper -d {d}/calls.vcf.gz --dbsnp {d}/known.vcf.gz {d}/o.vcf {d}/b.g.vcf.gz",
       {"GVCFtyper: -d (--dbsnp) is given twice, as {d}/calls.vcf.gz and as {d}/known.vcf.gz: it takes one value; "
        "give it once"}},
      {bam + " --algo ContaminationAssessment --min_basecount 9200000000000000001 {d}/c.txt",
       {"ContaminationAssessment: invalid min_basecount 9200000000000000001 (must be an integer from 0 to "
        "9200000000000000000)"}},
      // A setting of the CRAM options or of a read filter given two values, in two uses or in
      // one; a list that would replace the k-mer sizes before it; two names of one value given
      // two values.
      {bam + " --algo ReadWriter --cram_options version=3.0 --cram_options version=2.1 {d}/o.cram",
       {"ReadWriter: --cram_options gives version twice, as version=3.0 and as version=2.1: a setting takes one "
        "value; give it once"}},
      {bam + " --algo Realigner --cram_options version=3.0,no_ref=1,version=2.1 {d}/o.cram",
       {"Realigner: --cram_options gives version twice, as version=3.0 and as version=2.1"}},
      {bam + " --cram_read_options decode_md=0 --cram_read_options verbose=0,decode_md --algo ReadWriter {d}/o.bam",
       {"--cram_read_options gives decode_md twice, as decode_md=0 and as decode_md: a setting takes one value; give "
        "it once"}},
      {bam + " --algo Realigner --cram_options bam_compression=9 --bam_compression 0 {d}/o.bam",
       {"Realigner: --cram_options and --bam_compression set one value, given as bam_compression=9 and as 0: give it "
        "once, by one of them"}},
      {bam + " --read_filter QualCalFilter,table={d}/r.table,min_qual=6,table={d}/s.table --algo ReadWriter {d}/o.bam",
       {"--read_filter QualCalFilter gives table twice, as table={d}/r.table and as table={d}/s.table: a setting "
        "takes one value; give it once"}},
      {bam + " --algo Haplotyper --kmer_sizes 10,25 --kmer_sizes 30 {d}/o.vcf",
       {"Haplotyper: --kmer_sizes is given twice, as 10,25 and as 30: a value without + replaces the values before "
        "it; give it once, first, and add to it with +"}},
      {bam + " --algo Haplotyper --kmer_sizes +30 --kmer_sizes 10,25 {d}/o.vcf",
       {"Haplotyper: --kmer_sizes is given twice, as +30 and as 10,25"}},
      {pair + " --algo DOzoduduvodu" + samples + " --kmer_sizes +30 --kmer_sizes +40 {d}/o.vcf",
       {"DOzoduduvodu: --kmer_sizes is given twice, as +30 and as +40: it takes one value; give it once"}},
      {pair + " --algo ZUviv --normal_sample NORMAL --tumor_sample TUMOR --pon_sample NORMAL {d}/o.vcf",
       {"ZUviv: --tumor_sample and --pon_sample set one value, given as TUMOR and as NORMAL: give it once, by one of "
        "them"}},
      {bam + " --algo ContaminationAssessment --beta_thresh 0.9 --trim_thresh 0.8 {d}/c.txt",
       {"ContaminationAssessment: --beta_thresh and --trim_thresh set one value, given as 0.9 and as 0.8: give it "
        "once, by one of them"}},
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
      // Refusals that name the option or file, the cause and the fix.
      {ref + " --algo VarCal -v {d}/calls.vcf.gz --resource {d}/calls.vcf.gz --resource_param t,training=true "
             "--tranches_file {d}/t.txt --annotation QD {d}/o.recal.vcf",
       {"VarCal: no --resource is a truth set: the tranches are cut by the share of truth sites kept; mark the "
        "resource that holds them with --resource_param NAME,...,truth=true"}},
      {ref + " --algo VarCal -v {d}/calls.vcf.gz --resource {d}/calls.vcf.gz --resource_param t,truth=true "
             "--tranches_file {d}/t.txt --annotation QD {d}/o.recal.vcf",
       {"VarCal: no --resource is a training set", "--resource_param NAME,...,training=true"}},
      {pair + " --algo DOzoduduvodu --tumor_sample TUMOR --normal_sample TUMOR {d}/o.vcf",
       {"DOzoduduvodu: --tumor_sample and --normal_sample both name 'TUMOR': the normal is another sample; give its "
        "name to --normal_sample (the inputs hold 'TUMOR', 'NORMAL')"}},
      {pair + " --algo ZUviv --tumor_sample NORMAL --normal_sample NORMAL {d}/o.vcf",
       {"ZUviv: --tumor_sample and --normal_sample both name 'NORMAL'"}},
      {pair + " --algo REri {d}/ev", {"REri: missing option --tumor_sample: name the tumour's sample (the inputs hold "
                                      "'TUMOR', 'NORMAL')"}},
      {pair + " --algo REri --tumor_sample TUMOR {d}/ev",
       {"REri: the input bam file has SM tags that are not being used: sample 'NORMAL' is not --tumor_sample 'TUMOR': "
        "name it with --normal_sample if it is the normal, or leave its reads out"}},
      {pair + " --algo Pairvex" + samples + " --svtype FOO {d}/o.vcf",
       {"Pairvex: invalid svtype FOO (must be DEL, DUP, INV, FUS or ALL, comma-separated; -TYPE leaves one out)"}},
      {pair + " --algo Pairvex" + samples + " --MinSVSize -1 {d}/o.vcf",
       {"Pairvex: invalid MinSVSize -1 (must be an integer of at least 0)"}},
      {pair + " --algo Pairvex" + samples + " --min_mapq 300 {d}/o.vcf",
       {"Pairvex: invalid min_mapq 300 (must be an integer from 0 to 255)"}},
      {pair + " --algo Pairvex" + samples + " --tumor_contamination_frac 2 {d}/o.vcf",
       {"Pairvex: invalid tumor_contamination_frac 2 (must be a number from 0 to 1)"}},
      {bam + " --algo Haplotyper --call_conf 1e300 {d}/o.vcf",
       {"Haplotyper: invalid call_conf 1e300 (must be a number from 0 to 3.40282e+38)"}},
      {bam + " --algo Haplotyper --emit_mode variant --gq_bands 1-2147483647/1 {d}/o.vcf",
       {"Haplotyper: invalid GQ bands 1-2147483647/1 (must be ascending bounds", "each from 1 to 100: GQ is at most 99)"}},
      {bam + " --algo CoverageMetrics --partition Sample {d}/cov",
       {"CoverageMetrics: unknown partition Sample (must be readgroup, or one or more of sample, library, platform, "
        "center, comma-separated)"}},
      {bam + " --call_conf 10 --algo Haplotyper {d}/o.vcf",
       {"Unknown option --call_conf: no driver option has this name; an algorithm's options go after its --algo NAME",
        "--help --algo NAME` lists them)"}},
      {bam + " --algo readwriter {d}/o.bam",
       {"Unknown algo readwriter: algorithm names are case-sensitive; did you mean ReadWriter?"}},
      {bam + " --algo ReadWriter -out.bam",
       {"ReadWriter: unknown option -o (-out.bam is read as options; a file name that begins with '-' is written "
        "./-out.bam)"}},
      {bam + " --algo Haplotyper {d}/a.vcf {d}/b.vcf",
       {"Haplotyper: extra argument after output: '{d}/b.vcf' follows the output '{d}/a.vcf'; Haplotyper takes one "
        "output, named last: remove the word, or give it after the option it belongs to"}},
      {ref + " -i {d}/calls.vcf.gz --algo ReadWriter {d}/o.bam",
       {"{d}/calls.vcf.gz is a VCF, not BAM or CRAM: -i takes reads; give a VCF to the option of the algorithm that "
        "reads it"}},
      {ref + " -i {bams}/norg.bam --algo ReadWriter {d}/o.bam",
       {"There is no readgroup (@RG) in BAM file {bams}/norg.bam: every read must belong to a read group",
        "samtools addreplacerg -r '@RG\\tID:ID\\tSM:SAMPLE' -o FIXED.bam {bams}/norg.bam"}},
      {bam + " --interval {bams}/x.bed.gz --algo ReadWriter {d}/o.bam",
       {"Failed to read file {bams}/x.bed.gz: it is compressed (gzip), and interval files are read as plain text; "
        "give it uncompressed (zcat {bams}/x.bed.gz > PLAIN.bed)"}},
      {bam + " --algo ContaminationAssessment --genotype_vcf {d}/calls.vcf.gz {d}/c.txt",
       {"ContaminationAssessment: missing option --pop_vcf: give the VCF of the population's allele frequencies "
        "(--pop_vcf FILE)"}},
      {ref + " -i - --algo ReadWriter {d}/o.bam",
       {"cannot read -i - (standard input): the run fetches reads by region through an index, which a stream has none "
        "of; write the reads to a file and index it with `samtools index FILE`"}},
      // Standard input by any of its names, even redirected from a file, which the run cannot name.
      {ref + " -i /dev/stdin --algo ReadWriter {d}/o.bam < {data}/sample.bam",
       {"cannot read -i /dev/stdin (standard input): the run fetches reads by region through an index, which a stream "
        "has none of; write the reads to a file and index it with `samtools index FILE`"}},
      {ref + " -i /proc/self/fd/0 --algo ReadWriter {d}/o.bam < {data}/sample.bam",
       {"cannot read -i /proc/self/fd/0 (standard input)"}},
      {bam + " --algo Haplotyper -d {bams}/plain.vcf {d}/o.vcf",
       {"Failed to open index file {bams}/plain.vcf.idx: No such file or directory: a plain-text VCF is read through "
        "its .idx index. Index a compressed copy instead with `bgzip -k {bams}/plain.vcf && tabix -p vcf "
        "{bams}/plain.vcf.gz` and give that"}},
      {ref + " -i {bams}/nosq.bam --algo Haplotyper {d}/o.vcf",
       {"No contig to traverse: the read inputs ({bams}/nosq.bam) have no @SQ line"}},
      // Common slips: inputs of another reference, a compressed reference, a missing index,
      // headers that do not say what the run needs, an option written as another tool takes it.
      {ref + " -i {bams}/len.bam --algo ReadWriter {d}/o.bam",
       {"Contig chr2 has different size in the bam files than in the reference: 39000 bases in {bams}/len.bam, 40000 "
        "in {data}/ref.fa; the reads of {bams}/len.bam are aligned to another reference: give -r the reference they "
        "were aligned to (`samtools view -H {bams}/len.bam` lists its contigs), or align them to {data}/ref.fa"}},
      {ref + " -i {bams}/name.bam --algo ReadWriter {d}/o.bam",
       {"Contig chrX from the bam files is not present in the reference: {bams}/name.bam lists it, {data}/ref.fa does "
        "not", "give -r the reference they were aligned to"}},
      {"-r {bams}/other.fa -i {bams}/s.cram --algo ReadWriter {d}/o.bam",
       {"{bams}/s.cram was written against another reference than {bams}/other.fa (one of the same contig names and "
        "lengths): contig chr1 of {bams}/other.fa has MD5 ",
        ", where the @SQ line of {bams}/s.cram gives M5:317f5288da40a226e4160b640a8d37a0; give -r the reference that "
        "{bams}/s.cram was written against"}},
      {"-r {bams}/refz.fa.gz -i {data}/sample.bam --algo ReadWriter {d}/o.bam",
       {"Invalid FASTA header at line 1 in {bams}/refz.fa.gz: the file is compressed (bgzip), and the reference is read "
        "as plain text; uncompress it and index that: `bgzip -dc {bams}/refz.fa.gz > {bams}/refz.fa && samtools faidx "
        "{bams}/refz.fa`, then give -r {bams}/refz.fa"}},
      {ref + " -i {bams}/nocrai.cram --algo ReadWriter {d}/o.bam",
       {"failed to find index file, either .crai or .bai, for {bams}/nocrai.cram (tried {bams}/nocrai.cram.crai and "
        "{bams}/nocrai.cram.bai): run `samtools index {bams}/nocrai.cram`"}},
      {ref + " -i {bams}/noso.bam --algo ReadWriter {d}/o.bam",
       {"BAM file {bams}/noso.bam is not sorted by coordinate: its @HD line has no SO field, and the run reads its reads "
        "by position; sort it with `samtools sort -o SORTED.bam {bams}/noso.bam && samtools index SORTED.bam`"}},
      {ref + " -i {bams}/nohd.bam --algo ReadWriter {d}/o.bam",
       {"The header line (@HD) is missing in BAM file {bams}/nohd.bam: it says how the file is sorted", "samtools sort"}},
      {ref + " -i {bams}/nosm.bam --algo Haplotyper {d}/o.vcf",
       {"Readgroup rg1 from BAM file {bams}/nosm.bam has no SM tag",
        "{bams}/nosm.bam: every read group needs an SM tag, the sample its reads come from; add it with `samtools view "
        "-H {bams}/nosm.bam | sed '/^@RG/{/\\tSM:/!s/$/\\tSM:SAMPLE/}' > header.sam && samtools reheader header.sam "
        "{bams}/nosm.bam > FIXED.bam && samtools index FIXED.bam`"}},
      {bam + " --algo=ReadWriter {d}/o.bam",
       {"Invalid option --algo=ReadWriter: the algorithm's name is the word after --algo, not joined to it by '='; "
        "write --algo ReadWriter"}},
      {bam + " --interval {bams}/other.interval_list --algo ReadWriter {d}/o.bam",
       {"interval list header and ref contigs have different length for contig chr2, 41000 vs 40000: the header of "
        "{bams}/other.interval_list is of another reference than {data}/ref.fa; give an interval list made for "
        "{data}/ref.fa, or, if its intervals lie on the contigs of {data}/ref.fa, give it that header: `(samtools dict "
        "{data}/ref.fa; grep -v '^@' {bams}/other.interval_list) > FIXED.interval_list`"}},
      // Set-up slips named with the file or option and the fix.
      {"-r {bams}/reord.fa -i {data}/sample.bam --algo ReadWriter {d}/o.bam",
       {"The contigs of {data}/sample.bam are in another order than those of the reference {bams}/reord.fa: "
        "{data}/sample.bam lists chr1 before chr2, {bams}/reord.fa lists chr2 first",
        "`samtools dict {bams}/reord.fa -o REORDERED.dict && PicardCommandLine ReorderSam -I {data}/sample.bam -O "
        "REORDERED.bam -SD REORDERED.dict && samtools index REORDERED.bam`"}},
      {bam + " -i {bams}/rgsm.bam --algo ReadWriter {d}/o.bam",
       {"Read group rg1 is defined differently in {data}/sample.bam (@RG ID:rg1 SM:sample1 LB:lib1 PL:ILLUMINA) and "
        "{bams}/rgsm.bam (@RG ID:rg1 SM:other LB:lib1 PL:ILLUMINA)",
        "give the read group of {bams}/rgsm.bam an ID of its own: `samtools view -h {bams}/rgsm.bam | sed"}},
      {bam + " --interval - --algo ReadWriter {d}/o.bam",
       {"Invalid --interval -: an interval list is read from a file, not from '-'; to read one from standard input, "
        "give --interval /dev/stdin"}},
      {ref + " --algo GVCFtyper -v - -v - {d}/o.vcf",
       {"GVCFtyper: -v - is given more than once: standard input holds one list of gVCF files, read once"}},
      {ref + " --algo GVCFtyper -v - {d}/o.vcf {d}/a.g.vcf.gz",
       {"GVCFtyper: -v - is given before another input"}},
      {ref + " --algo GVCFtyper {d}/o.vcf {bams}/len.g.vcf.gz",
       {"GVCFtyper: the gVCF {bams}/len.g.vcf.gz was called against another reference than {data}/ref.fa: its contig "
        "chr1 has 70000 bases, 60000 in {data}/ref.fa",
        "give -r the reference it was called against"}},
      // No finer than the table prints, as its usage lists.
      {bam + " --algo ContaminationAssessment --pop_vcf {d}/calls.vcf.gz --genotype_vcf {d}/calls.vcf.gz "
             "--precision 0.0001 {d}/c.txt",
       {"ContaminationAssessment: invalid precision 0.0001 (must be a number from 0.001 to 100)"}},
  };
  // This folder outlives all rows, and nothing restores or compares it between them. Rows should
  // therefore only read from "{bams}" and send their outputs to "{d}".
  testutil::TempDir bams;
  writeBamFixtures(bams.path());
  // The small inputs are made once and written afresh, from memory, into each row's folder: a
  // row that harmed one must not pass its harm to the next, and making them costs a dozen
  // processes a row.
  testutil::TempDir made;
  // The shell tools run this one time for the whole table, in a folder that no row is pointed at.
  writeFixtures(made.path());
  // The snapshot has two uses: it is the source of each row's inputs, and it is the state each
  // row's folder must still have at the end. It holds five files: a.g.vcf.gz, b.g.vcf.gz,
  // calls.vcf.gz, calls.vcf.gz.tbi and known.vcf.gz.
  const std::vector<std::pair<std::string, std::string>> before = contents(made.path());
  // Apart from the writing of the inputs, the checks in this loop let it go on after a failure, so
  // one run of the test reports all the rows that fail.
  for (const auto& c : cases) {
    testutil::TempDir dir;
    // The order matters for calls.vcf.gz and its .tbi: htslib warns about an index older than its
    // data, and such a warning would add to the error output that is searched below.
    for (const auto& [name, bytes] : before) {  // sorted: each index written after its data
      // The stream is declared inside the loop, so each file is closed before the next is opened
      // and before the driver starts. Binary mode keeps the compressed bytes as they are.
      std::ofstream out(dir.file(name), std::ios::binary);
      // The flush forces buffered bytes out before the check, so that a full disk shows up here
      // and not as a puzzling refusal later. A failure ends the whole test, since without its
      // inputs a row would say nothing about the driver.
      ASSERT_TRUE(out << bytes && out.flush()) << dir.file(name);
    }
    // The expanded text is used both for the command and in the failure messages, so a failing row
    // can be repeated by hand from what is printed, as long as its folders still exist.
    const std::string args = expand(c.args, dir.path(), bams.path());
    // Run in the folder, so that a name that is not a path would land there.
    const testutil::RunResult r = testutil::run("cd " + dir.path() + " && " + kDriver + " " + args);
    // A run that ends by a signal or with another error code fails here even if its message is
    // right. The error output is printed along with the arguments, because the status alone does
    // not say which row went wrong.
    EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
    for (const std::string& word : c.words) {
      // The phrases go through the same expansion as the arguments, so a message is held to naming
      // the file exactly as it was given on the command line.
      const std::string wanted = expand(word, dir.path(), bams.path());
      // Together with the check after it, this asks for exactly one occurrence: find gives the
      // first place, rfind the last, and they are equal only when there is one. A phrase must
      // therefore be unique in the whole error output. "{bams}/norg.bam" alone would fail, as that
      // message names the file more than once, so its row uses longer phrases. The bare "QD" in
      // the row for FooBar likewise holds only while the list of annotations contains those
      // letters once.
      EXPECT_NE(r.err.find(wanted), std::string::npos) << args << "\nwants: " << word << "\n" << r.err;
      // Said once, not once per thread or per input.
      EXPECT_EQ(r.err.find(wanted), r.err.rfind(wanted)) << args << "\nsaid again: " << word << "\n" << r.err;
    }
    // This catches an output left behind, even an empty one, as well as an input that was
    // overwritten. The row without an output name depends on the second: the run must not have put
    // joint calls in place of a.g.vcf.gz, whose name would still be there.
    EXPECT_EQ(contents(dir.path()), before) << args;
  }
}

// The fix a set-up refusal prints works as written: run as printed, the run it leads to goes
// through. The same values given once more are no slip.
TEST(CommandLine, PrintedFixesOfSlipsWorkAsWritten) {
  // Shared by all rows, as in the test above; here the rows need only reord.fa from it.
  testutil::TempDir bams;
  writeBamFixtures(bams.path());
  // Unlike the first table, this one has no separate string for the reference: rows that give
  // another reference, or no reads, write their options out.
  const std::string bam = "-r {data}/ref.fa -i {data}/sample.bam";
  // A row goes through up to three runs in the same folder: the refused command, the shell command
  // that the message prints, and the corrected command. The last row needs no shell command and
  // tries both sides of a limit instead: a shard size of 4294967296 is refused, and 4294967295
  // goes through.
  const struct {
    std::string args;  // refused, naming `said`
    // One phrase, found anywhere in the error output; unlike in the first table, it may occur more
    // than once. The phrase that ends in "\n" also fixes where the message stops: for /dev/stdin
    // the advice must be just "-", without the redirection that is added when a file such as
    // list.txt was named.
    std::string said;
    // Has to be kept in step with the command quoted in said by hand, since it is not cut out of
    // the message. Where the message gives only part of the fix as a command, this holds the rest
    // as well: the row for a reference on standard input copies it to FILE before it runs samtools
    // faidx.
    std::string run;   // the shell command of the message, run as printed (none: empty)
    // May use bare names such as JOINED.bed or REORDERED.bam, because it starts in the folder
    // where the command before it wrote them.
    std::string then;  // the run the message leads to
  } cases[] = {
      {bam + " --interval {d}/a.bed --interval {d}/b.bed --algo ReadWriter {d}/o.bam",
       "--interval takes one file: join them with `cat {d}/a.bed {d}/b.bed > JOINED.bed` and give --interval "
       "JOINED.bed",
       "cat {d}/a.bed {d}/b.bed > JOINED.bed", bam + " --interval JOINED.bed --algo ReadWriter {d}/o.bam"},
      {bam + " --interval {d}/a.bed {d}/b.bed --algo ReadWriter {d}/o.bam",
       "--interval takes one file: join them with `cat {d}/a.bed {d}/b.bed > JOINED.bed`",
       "cat {d}/a.bed {d}/b.bed > JOINED.bed", bam + " --interval JOINED.bed --algo ReadWriter {d}/o.bam"},
      {bam + " --interval {d}/a.interval_list --interval {d}/b.interval_list --algo ReadWriter {d}/o.bam",
       "--interval takes one file: join them with `PicardCommandLine IntervalListTools -I {d}/a.interval_list -I "
       "{d}/b.interval_list -O JOINED.interval_list` and give --interval JOINED.interval_list",
       "PicardCommandLine IntervalListTools -I {d}/a.interval_list -I {d}/b.interval_list -O JOINED.interval_list",
       bam + " --interval JOINED.interval_list --algo ReadWriter {d}/o.bam"},
      {"-r {bams}/reord.fa -i {data}/sample.bam --algo ReadWriter {d}/o.bam",
       "reorder them to it with `samtools dict {bams}/reord.fa -o REORDERED.dict && PicardCommandLine ReorderSam -I "
       "{data}/sample.bam -O REORDERED.bam -SD REORDERED.dict && samtools index REORDERED.bam` and give REORDERED.bam",
       "samtools dict {bams}/reord.fa -o REORDERED.dict && PicardCommandLine ReorderSam -I {data}/sample.bam -O "
       "REORDERED.bam -SD REORDERED.dict && samtools index REORDERED.bam",
       "-r {bams}/reord.fa -i REORDERED.bam --algo ReadWriter {d}/o.bam"},
      {"-r {data}/ref.fa --algo GVCFtyper -v {d}/list.txt {d}/o.vcf.gz",
       "GVCFtyper: {d}/list.txt is a list of files (its first line names {d}/a.g.vcf.gz), not a gVCF; a list of gVCF "
       "files is read from standard input: in place of {d}/list.txt give - < {d}/list.txt",
       "", "-r {data}/ref.fa --algo GVCFtyper -v - < {d}/list.txt {d}/o.vcf.gz"},
      {"-r {data}/ref.fa --algo GVCFtyper -v /dev/stdin {d}/o.vcf.gz < {d}/list.txt",
       "GVCFtyper: /dev/stdin is a list of files (its first line names {d}/a.g.vcf.gz), not a gVCF; a list of gVCF "
       "files is read from standard input: in place of /dev/stdin give -\n",
       "", "-r {data}/ref.fa --algo GVCFtyper -v - {d}/o.vcf.gz < {d}/list.txt"},
      // A pipe's name means nothing to the next command: the list is piped in.
      {"-r {data}/ref.fa --algo GVCFtyper -v {d}/p {d}/o.vcf.gz & cat {d}/list.txt > {d}/p; wait $!",
       "in place of {d}/p give - and send the list to standard input, as `ls *.g.vcf.gz | driver -r REF --algo "
       "GVCFtyper -v - OUT.vcf.gz` does",
       "", "-r {data}/ref.fa --algo GVCFtyper -v - {d}/o.vcf.gz < {d}/list.txt"},
      {"-r /dev/stdin -i {data}/sample.bam --algo ReadWriter {d}/o.bam < {data}/ref.fa",
       "FASTA input /dev/stdin is standard input, and a reference is read by place through its .fai index, which "
       "only a file has: save the reference as a file, index it with `samtools faidx FILE` and give -r FILE",
       "cp {data}/ref.fa FILE && samtools faidx FILE", "-r FILE -i {data}/sample.bam --algo ReadWriter {d}/o.bam"},
      {"-r {d}/p -i {data}/sample.bam --algo ReadWriter {d}/o.bam & cat {data}/ref.fa > {d}/p; wait $!",
       "FASTA input {d}/p is a pipe, and a reference is read by place", "",
       "-r {data}/ref.fa -i {data}/sample.bam --algo ReadWriter {d}/o.bam"},
      {bam + " --shard_param 4294967296/1000 --algo ReadWriter {d}/o.bam",
       "Invalid --shard_param 4294967296/1000: give SIZE/STEP (or SIZE, or /STEP), each a whole number of bases "
       "from 1 to 4294967295, as 1000000/1000",
       "", bam + " --shard_param 4294967295/1000 --algo ReadWriter {d}/o.bam"},
  };
  for (const auto& c : cases) {
    // Adds the row's arguments to every failure reported below, so the checks need not print them.
    SCOPED_TRACE(c.args);
    testutil::TempDir dir;
    // The inputs are made anew for each row, by the shell tools. That costs more than the copies
    // of the first test, but this table is short, and its folders are not compared afterwards,
    // since the fixes are meant to write files into them.
    writeFixtures(dir.path());
    // In the loop, "${x#*:}" drops everything up to the colon and "${x%:*}" everything from it:
    // a:chr1 gives a.interval_list with an interval on chr1 named a. The intervals start at 101
    // where the BED files say 100, because BED counts from 0 and interval lists from 1; both mean
    // the same 100 bases. list.txt holds the full path of a.g.vcf.gz, which gets its index here,
    // and p is a named pipe for the rows that feed the driver through one.
    testutil::check("cd " + dir.path() + " && printf 'chr1\\t100\\t200\\n' > a.bed && printf 'chr2\\t100\\t200\\n' > "
                    "b.bed && for x in a:chr1 b:chr2; do (samtools dict " + kData + "/ref.fa; printf \"${x#*:}\\t101\\t"
                    "200\\t+\\t${x%:*}\\n\") > ${x%:*}.interval_list; done && tabix -p vcf a.g.vcf.gz && echo " +
                    dir.file("a.g.vcf.gz") + " > list.txt && mkfifo p");
    const std::string args = expand(c.args, dir.path(), bams.path());
    // In the rows with a pipe, the arguments carry more shell after them: "&" puts the driver in
    // the background, cat fills the pipe, and "wait $!" makes the driver's status the status of
    // the whole command. Without the wait, the status checked next would be that of cat. Both
    // sides are needed at once, since opening a named pipe for reading or writing blocks until the
    // other end is opened.
    testutil::RunResult r = testutil::run("cd " + dir.path() + " && " + kDriver + " " + args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(expand(c.said, dir.path(), bams.path())), std::string::npos) << r.err;
    // Rows whose fix is only another way of giving the input have no command to run in between.
    if (!c.run.empty()) {
      // The parentheses make the redirection cover the whole chain and not just its last command,
      // so the chatter of the tools is dropped.
      testutil::check("cd " + dir.path() + " && (" + expand(c.run, dir.path(), bams.path()) + ") >/dev/null 2>&1");
    }
    // Starts in the same folder as the fix, so it finds the files the fix wrote there. The result
    // replaces that of the refused run, which has been checked by now.
    r = testutil::run("cd " + dir.path() + " && " + kDriver + " " + expand(c.then, dir.path(), bams.path()));
    // Only success is asked for here; what the corrected run writes is not compared with anything.
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // One value twice, or one file under two names, is no slip.
  testutil::TempDir dir;
  // Each repeated option has two spellings of one value. 2 and 02 are the same number of threads,
  // whereas 01 and 1 as file names are refused in the first test. The second path of the reference
  // leads through ".." back to the same file, which requires the data folder to be called data. A
  // bare decode_md has to count as decode_md=1, and the second --cram_options repeats the version
  // while adding another setting. The output o.bam is a bare name and lands in the temporary
  // folder.
  const testutil::RunResult r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 2 --thread_count 02 -r " + kData +
                                              "/ref.fa -r " + kData + "/../data/ref.fa -i " + kData +
                                              "/sample.bam --cram_read_options decode_md=1 --cram_read_options "
                                              "decode_md --algo ReadWriter --cram_options version=3.0 --cram_options "
                                              "version=3.0,no_ref=1 o.bam");
  EXPECT_EQ(r.status, 0) << r.err;
}

// An extension in upper or mixed case gives the form it names, as in lower case: out.CRAM is a
// CRAM with the indexes of out.cram, calls.VCF.GZ bgzip with a tabix index, each with the same
// records.
TEST(CommandLine, UpperCaseExtensionsGiveTheFormTheyName) {
  // Two folders keep the runs apart, so that each listing holds the files of one run only and the
  // two names would not collide on a file system that ignores case.
  testutil::TempDir lower, upper;
  // The interval keeps both runs short. The queries below stay inside it, at chr1:1-10000 and
  // chr1:1-30000.
  const std::string run = kDriver + " -r " + kData + "/ref.fa -i " + kData + "/sample.bam --interval chr1:1-30000";
  // One command runs two algorithms, each with its own --algo and its output after it. The second
  // command differs only in the folder and in the case of the extensions, so any other difference
  // between the results comes from the names.
  testutil::check(run + " --algo ReadWriter " + lower.file("out.cram") + " --algo Haplotyper " + lower.file("calls.vcf.gz"));
  testutil::check(run + " --algo ReadWriter " + upper.file("out.CRAM") + " --algo Haplotyper " + upper.file("calls.VCF.GZ"));
  // The expected listing is derived from the lower-case run, so the test need not spell out which
  // index files go with a CRAM or a VCF.
  std::vector<std::string> names = entries(lower.path());
  for (std::string& n : names) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"out.cram", "out.CRAM"}, {"calls.vcf.gz", "calls.VCF.GZ"}}) {
      // Only the output's own name at the start is replaced, and what follows is kept:
      // calls.vcf.gz.tbi becomes calls.VCF.GZ.tbi. The extension of an index is thus expected in
      // lower case even when the output's is not.
      if (n.compare(0, from.size(), from) == 0) n = to + n.substr(from.size());
    }
  }
  // The vectors are compared place by place, and the names have just been changed, so they are put
  // back in the sorted order that the other listing is expected to have.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries(upper.path()), names);
  // htsfile judges a file by its content, so the name out.CRAM cannot make a BAM pass for a CRAM.
  const std::string kind = testutil::check("htsfile " + upper.file("out.CRAM"));
  EXPECT_NE(kind.find("CRAM version"), std::string::npos) << kind;
  // Asking for a region makes samtools go through the index, so this also shows that the index is
  // found next to the upper-case name. The records are compared by checksum, which keeps a failure
  // message short.
  EXPECT_EQ(testutil::check("samtools view " + upper.file("out.CRAM") + " chr1:1-10000 | md5sum"),
            testutil::check("samtools view " + lower.file("out.cram") + " chr1:1-10000 | md5sum"));
  // Reads the file through as a test of its compression, without writing anything.
  testutil::check("bgzip -t " + upper.file("calls.VCF.GZ"));
  // The region again requires the index, and -H leaves out the header, so only the records are
  // compared.
  const std::string records = testutil::check("bcftools view -H " + upper.file("calls.VCF.GZ") + " chr1:1-30000");
  // Two empty results would be equal as well, so the comparison below means something only if
  // there are records.
  EXPECT_FALSE(records.empty());
  EXPECT_EQ(records, testutil::check("bcftools view -H " + lower.file("calls.vcf.gz") + " chr1:1-30000"));
}

// ".bgz" is the name large public VCFs take for bgzip: written as ".gz" is, with a tabix index.
TEST(CommandLine, BgzOutputIsBgzipWithTabixIndex) {
  // Both outputs go into one folder, which lets a single listing check the two files and their
  // indexes together.
  testutil::TempDir dir;
  // Ends in a space because the output name is added directly after it.
  const std::string run = kDriver + " -r " + kData + "/ref.fa -i " + kData + "/sample.bam --interval chr1:1-30000 --algo Haplotyper ";
  testutil::check(run + dir.file("calls.vcf.bgz"));
  // The run with the familiar ".gz" name provides the records that the ".bgz" file is measured
  // against.
  testutil::check(run + dir.file("calls.vcf.gz"));
  // The list is complete and in sorted order: a missing index, an index of another kind or any
  // extra file fails the check.
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"calls.vcf.bgz", "calls.vcf.bgz.tbi", "calls.vcf.gz", "calls.vcf.gz.tbi"}));
  // The name alone does not prove the form, so the compressed data itself is tested.
  testutil::check("bgzip -t " + dir.file("calls.vcf.bgz"));
  const std::string records = testutil::check("bcftools view -H " + dir.file("calls.vcf.bgz"));
  // Guards the comparison below against passing on two empty outputs.
  EXPECT_FALSE(records.empty());
  EXPECT_EQ(records, testutil::check("bcftools view -H " + dir.file("calls.vcf.gz")));
  // "tabix -l" lists the contigs recorded in the index. Only chr1 can be there, as the run was
  // limited to an interval on it, so this shows that the index belongs to these records and can be
  // read under the ".bgz" name.
  EXPECT_EQ(testutil::check("tabix -l " + dir.file("calls.vcf.bgz")), "chr1\n");
}
