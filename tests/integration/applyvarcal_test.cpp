// Applying the recalibration through the real driver: VarCal trains on the simulated call set
// of tests/data/vqsr/make_varcal.sh, then ApplyVarCal filters that call set (with two sample
// columns added). The output is judged by bcftools, tabix and awk: the records and columns
// kept, the FILTER recomputed from VQSLOD and the tranches file, the PASS count against the
// tranche's counts, precision and recall against the simulated truth, the bytes across thread
// counts, and the refused inputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace {

// Both macros come from the build and have to expand to something a std::string can be made from.
// The names are joined straight into shell commands below without quoting, so these paths need to
// be free of spaces and shell characters.
const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
// The returned text keeps the command's final newline, which is why counts are compared with
// strings such as "0\n" and why two piped counts can be compared directly.
const auto sh = &testutil::check;

// Training and the reference run happen once for the suite. Its tests then read the same call set,
// tranches, recal file and t1.vcf.gz from one directory, so a new test should write under names of
// its own and leave those inputs as they are.
class ApplyVarCalRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    const std::string d = dir_->path() + "/";
    sh(kData + "/vqsr/make_varcal.sh " + dir_->path());
    // The last argument is the recal file; the tranches and plot files are named by options. The
    // training resource counts as truth with prior 15, while the known one only marks sites as
    // known with prior 2.
    const testutil::RunResult r = testutil::run(
        kDriver + " -t 4 -r " + kRef + " --algo VarCal --vcf " + d + "calls.vcf.gz --resource " + d +
        "training.vcf.gz --resource_param train,known=false,training=true,truth=true,prior=15.0 --resource " + d +
        "known.vcf.gz --resource_param dbsnp,known=true,prior=2.0 --annotation QD --annotation FS --annotation MQ "
        "--annotation MQRankSum --annotation ReadPosRankSum --annotation SOR --plot_simu_steps 10 --tranches_file " +
        d + "snp.tranches --plot_file " + d + "snp.plot " + d + "snp.recal.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    // The same sites with a FORMAT column and two samples, so that sample columns are carried.
    sh("bcftools view " + d + "calls.vcf.gz | awk 'BEGIN { OFS = \"\\t\" } /^##/ { print; next } "
       "/^#CHROM/ { print \"##FORMAT=<ID=GT,Number=1,Type=String,Description=\\\"Genotype\\\">\"; "
       "print $0, \"FORMAT\", \"s1\", \"s2\"; next } { print $0, \"GT\", (NR % 2 ? \"0/1\" : \"1/1\"), \"0/0\" }' "
       "| bgzip > " + d + "samples.vcf.gz && tabix -p vcf " + d + "samples.vcf.gz");
    // This run on one thread at 99 % sensitivity writes t1.vcf.gz, the reference that the record,
    // filter, precision and thread-count tests compare with. Changing its options also changes the
    // tranche names and counts they expect.
    const testutil::RunResult a = apply(" -t 1", " --sensitivity 99.0", "t1.vcf.gz");
    ASSERT_EQ(a.status, 0) << a.err;
    // The error stream is kept because a later test looks in it for the message about records
    // without a recal record.
    log_ = new std::string(a.err);
  }
  // When an assertion ends the setup early, log_ is still null here, and deleting a null pointer
  // does nothing.
  static void TearDownTestSuite() {
    delete dir_;
    delete log_;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // Runs ApplyVarCal on the two-sample call set and returns the result unjudged, so that tests of
  // failing runs can use it too. Both option strings are appended without a separator and must be
  // empty or begin with a space. The driver's options go before --algo and the algorithm's after
  // it; out, tranches and recal are names inside the suite's directory.
  static testutil::RunResult apply(const std::string& driverOptions, const std::string& algoOptions,
                                   const std::string& out, const std::string& tranches = "snp.tranches",
                                   const std::string& recal = "snp.recal.vcf.gz") {
    const std::string d = dir_->path() + "/";
    return testutil::run(kDriver + driverOptions + " -r " + kRef + " --algo ApplyVarCal --vcf " + d +
                         "samples.vcf.gz --var_type SNP --recal " + d + recal + " --tranches_file " + d + tranches +
                         algoOptions + " " + d + out);
  }

  static testutil::TempDir* dir_;
  static std::string* log_;
};

testutil::TempDir* ApplyVarCalRun::dir_ = nullptr;
std::string* ApplyVarCalRun::log_ = nullptr;

TEST_F(ApplyVarCalRun, EveryRecordKeptWithItsColumnsAndIndelsUntouched) {
  // FILTER and INFO are left out of this query because the recalibration is meant to change them.
  // The bracketed part repeats for each sample, so a lost or swapped sample column shows up as a
  // difference.
  const std::string columns = "bcftools query -f '%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL[\\t%GT]\\n' ";
  const std::string input = sh(columns + file("samples.vcf.gz"));
  EXPECT_EQ(sh(columns + file("t1.vcf.gz")), input);
  // Each record gives one line, so counting newlines counts records; without this check two empty
  // outputs would compare as equal.
  EXPECT_GT(std::count(input.begin(), input.end(), '\n'), 2900);

  // Indels keep their FILTER and INFO values and get nothing from the recalibration.
  const std::string indels = "bcftools query -i 'TYPE~\"indel\"' -f '%CHROM\\t%POS\\t%FILTER\\t%QD\\t%FS\\t%MQ\\t"
                             "%MQRankSum\\t%ReadPosRankSum\\t%SOR\\t%CONST\\n' ";
  const std::string before = sh(indels + file("samples.vcf.gz"));
  EXPECT_EQ(sh(indels + file("t1.vcf.gz")), before);
  EXPECT_GT(std::count(before.begin(), before.end(), '\n'), 100);
  // grep -c prints 0 but exits with status 1 when nothing matches, so "|| true" keeps the expected
  // result from looking like a failed command.
  EXPECT_EQ(sh("bcftools view -H -v indels " + file("t1.vcf.gz") + " | grep -c VQSLOD || true"), "0\n");
  // Records the recalibration leaves alone are copied as they were, INFO in its own order.
  EXPECT_EQ(sh("bcftools view -H -v indels " + file("t1.vcf.gz") + " | md5sum"),
            sh("bcftools view -H -v indels " + file("samples.vcf.gz") + " | md5sum"));
  // The LowQual SNPs were not trained on, so they have no recal record.
  EXPECT_NE(log_->find(" records of the recalibrated class have no record in "), std::string::npos) << *log_;
}

TEST_F(ApplyVarCalRun, FiltersFollowTheTranchesFile) {
  const std::string t1 = file("t1.vcf.gz");
  // PASS with a score: the calls of the 99 % tranche, counted by the tranches file.
  const std::string counted = sh("awk -F, '$1 == \"99.00\" { print $2 + $3 }' " + file("snp.tranches"));
  // The VQSLOD condition is really a test that a score is present: any ordinary score exceeds
  // -1e300, and a record without one does not match. PASS indels are thereby left out of the
  // count. The expected number is the sum of the two count columns of the 99.00 row, so a row
  // starting 99.00,1,2 would give 3.
  EXPECT_EQ(sh("bcftools view -H -f PASS -i 'INFO/VQSLOD > -1e300' " + t1 + " | wc -l"), counted);
  EXPECT_GT(std::stoi(counted), 1000);

  // Every score's FILTER recomputed from the tranches at or above 99 % (names in the file's order).
  const std::string mismatches = sh(
      "awk -F, '$1 ~ /^[0-9]/ && $1 + 0 >= 99 { n++; target[n] = $1 + 0; lod[n] = $6 + 0; name[n] = $7 } END "
      "{ for (i = 1; i <= n; i++) print target[i], lod[i], name[i] }' " + file("snp.tranches") + " | sort -k1,1gr > " +
      file("kept") + " && bcftools view -H " + t1 + " | awk -F'\\t' 'NR == FNR { n++; lod[n] = $2; name[n] = $3; "
      "next } match($8, /VQSLOD=[^;]*/) { s = substr($8, RSTART + 7, RLENGTH - 7) + 0; f = name[1] \"+\"; "
      "for (i = 1; i < n; i++) if (s >= lod[i]) f = name[i]; if (s >= lod[n]) f = \"PASS\"; "
      "if ($7 != f) print }' FS=' ' " + file("kept") + " FS='\\t' - | wc -l");
  // The kept tranches are sorted by falling target, so lod[1] belongs to the loosest and lod[n] to
  // the chosen one. With targets 100, 99.9 and 99, a score below lod[1] gets the first name with
  // "+", one from lod[2] up to lod[3] gets VQSRTrancheSNP99.00to99.90, and one at or above lod[3]
  // gets PASS. Records without VQSLOD are skipped, and the offset 7 is the length of "VQSLOD=".
  EXPECT_EQ(mismatches, "0\n");

  // The header holds one line per tranche above the chosen one, the "+" line and PASS.
  const std::string filters = sh("bcftools view -h " + t1 + " | grep '^##FILTER' | sed 's/,Desc.*//'");
  // After PASS the expected lines stand in byte order. The "+" name comes before the shorter one
  // because in the full header line "+" sorts ahead of the comma that ends the other ID.
  EXPECT_EQ(filters,
            "##FILTER=<ID=PASS\n##FILTER=<ID=LowQual\n##FILTER=<ID=VQSRTrancheSNP99.00to99.90\n"
            "##FILTER=<ID=VQSRTrancheSNP99.90to100.00+\n##FILTER=<ID=VQSRTrancheSNP99.90to100.00\n");
  EXPECT_EQ(sh("bcftools view -h " + t1 + " | grep -c '^##INFO=<ID=VQSLOD,'"), "1\n");
}

// Precision and recall of the SNPs against the simulated truth (the calls marked "T").
TEST_F(ApplyVarCalRun, PassingSnpsAreMorePreciseForLittleRecall) {
  const std::string d = dir_->path() + "/";
  // The truth set and the call sets all go through bcftools norm against the same reference, so
  // that isec compares variants written in the same form.
  sh("bcftools view -v snps -i 'ID=\"T\"' " + d + "calls.vcf.gz | bcftools norm -f " + kRef + " -Oz -o " + d +
     "truth.vcf.gz && tabix -p vcf " + d + "truth.vcf.gz");
  // Returns precision, recall and F1 for the SNPs that the filter lets through. The filter is
  // placed directly before the path, so it must be empty or end with a space; name becomes the
  // base name of the file written.
  auto figures = [&](const std::string& filter, const std::string& name) {
    sh("bcftools view -v snps " + filter + d + "t1.vcf.gz | bcftools norm -f " + kRef + " -Oz -o " + d + name +
       ".vcf.gz && tabix -p vcf " + d + name + ".vcf.gz");
    const double calls = std::stod(sh("bcftools view -H " + d + name + ".vcf.gz | wc -l"));
    const double truth = std::stod(sh("bcftools view -H " + d + "truth.vcf.gz | wc -l"));
    // With -n=2 isec lists the sites present in both files, and -c none accepts only identical
    // alleles, so a call at a true position with a wrong allele is no hit.
    const double hits = std::stod(sh("bcftools isec -c none -n=2 " + d + name + ".vcf.gz " + d +
                                     "truth.vcf.gz | wc -l"));
    // For example, 90 hits among 100 calls and 120 true variants give precision 0.9, recall 0.75
    // and F1 of about 0.818. The counts are held as doubles so that these divisions keep their
    // fractions.
    const double precision = hits / calls, recall = hits / truth;
    return std::vector<double>{precision, recall, 2 * precision * recall / (precision + recall)};
  };
  const std::vector<double> all = figures("", "all");
  const std::vector<double> pass = figures("-f PASS ", "pass");
  std::printf("unfiltered SNPs: precision %.4f recall %.4f F1 %.4f\n", all[0], all[1], all[2]);
  std::printf("PASS SNPs:       precision %.4f recall %.4f F1 %.4f\n", pass[0], pass[1], pass[2]);
  EXPECT_GE(pass[0], all[0]);
  // A recall falling from 0.950 to 0.940 loses 0.010 and is accepted as it is; a fall to 0.930 is
  // accepted only if F1 has risen.
  EXPECT_TRUE(all[1] - pass[1] <= 0.011 || pass[2] > all[2]);
}

TEST_F(ApplyVarCalRun, SameBytesForAnyThreadCountAndIndexLikeTabix) {
  const testutil::RunResult r = apply(" -t 8", " --sensitivity 99.0", "t8.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  // These are the compressed bytes, so the block boundaries as well as the records must not depend
  // on the number of threads.
  EXPECT_EQ(testutil::readFile(file("t8.vcf.gz")), testutil::readFile(file("t1.vcf.gz")));
  EXPECT_EQ(testutil::readFile(file("t8.vcf.gz.tbi")), testutil::readFile(file("t1.vcf.gz.tbi")));

  // Only the VCF is copied, not its index, so tabix builds one of its own. Equal answers to the
  // region queries then show that the driver's index leads to the same records.
  sh("cp " + file("t8.vcf.gz") + " " + file("copy.vcf.gz") + " && tabix -f -p vcf " + file("copy.vcf.gz"));
  for (const char* region : {"chr1", "chr1:1000-20000", "chr2:5000-5100", "chrM", "chr2:60000-"}) {
    EXPECT_EQ(sh("tabix " + file("t8.vcf.gz") + " " + region), sh("tabix " + file("copy.vcf.gz") + " " + region))
        << region;
  }

  // Many small shards and steps: other BGZF blocks, the same records and a valid index.
  const testutil::RunResult small = apply(" -t 8 --shard_param 5000/700", " --sensitivity 99.0", "small.vcf.gz");
  ASSERT_EQ(small.status, 0) << small.err;
  // The comparison is made on decompressed text because other shard sizes may cut the blocks
  // elsewhere. It includes the header, which therefore must not vary with the thread or shard
  // options.
  EXPECT_EQ(sh("zcat " + file("small.vcf.gz")), sh("zcat " + file("t1.vcf.gz")));
  EXPECT_EQ(sh("tabix " + file("small.vcf.gz") + " chr1:30000-40000"), sh("tabix " + file("copy.vcf.gz") +
                                                                          " chr1:30000-40000"));
}

TEST_F(ApplyVarCalRun, CutoffModeMarksLowScores) {
  // The cutoff given, and the default of 0 when neither a cutoff nor a sensitivity is.
  struct Case {
    // options goes to the algorithm, cutoff is the same value as written in the bcftools
    // expression, and printed is how the header's description shows it, with six decimals.
    const char* options;
    const char* cutoff;
    const char* printed;
  } cases[] = {{" --vqslod_cutoff -1.5", "-1.5", "-1.500000"}, {"", "0", "0.000000"}};
  for (const Case& c : cases) {
    const testutil::RunResult r = apply(" -t 3", c.options, "cut.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = file("cut.vcf.gz");
    const std::string low = sh("bcftools view -H -f LOW_VQSLOD " + out + " | wc -l");
    // The comparison is strict: a score equal to the cutoff is not marked. Records without a score
    // match neither side.
    EXPECT_EQ(low, sh("bcftools view -H -i 'VQSLOD<" + std::string(c.cutoff) + "' " + out + " | wc -l")) << c.cutoff;
    EXPECT_GT(std::stoi(low), 100);
    EXPECT_EQ(sh("bcftools view -h " + out + " | grep '^##FILTER' | sed 's/,Desc.*//'"),
              "##FILTER=<ID=PASS\n##FILTER=<ID=LOW_VQSLOD\n##FILTER=<ID=LowQual\n");
    EXPECT_EQ(sh("zcat " + out + " | grep -c '^##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < " + c.printed +
                 "\">$'"),
              "1\n");
  }

  // A sensitivity above 100 percent is none: refused before anything is written.
  const testutil::RunResult high = apply("", " --sensitivity 100.5", "high.vcf.gz");
  // 100.5 lies just above the allowed range; the lower bound is tried with -1 among the refused
  // inputs.
  EXPECT_EQ(high.status, 1);
  EXPECT_NE(high.err.find("ApplyVarCal: invalid sensitivity 100.5 (must be a number from 0 to 100)"), std::string::npos)
      << high.err;
}

// A recal file with CRLF line ends gives the output of the plain one; a VQSLOD that is no
// number stops the run with the file and the record instead of filing it in a tranche.
TEST_F(ApplyVarCalRun, RecalLineEndsAndScores) {
  const std::string d = dir_->path() + "/";
  // The carriage return is added to header lines as well as records, and the file is compressed
  // and indexed again because its offsets have changed.
  sh("zcat " + d + "snp.recal.vcf.gz | sed 's/$/\\r/' | bgzip > " + d + "crlf.recal.vcf.gz && tabix -p vcf " + d +
     "crlf.recal.vcf.gz");
  const testutil::RunResult crlf = apply(" -t 1", " --sensitivity 99.0", "crlf.vcf.gz", "snp.tranches",
                                         "crlf.recal.vcf.gz");
  ASSERT_EQ(crlf.status, 0) << crlf.err;
  // The "##" lines are left out of the comparison, but the column line and all records must agree.
  EXPECT_EQ(sh("zcat " + file("crlf.vcf.gz") + " | grep -v '^##'"), sh("zcat " + file("t1.vcf.gz") + " | grep -v '^##'"));

  // The score of the first one-base record (END = POS) replaced.
  const std::string first = sh("zcat " + d + "snp.recal.vcf.gz | grep -v '^#' | awk '$8 ~ (\"^END=\" $2 \";\")' "
                               "| head -n 1 | cut -f1,2 | tr '\\t' ' '");
  // If no record matched, the text is empty and the substr calls below would have nothing to cut.
  ASSERT_NE(first.find(' '), std::string::npos);
  const std::string chrom = first.substr(0, first.find(' '));
  // The 2 takes off the space and the final newline: for "chr1 1234\n" the size is 10 and the
  // space is at 4, so 10 - 4 - 2 = 4 characters remain, "1234".
  const std::string pos = first.substr(first.find(' ') + 1, first.size() - first.find(' ') - 2);
  // "zz" fails to parse at all, whereas the standard number parsers accept "nan", so the two
  // values try different checks.
  for (const char* bad : {"zz", "nan"}) {
    const std::string name = std::string("bad_") + bad + ".recal.vcf.gz";
    // Setting OFS to a tab matters because awk joins the fields again once $8 has been changed;
    // with the default the altered record would be separated by spaces.
    sh("zcat " + d + "snp.recal.vcf.gz | awk 'BEGIN { OFS = \"\\t\" } $1 == \"" + chrom + "\" && $2 == " + pos +
       " { sub(/VQSLOD=[^;]*/, \"VQSLOD=" + bad + "\", $8) } { print }' | bgzip > " + d + name + " && tabix -p vcf " +
       d + name);
    const testutil::RunResult r = apply(" -t 1", " --sensitivity 99.0", "bad.vcf.gz", "snp.tranches", name);
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE(r.err.find("ApplyVarCal: " + d + name + ": record at " + chrom + ":" + pos + ": VQSLOD '" + bad +
                         "' is not a number"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(ApplyVarCalRun, BadInputsRefusedBeforeAnyOutput) {
  const std::string d = dir_->path() + "/";
  // The row itself is well formed with its eleven fields, so the empty line after it is the only
  // cause for refusal.
  sh("printf '# Variant quality score tranches file\\n90.00,1,2,2.0,2.0,1.0,VQSRTrancheSNP0.00to90.00,SNP,9,8,0.8\\n"
     "\\n' > " + d + "blank.tranches");
  // This row has ten fields, one fewer than the row in blank.tranches.
  sh("printf '90.00,1,2,2.0,2.0,1.0,VQSRTrancheSNP0.00to90.00,SNP,9,8\\n' > " + d + "short.tranches");
  sh("printf '90.00,1,2,2.0,2.0,1.0,VQSRTrancheMNP0.00to90.00,MNP,9,8,0.8\\n' > " + d + "mnp.tranches");
  // This file is valid in itself and is refused only because its model differs from the variant
  // type, which stays at its default of SNP in that case.
  sh("printf '90.00,1,2,2.0,2.0,1.0,VQSRTrancheINDEL0.00to90.00,INDEL,9,8,0.8\\n' > " + d + "indel.tranches");
  sh(": > " + d + "empty.tranches");
  // This relies on the first three lines of the trained file holding no tranche row.
  sh("head -n 3 " + d + "snp.tranches > " + d + "header.tranches");
  sh("printf '90.00,1,2,2.0,2.0,x1.0,VQSRTrancheSNP0.00to90.00,SNP,9,8,0.8\\n' > " + d + "lod.tranches");
  sh("printf '90.00,1,-2,2.0,2.0,1.0,VQSRTrancheSNP0.00to90.00,SNP,9,8,0.8\\n' > " + d + "count.tranches");
  // A file with a full header and an index can be opened normally, so the refusal has to come from
  // its lack of records.
  sh("bcftools view -h " + d + "snp.recal.vcf.gz | bgzip > " + d + "header.recal.vcf.gz && tabix -p vcf " + d +
     "header.recal.vcf.gz");
  const std::string calls = " -r " + kRef + " --algo ApplyVarCal --vcf " + d + "calls.vcf.gz ";
  // args must end with a space because the output path is appended directly to it. message need
  // only occur somewhere in the error text, so some cases give just its beginning or a file name.
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {calls + "--tranches_file " + d + "snp.tranches ", "ApplyVarCal: missing option --recal"},
      {calls + "--recal " + d + "snp.recal.vcf.gz ", "ApplyVarCal: missing option --tranches_file"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "snp.tranches --sensitivity 99 "
               "--vqslod_cutoff 0 ",
       "ApplyVarCal: cannot set both --sensitivity and --vqslod_cutoff"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "blank.tranches ",
       "Unsupported tranche file " + d + "blank.tranches"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "short.tranches ",
       "Unsupported tranche file " + d + "short.tranches"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "mnp.tranches ",
       "Unsupported model=MNP in tranche file " + d + "mnp.tranches"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "indel.tranches ",
       "ApplyVarCal: tranches file " + d + "indel.tranches holds tranches of model INDEL, not of --var_type 1 (SNP)"},
      {calls + "--recal " + d + "none.vcf.gz --tranches_file " + d + "snp.tranches ", "none.vcf.gz"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "snp.tranches --sensitivity 99x ",
       "ApplyVarCal: invalid sensitivity 99x"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "snp.tranches --sensitivity -1 ",
       "ApplyVarCal: invalid sensitivity -1"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "snp.tranches --vqslod_cutoff nan ",
       "ApplyVarCal: invalid vqslod_cutoff nan"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "snp.tranches --var_type 4 ",
       "ApplyVarCal: invalid var_type 4"},
      // Without tranches or recal records every record would pass unfiltered.
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "empty.tranches ",
       "Unsupported tranche file " + d + "empty.tranches: no tranche in it"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "header.tranches ",
       "Unsupported tranche file " + d + "header.tranches: no tranche in it"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "lod.tranches ",
       "Unsupported tranche file " + d + "lod.tranches:1: minVQSLod is not a number"},
      {calls + "--recal " + d + "snp.recal.vcf.gz --tranches_file " + d + "count.tranches ",
       "Unsupported tranche file " + d + "count.tranches:1: numNovel is not a count"},
      {calls + "--recal " + d + "header.recal.vcf.gz --tranches_file " + d + "snp.tranches ",
       "ApplyVarCal: recal file " + d + "header.recal.vcf.gz holds no record"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::run(kDriver + c.args + d + "refused.vcf.gz");
    // The exact status is checked, so a crash does not pass for a refusal.
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // All cases share one output name, so a file left by one case also fails those after it; the
    // first failure reported is the one to look at.
    EXPECT_NE(access((d + "refused.vcf.gz").c_str(), F_OK), 0) << c.args;
  }
}

}  // namespace
