// Recalibration training through the real driver on the simulated call set of
// tests/data/vqsr/make_varcal.sh: the recal VCF judged by bcftools and tabix, the labels and
// tranche counts recounted with bcftools and awk, the outputs compared across thread counts,
// part sizes and runs, the ranking of true over false sites, and the refused options and inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const auto sh = &testutil::check;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Mann-Whitney AUC of "score label" lines: the share of (T, F) pairs ordered by score, ties counting half.
double aucOfTrueOverFalse(const std::string& scored) {
  return std::stod(sh(
      "sort -g " + scored + " | awk '{ v[NR] = $1; t[NR] = $2 } END { i = 1; while (i <= NR) { j = i; "
      "while (j < NR && v[j + 1] == v[i]) j++; r = (i + j) / 2; for (k = i; k <= j; k++) if (t[k] == \"T\") "
      "{ s += r; nt++ } i = j + 1 } nf = NR - nt; printf \"%.4f\", (s - nt * (nt + 1) / 2) / (nt * nf) }'"));
}

// Our index of <vcf> answers each region as one built by tabix on a copy does.
void expectIndexLikeTabix(const std::string& vcf, const std::string& copy, const std::vector<std::string>& regions) {
  sh("cp " + vcf + " " + copy + " && tabix -f -p vcf " + copy);
  for (const std::string& region : regions) {
    EXPECT_EQ(sh("tabix " + vcf + " " + region), sh("tabix " + copy + " " + region)) << region;
  }
}

// Runs <run>(threads, options, out) for -t 1, -t 8 and -t 8 again, with the default part size and
// a small one, and expects byte-identical recal VCFs, indexes, tranches and plots.
template <typename Run>
void expectSameOutputsWhateverThreadsPartsAndRun(const std::string& dir, const std::string& stem, Run run) {
  for (const std::string& parts : {std::string(), std::string(" --partsize 50")}) {
    std::vector<std::string> outs;
    for (const char* threads : {" -t 1", " -t 8", " -t 8"}) {
      const std::string out = stem + std::to_string(outs.size()) + (parts.empty() ? "a" : "b");
      const testutil::RunResult r = run(threads, parts + " --srand 12345", out);
      ASSERT_EQ(r.status, 0) << r.err;
      outs.push_back(out);
    }
    for (size_t i = 1; i < outs.size(); ++i) {
      for (const char* suffix : {".recal.vcf.gz", ".recal.vcf.gz.tbi", ".tranches", ".plot"}) {
        EXPECT_EQ(testutil::readFile(dir + "/" + outs[0] + suffix), testutil::readFile(dir + "/" + outs[i] + suffix))
            << outs[i] << suffix << parts;
      }
    }
  }
}

class VarCalRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    sh(kData + "/vqsr/make_varcal.sh " + dir_->path());
    const testutil::RunResult r = varcal(" -t 4", "", "main");
    ASSERT_EQ(r.status, 0) << r.err;
    mainLog_ = new std::string(r.err);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete mainLog_;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  static const char* annotations() {
    return " --annotation QD --annotation FS --annotation MQ --annotation MQRankSum --annotation ReadPosRankSum"
           " --annotation SOR";
  }

  // A VarCal run writing <out>.recal.vcf.gz, <out>.tranches and <out>.plot.
  static testutil::RunResult varcal(const std::string& driverOptions, const std::string& algoOptions,
                                    const std::string& out, const std::string& calls = "calls.vcf.gz",
                                    const char* annots = nullptr,
                                    const std::string& trainParam = "train,known=false,training=true,truth=true,"
                                                                    "prior=15.0") {
    const std::string d = dir_->path() + "/";
    // Each setting of the run's own that the case gives otherwise is left to the case: VarCal takes
    // one value of each.
    const auto unlessGiven = [&algoOptions](const std::string& option, const std::string& value) {
      return algoOptions.find(option + " ") == std::string::npos ? option + " " + value : std::string();
    };
    return testutil::run(kDriver + driverOptions + " -r " + kRef + " --algo VarCal --vcf " + d + calls +
                         " --resource " + d + "training.vcf.gz --resource_param " + trainParam + " --resource " + d +
                         "known.vcf.gz --resource_param dbsnp,known=true,"
                         "prior=2.0" + (annots ? annots : annotations()) + " " + unlessGiven("--plot_simu_steps", "10") +
                         " " + unlessGiven("--tranches_file", d + out + ".tranches") + " " +
                         unlessGiven("--plot_file", d + out + ".plot") + algoOptions + " " + d + out + ".recal.vcf.gz");
  }

  static testutil::TempDir* dir_;
  static std::string* mainLog_;
};

testutil::TempDir* VarCalRun::dir_ = nullptr;
std::string* VarCalRun::mainLog_ = nullptr;

TEST_F(VarCalRun, OneRecordPerPassingCallOfTheClassAndTrainingLabels) {
  const std::string recal = file("main.recal.vcf.gz");
  const std::string ours = sh("bcftools view -H " + recal + " | cut -f1,2");
  EXPECT_EQ(ours, sh("bcftools view -H -f PASS,. -V indels " + file("calls.vcf.gz") + " | cut -f1,2"));
  EXPECT_GT(lines(ours).size(), 2000u);

  // POSITIVE_TRAIN_SITE: the positions of the training resource's usable records of the class.
  const std::string positive = sh("bcftools view -H -i 'INFO/POSITIVE_TRAIN_SITE=1' " + recal + " | cut -f1,2");
  const std::string expected =
      sh("bcftools view -H -f PASS,. -V indels " + file("training.vcf.gz") + " | awk '$5 != \".\"' | cut -f1,2 | "
         "sort > " + file("train.pos") + "; printf '%s' '" + ours + "' | sort | comm -12 - " + file("train.pos") +
         " | sort -k1,1V -k2,2n");
  EXPECT_EQ(positive, expected);
  EXPECT_GT(lines(positive).size(), 500u);
  EXPECT_NE(mainLog_->find("data size = "), std::string::npos);
}

TEST_F(VarCalRun, IndelRunKeepsThePassingIndels) {
  const testutil::RunResult r = varcal(" -t 2", " --var_type INDEL --max_gaussians 2 --max_neg_gaussians 1"
                                       " --min_training_variants 10", "indel");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ours = sh("bcftools view -H " + file("indel.recal.vcf.gz") + " | cut -f1,2");
  EXPECT_EQ(ours, sh("bcftools view -H -f PASS,. -v indels " + file("calls.vcf.gz") + " | cut -f1,2"));
  EXPECT_GT(lines(ours).size(), 100u);
  EXPECT_NE(testutil::readFile(file("indel.tranches")).find(",VQSRTrancheINDEL99.90to100.00,INDEL,"),
            std::string::npos);
}

// A bad resource marks every call at one of its positions, also where its record's class, ALT or
// FILTER keeps it from giving any other label.
TEST_F(VarCalRun, BadResourceMarksItsSitesBeforeOtherTests) {
  const testutil::RunResult r =
      varcal("", " --resource " + file("training.vcf.gz") + " --resource_param worse,bad=true", "bad");
  ASSERT_EQ(r.status, 0) << r.err;
  sh("bcftools query -f '%CHROM\\t%POS\\t%NEGATIVE_TRAIN_SITE\\t%POSITIVE_TRAIN_SITE\\n' " +
     file("bad.recal.vcf.gz") + " > " + file("bad.tsv"));
  // Calls at a resource position that lack the negative label; and, among the resource records
  // that give no other label, how many calls they mark.
  const std::string unmarked = sh("bcftools view -H " + file("training.vcf.gz") + " | cut -f1,2 | awk -F'\\t' "
                                  "'NR == FNR { pos[$1\":\"$2] = 1; next } ($1\":\"$2 in pos) && $3 != 1' - " +
                                  file("bad.tsv") + " | wc -l");
  EXPECT_EQ(unmarked, "0\n");
  const std::string special = sh("bcftools view -H " + file("training.vcf.gz") + " | awk -F'\\t' '$5 == \".\" || "
                                 "$7 == \"LowQual\" || $5 == $4 \"AC\"' | cut -f1,2 | awk -F'\\t' "
                                 "'NR == FNR { pos[$1\":\"$2] = 1; next } ($1\":\"$2 in pos) { print $3 $4 }' - " +
                                 file("bad.tsv") + " | sort | uniq -c");
  EXPECT_EQ(special, "      9 1.\n") << "nine such records, each marking its call bad and nothing else";
}

// A real caller's VCF (bcftools call on the bundled BAM, with its flags and multi-allelic and
// indel records), half of whose calls serve as the training resource.
TEST_F(VarCalRun, CallerVcfFromBcftools) {
  const std::string d = file("caller") + "/";
  sh(kData + "/vqsr/make.sh " + d + " && bcftools view -H " + d + "calls.vcf.gz | awk 'NR % 2 == 0' > " + d +
     "half.body && (bcftools view -h " + d + "calls.vcf.gz; cat " + d + "half.body) | bgzip > " + d +
     "half.vcf.gz && tabix -p vcf " + d + "half.vcf.gz");
  const testutil::RunResult r = testutil::run(
      kDriver + " -t 3 -r " + kRef + " --algo VarCal --vcf " + d + "calls.vcf.gz --resource " + d +
      "half.vcf.gz --resource_param half,training=true,truth=true,prior=10 --annotation DP --annotation MQ"
      " --annotation MQBZ --annotation BQBZ --max_gaussians 2 --max_neg_gaussians 1 --bad_lod_thresh -1"
      " --tranches_file " + d + "r.tranches " + d + "r.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ours = sh("bcftools view -H " + d + "r.vcf.gz | cut -f1,2");
  EXPECT_EQ(ours, sh("bcftools view -H -f PASS,. -V indels " + d + "calls.vcf.gz | cut -f1,2"));
  EXPECT_EQ(sh("bcftools view -H -i 'INFO/POSITIVE_TRAIN_SITE=1' " + d + "r.vcf.gz | cut -f1,2"),
            sh("bcftools view -H -f PASS,. -V indels " + d + "half.vcf.gz | cut -f1,2"));
}

TEST_F(VarCalRun, TranchesAgreeWithARecount) {
  const std::string tranches = testutil::readFile(file("main.tranches"));
  const std::vector<std::string> rows = lines(tranches);
  ASSERT_EQ(rows.size(), 7u) << tranches;
  // One line per call: VQSLOD, truth (POSITIVE_TRAIN_SITE), known, biallelic SNP, transition.
  const std::string table = file("calls.table");
  sh("bcftools view -H -f PASS,. -V indels " + file("known.vcf.gz") + " | awk '$5 != \".\"' | cut -f1,2 > " +
     file("known.pos"));
  sh("bcftools query -f '%CHROM\\t%POS\\t%VQSLOD\\t%POSITIVE_TRAIN_SITE\\n' " + file("main.recal.vcf.gz") +
     " > " + file("recal.tsv"));
  sh("bcftools view -H -f PASS,. -V indels " + file("calls.vcf.gz") + " | cut -f1,2,4,5 > " + file("calls.tsv"));
  sh("awk -F'\\t' 'FILENAME == ARGV[1] { known[$1\":\"$2] = 1; next } FILENAME == ARGV[2] { lod[$1\":\"$2] = $3; "
     "truth[$1\":\"$2] = $4; next } { k = $1\":\"$2; snp = length($3) == 1 && length($4) == 1; "
     "t = ($3$4 ~ /^(AG|GA|CT|TC)$/); print lod[k], truth[k], (k in known), snp, t }' " +
     file("known.pos") + " " + file("recal.tsv") + " " + file("calls.tsv") + " > " + table);
  int accessible = 0;
  for (size_t i = 3; i < rows.size(); ++i) {
    std::vector<std::string> f;
    std::stringstream s(rows[i]);
    std::string cell;
    while (std::getline(s, cell, ',')) f.push_back(cell);
    ASSERT_EQ(f.size(), 11u) << rows[i];
    const double target = std::stod(f[0]);
    const std::string recount = sh(
        "awk -v min=" + f[5] +
        " '{ if ($2 == 1) truth++; if ($1 + 0 < min + 0) next; if ($2 == 1) calls++; if ($3) { known++; "
        "if ($4) { if ($5) kti++; else ktv++ } } else { novel++; if ($4) { if ($5) nti++; else ntv++ } } } "
        "END { printf \"%d,%d,%.4f,%.4f,%d,%d\", known, novel, ktv ? kti / ktv : 0, ntv ? nti / ntv : 0, truth, "
        "calls }' " + table);
    EXPECT_EQ(recount, f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[8] + "," + f[9]) << rows[i];
    accessible = std::stoi(f[8]);
    const double sensitivity = std::stod(f[10]);
    EXPECT_LE(sensitivity, target / 100 + 1e-9) << rows[i];
    EXPECT_GT(sensitivity + 1e-4, target / 100 - 1.0 / accessible) << rows[i];
  }
  EXPECT_EQ(rows.back().substr(0, 7), "100.00,");
  EXPECT_EQ(rows.back().substr(rows.back().size() - 7), ",1.0000");
}

TEST_F(VarCalRun, IndexAnswersRegionsLikeTabix) {
  expectIndexLikeTabix(file("main.recal.vcf.gz"), file("copy.vcf.gz"),
                       {"chr1", "chr1:1000-5000", "chr2:39000-40000", "chrM", "chr2:1-1", "chr1:59990-60000"});
}

// VQSLOD ranks the simulated true sites above the false ones.
TEST_F(VarCalRun, RanksTrueSitesAboveFalseOnes) {
  sh("bcftools view -H -f PASS,. -V indels " + file("calls.vcf.gz") + " | cut -f1,2,3 > " + file("ids.tsv"));
  sh("bcftools query -f '%CHROM\\t%POS\\t%VQSLOD\\n' " + file("main.recal.vcf.gz") + " > " + file("lods.tsv"));
  sh("awk -F'\\t' 'NR == FNR { id[$1\":\"$2] = $3; next } { print $3, id[$1\":\"$2] }' " + file("ids.tsv") + " " +
     file("lods.tsv") + " > " + file("scored.txt"));
  const double auc = aucOfTrueOverFalse(file("scored.txt"));
  std::printf("VQSLOD AUC of true over false sites: %.4f\n", auc);
  EXPECT_GE(auc, 0.95);
}

TEST_F(VarCalRun, SameOutputsWhateverThreadsPartsAndRun) {
  expectSameOutputsWhateverThreadsPartsAndRun(dir_->path(), "det", [](const char* threads, const std::string& options,
                                                                       const std::string& out) {
    return varcal(threads, options, out);
  });
}

TEST_F(VarCalRun, PlotGridOfSixtySteps) {
  const testutil::RunResult r =
      varcal(" -t 2", " --plot_simu_steps 60", "grid", "calls.vcf.gz", " --annotation QD --annotation FS");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> plot = lines(testutil::readFile(file("grid.plot")));
  size_t grid = 0;
  for (size_t i = 0; i < plot.size(); ++i) {
    if (plot[i] == "#SNP_vqsr_simu_0_1") grid = i;
  }
  ASSERT_GT(grid, 2u);
  EXPECT_EQ(plot[1], "QD,FS,outcome,traning,known");
  EXPECT_EQ(plot[grid + 1], "QD,FS,lod");
  EXPECT_EQ(plot.size() - grid - 2, 3721u);
  for (size_t i = grid + 2; i < plot.size(); ++i) {
    const double lod = std::stod(plot[i].substr(plot[i].rfind(',') + 1));
    ASSERT_TRUE(lod >= -4 && lod <= 4) << plot[i];
  }
}

TEST_F(VarCalRun, EmptyCallSetGivesHeaderOnlyFiles) {
  sh("bcftools view -h " + file("calls.vcf.gz") + " -Oz -o " + file("empty.vcf.gz") + " && tabix -p vcf " +
     file("empty.vcf.gz"));
  const testutil::RunResult r = varcal("", "", "empty", "empty.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("could not find training data. Skip the recalibration.\n"), std::string::npos);
  EXPECT_EQ(sh("bcftools view -H " + file("empty.recal.vcf.gz") + " | wc -l"), "0\n");
  EXPECT_EQ(lines(testutil::readFile(file("empty.tranches"))).size(), 3u);
  EXPECT_EQ(testutil::readFile(file("empty.plot")), "");
}

// Calls on one contig and a training resource on another: no call lies at a training site, and
// the run says so, naming the resource and the calls' contigs, rather than refusing one
// annotation after the other for want of training data. Nothing is written.
TEST_F(VarCalRun, NoCallAtATrainingSiteNamesTheResource) {
  const std::string d = dir_->path() + "/";
  sh("bcftools view -r chr1 " + d + "calls.vcf.gz -Oz -o " + d + "chr1.vcf.gz && tabix -p vcf " + d + "chr1.vcf.gz");
  sh("bcftools view -r chr2 " + d + "training.vcf.gz -Oz -o " + d + "chr2.vcf.gz && tabix -p vcf " + d + "chr2.vcf.gz");
  const testutil::RunResult r = testutil::run(
      kDriver + " -r " + kRef + " --algo VarCal --vcf " + d + "chr1.vcf.gz --resource " + d +
      "chr2.vcf.gz --resource_param train,known=false,training=true,truth=true,prior=15.0" + annotations() +
      " --tranches_file " + d + "apart.tranches " + d + "apart.recal.vcf.gz");
  EXPECT_EQ(r.status, 255) << r.err;
  for (const std::string& words :
       {"VarCal: no call of " + d + "chr1.vcf.gz lies at a training site of train (" + d + "chr2.vcf.gz)",
        std::string("(the calls lie on chr1); give a training resource over the same contigs and positions as the "
                    "calls")}) {
    EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.err.find("Please remove"), std::string::npos) << r.err;
  for (const char* suffix : {".recal.vcf.gz", ".tranches"}) {
    EXPECT_NE(access((d + "apart" + suffix).c_str(), F_OK), 0) << suffix;
  }
}

TEST_F(VarCalRun, OptionErrorsInOrder) {
  const std::string d = dir_->path() + "/";
  const std::string vcf = " --vcf " + d + "calls.vcf.gz";
  const std::string res = " --resource " + d + "training.vcf.gz --resource_param t,training=true";
  const std::string base = vcf + res + " --tranches_file " + d + "o.tranches --annotation QD";
  struct Case {
    std::string args;
    const char* message;
  } cases[] = {
      {base, "VarCal: missing output file"},
      {base + " a.vcf b.vcf", "VarCal: extra argument after output"},
      {vcf + " --resource " + d + "training.vcf.gz --resource " + d + "known.vcf.gz out.vcf",
       "VarCal: --resource_param need follow --resource"},
      {vcf + res + " --resource " + d + "known.vcf.gz out.vcf", "VarCal: --resource_param need follow --resource"},
      {base + " --annotation FS --annotation QD out.vcf", "VarCal: --annotation QD duplicated"},
      {" --tranches_file t out.vcf", "VarCal: missing input vcf file"},
      {vcf + " --tranches_file t out.vcf", "VarCal: missing options --resource and --resource_param"},
      {vcf + res + " --annotation QD out.vcf", "VarCal: missing option --tranches_file"},
      {vcf + res + " --tranches_file t out.vcf", "VarCal: missing option --annotation"},
      {vcf + " --resource " + d + "training.vcf.gz --resource_param nocomma" + " --tranches_file t --annotation QD o",
       "VarCal: cannot parse training data source nocomma: --resource_param takes NAME,KEY=VALUE,... with the keys "
       "known, training, truth, bad, consensus (true or false) and prior (a number), e.g. "
       "hapmap,known=false,training=true,truth=true,prior=15"},
      {base + " --srand abc out.vcf", "VarCal: invalid srand abc"},
      {base + " --partsize 0 out.vcf", "VarCal: invalid partsize 0"},
      {base + " --max_gaussians 0 out.vcf", "VarCal: invalid max_gaussians 0"},
      {base + " --plot_simu_steps 0 out.vcf", "VarCal: invalid plot_simu_steps 0"},
      {base + " --max_mq 6o out.vcf", "VarCal: invalid max_mq 6o"},
      {base + " --tranche 99.9x out.vcf", "VarCal: invalid tranche 99.9x"},
      {base + " --tranche 101 out.vcf", "VarCal: invalid tranche 101"},
      {base + " --kmeans_iter -1 out.vcf", "VarCal: invalid kmeans_iter -1"},
      {base + " --prob_tol inf out.vcf", "VarCal: invalid prob_tol inf"},
      {base + " --var_type 0 out.vcf", "VarCal: invalid var_type 0"},
      {vcf + " --resource " + d + "training.vcf.gz --resource_param t,training=true,prior=1O" +
           " --tranches_file t --annotation QD o",
       "VarCal: invalid resource_param prior 1O"},
      {base + " --bogus out.vcf", "VarCal: unknown option"},
      {base + " --var_type indel", "maxGaussians = 4\nVarCal: missing output file"},
      {base + " --var_type 3", "maxGaussians = 8\nVarCal: missing output file"},
      {base + " --var_type snv out.vcf", "VarCal: invalid var_type snv"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::run(kDriver + " -r " + kRef + " --algo VarCal" + c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
  const testutil::RunResult noRef = testutil::run(kDriver + " --algo VarCal" + base + " out.vcf");
  EXPECT_EQ(noRef.status, 1);
  EXPECT_NE(noRef.err.find("VarCal: missing reference"), std::string::npos) << noRef.err;
  // A part of a --shard split would hold a model of its regions alone, and no join exists.
  const testutil::RunResult split = varcal(" --shard chr1", "", "split");
  EXPECT_EQ(split.status, 1) << split.err;
  EXPECT_NE(split.err.find("VarCal: --shard is not supported: its partial outputs have no join; run VarCal on the "
                           "whole input"),
            std::string::npos)
      << split.err;
  for (const char* suffix : {".recal.vcf.gz", ".tranches", ".plot"}) {
    EXPECT_NE(access(file(std::string("split") + suffix).c_str(), F_OK), 0) << suffix;
  }
}

// The flags of a resource are booleans in any case of their words; a key that is not one of the
// resource's, or a flag that is not a boolean, stops the run at set-up naming the resource and
// the key, before any output is made.
TEST_F(VarCalRun, ResourceParamKeysAndBooleansStrict) {
  const testutil::RunResult same =
      varcal(" -t 4", "", "cased", "calls.vcf.gz", nullptr, "train,known=FALSE,training=True,truth=1,prior=15.0");
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(testutil::readFile(file("cased.tranches")), testutil::readFile(file("main.tranches")));
  struct Case {
    const char* param;
    const char* message;
  } cases[] = {
      {"train,known=false,training=true,truth=yes,prior=15.0", "VarCal: invalid resource_param truth yes (resource train)"},
      {"train,known=false,training=true,truht=true,prior=15.0",
       "VarCal: unknown resource_param key truht (resource train); --resource_param takes NAME,KEY=VALUE,..."},
      {"train,training=true,truth", "VarCal: invalid resource_param truth  (resource train)"},
      {"train,training=2", "VarCal: invalid resource_param training 2 (resource train)"},
      {"train,training=true,prior=", "VarCal: invalid resource_param prior  (resource train)"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = varcal("", "", "refused", "calls.vcf.gz", nullptr, c.param);
    EXPECT_EQ(r.status, 1) << c.param << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.param << "\n" << r.err;
    for (const char* suffix : {".recal.vcf.gz", ".tranches", ".plot"}) {
      EXPECT_NE(access(file(std::string("refused") + suffix).c_str(), F_OK), 0) << c.param << suffix;
    }
  }
}

// A record the model or the labels would read wrongly stops the run with the file, the record
// and the cause. A resource damaged in its last line (same length, so that its index still
// fits) keeps the rest of the file readable up to that line.
TEST_F(VarCalRun, MalformedRecordsRefused) {
  sh("zcat " + file("calls.vcf.gz") + " | sed '0,/QD=[^;]*/s//QD=abc/' | bgzip > " + file("qd.vcf.gz") +
     " && tabix -p vcf " + file("qd.vcf.gz"));
  const std::string firstQd =
      sh("zcat " + file("calls.vcf.gz") + " | grep -v '^#' | grep -m 1 'QD=' | cut -f1,2 | tr '\\t' :");
  // The last record of the training resource with its POS made "x..." or all zeros.
  const std::string lastLine = sh("zcat " + file("training.vcf.gz") + " | tail -n 1");
  const std::string chrom = lastLine.substr(0, lastLine.find('\t'));
  const std::string pos = lastLine.substr(chrom.size() + 1, lastLine.find('\t', chrom.size() + 1) - chrom.size() - 1);
  struct Case {
    const char* name;
    std::string sed;  // applied to the last line
    std::string badPos;
  } const damaged[] = {
      {"pos_text", "s/^\\([^\\t]*\\t\\)[0-9]/\\1x/", "x" + pos.substr(1)},
      {"pos_zero", "s/^\\([^\\t]*\\t\\)[0-9]*/\\1" + std::string(pos.size(), '0') + "/", std::string(pos.size(), '0')},
      {"pos_plus", "s/^\\([^\\t]*\\t\\)[0-9]/\\1+/", "+" + pos.substr(1)},
  };
  for (const Case& c : damaged) {
    const std::string out = file(std::string(c.name) + ".vcf.gz");
    // tabix refuses to index such a POS: the index is made of the file before the edit, whose
    // blocks (uncompressed) lie where the edited file's do.
    sh("zcat " + file("training.vcf.gz") + " | bgzip -l 0 > " + out + " && tabix -p vcf " + out + " && zcat " +
       file("training.vcf.gz") + " | sed '$ " + c.sed + "' | bgzip -l 0 > " + out + ".edited && mv " + out +
       ".edited " + out);
  }
  struct Run {
    std::string calls;
    std::string options;
    std::string message;
  } const runs[] = {
      {"qd.vcf.gz", "", "VarCal: " + file("qd.vcf.gz") + ": record at " +
                                          firstQd.substr(0, firstQd.size() - 1) + ": QD value 'abc' is not a number"},
      {"calls.vcf.gz", " --resource " + file("pos_text.vcf.gz") + " --resource_param t2,known=false,training=true,truth=true,prior=10",
       "Corrupted vcf file " + file("pos_text.vcf.gz") + ": " + chrom + ":" + damaged[0].badPos +
           ": POS is not a position"},
      {"calls.vcf.gz", " --resource " + file("pos_zero.vcf.gz") + " --resource_param t3,known=false,training=true,truth=true,prior=10",
       "Corrupted vcf file " + file("pos_zero.vcf.gz") + ": " + chrom + ":" + damaged[1].badPos +
           ": POS is not a position"},
      {"calls.vcf.gz", " --resource " + file("pos_plus.vcf.gz") + " --resource_param t4,known=false,training=true,truth=true,prior=10",
       "Corrupted vcf file " + file("pos_plus.vcf.gz") + ": " + chrom + ":" + damaged[2].badPos +
           ": POS is not a position"},
  };
  int n = 0;
  for (const Run& r : runs) {
    const std::string out = "malformed" + std::to_string(n++);
    const testutil::RunResult result = varcal("", r.options, out, r.calls);
    EXPECT_NE(result.status, 0) << r.options;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << r.message << "\n" << result.err;
    EXPECT_NE(access(file(out + ".recal.vcf.gz").c_str(), F_OK), 0) << r.options;
  }
}

// Failures of the training leave no recal VCF or tranches file behind.
TEST_F(VarCalRun, TrainingFailuresLeaveNoOutputs) {
  sh("zcat " + file("calls.vcf.gz") + " | sed 's/FS=[-0-9.]*/FS=inf/' | bgzip > " + file("inf.vcf.gz") +
     " && tabix -p vcf " + file("inf.vcf.gz"));
  struct Case {
    std::string algoOptions;
    const char* calls;
    const char* annots;
    const char* message;
  } cases[] = {
      // An annotation the input does not declare is refused before the input is read.
      {"", "calls.vcf.gz", " --annotation QD --annotation NOPE", "VarCal: --annotation NOPE is not an INFO field of"},
      {"", "calls.vcf.gz", " --annotation QD --annotation CONST", "Training data is constant for annotation CONST"},
      {" --bad_lod_thresh -1e9", "calls.vcf.gz", nullptr, "no negative training data"},
      {"", "inf.vcf.gz", " --annotation QD --annotation FS", "VarCal failed"},
      {" --plot_file /nonexistent/dir/p", "calls.vcf.gz", nullptr, "cannot open file /nonexistent/dir/p"},
      {" --tranches_file /nonexistent/dir/t", "calls.vcf.gz", nullptr, "cannot open file /nonexistent/dir/t"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string out = "fail" + std::to_string(n++);
    const testutil::RunResult r = varcal("", c.algoOptions, out, c.calls, c.annots);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    EXPECT_NE(access(file(out + ".recal.vcf.gz").c_str(), F_OK), 0) << c.message;
    EXPECT_NE(access(file(out + ".tranches").c_str(), F_OK), 0) << c.message;
  }
}

// End to end: our Genotyper calls the simulated genome's first haplotype (15x reads, called
// diploid at a low emit threshold, which leaves both true and false calls; the full 30x set
// gives no false SNP calls), every other planted site is the training and truth resource, and
// VarCal trains on the annotations the Genotyper writes. MQ is left out: every simulated read
// maps uniquely, so it is constant.
class VarCalOnGenotyperCalls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    const std::string sim = std::string(KORV_BIG_BAM).substr(0, std::string(KORV_BIG_BAM).rfind('/')) + "/genotyper";
    ref_ = new std::string(sim + "/ref.fa");
    truth_ = new std::string(sim + "/truth.vcf.gz");
    const testutil::RunResult called =
        testutil::run(kDriver + " -t 8 -r " + *ref_ + " -i " + sim + "/hap1.bam --algo Genotyper --emit_conf 0"
                      " --call_conf 0 " + file("calls.vcf.gz"));
    ASSERT_EQ(called.status, 0) << called.err;
    sh("(bcftools view -h " + *truth_ + "; bcftools view -H " + *truth_ + " | awk 'NR % 2 == 0') | bgzip > " +
       file("resource.vcf.gz") + " && tabix -p vcf " + file("resource.vcf.gz"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete ref_;
    delete truth_;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  static testutil::RunResult varcal(const std::string& driverOptions, const std::string& algoOptions,
                                    const std::string& out) {
    return testutil::run(kDriver + driverOptions + " -r " + *ref_ + " --algo VarCal --vcf " + file("calls.vcf.gz") +
                         " --resource " + file("resource.vcf.gz") +
                         " --resource_param planted,known=false,training=true,truth=true,prior=15.0"
                         " --annotation QD --annotation FS --annotation MQRankSum --annotation ReadPosRankSum"
                         " --annotation SOR --plot_simu_steps 10 --tranches_file " + file(out + ".tranches") +
                         " --plot_file " + file(out + ".plot") + algoOptions + " " + file(out + ".recal.vcf.gz"));
  }

  static testutil::TempDir* dir_;
  static std::string* ref_;
  static std::string* truth_;
};

testutil::TempDir* VarCalOnGenotyperCalls::dir_ = nullptr;
std::string* VarCalOnGenotyperCalls::ref_ = nullptr;
std::string* VarCalOnGenotyperCalls::truth_ = nullptr;

TEST_F(VarCalOnGenotyperCalls, ReadableIndexedAndRanksTrueCallsAboveFalseOnes) {
  const testutil::RunResult r = varcal(" -t 4", "", "e2e");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string recal = file("e2e.recal.vcf.gz");
  EXPECT_EQ(sh("bcftools view -H " + recal + " | cut -f1,2"),
            sh("bcftools view -H -f PASS,. -V indels " + file("calls.vcf.gz") + " | cut -f1,2"));
  expectIndexLikeTabix(recal, file("copy.vcf.gz"),
                       {"chr1", "chr2", "chr1:50000-150000", "chr2:1-1", "chr2:499000-500000", "chr1:56932"});
  // Each tranche reaches its target sensitivity to within one truth site, never beyond it.
  const std::vector<std::string> rows = lines(testutil::readFile(file("e2e.tranches")));
  ASSERT_EQ(rows.size(), 7u);
  for (size_t i = 3; i < rows.size(); ++i) {
    std::vector<std::string> f;
    std::stringstream cells(rows[i]);
    for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
    ASSERT_EQ(f.size(), 11u) << rows[i];
    const double target = std::stod(f[0]) / 100, sensitivity = std::stod(f[10]);
    EXPECT_LE(sensitivity, target + 1e-9) << rows[i];
    EXPECT_GT(sensitivity + 1e-4, target - 1.0 / std::stoi(f[8])) << rows[i];
  }

  // True calls: a planted SNP at the position.
  sh("bcftools view -H -v snps " + *truth_ + " | cut -f1,2 > " + file("truth.pos"));
  sh("bcftools query -f '%CHROM\\t%POS\\t%VQSLOD\\n' " + recal + " | awk -F'\\t' 'NR == FNR { t[$1\":\"$2] = 1; "
     "next } { print $3, ($1\":\"$2 in t) ? \"T\" : \"F\" }' " + file("truth.pos") + " - > " + file("scored.txt"));
  const int trueCalls = std::stoi(sh("grep -c ' T$' " + file("scored.txt")));
  const int falseCalls = std::stoi(sh("grep -c ' F$' " + file("scored.txt")));
  EXPECT_GE(falseCalls, 10);
  const double auc = aucOfTrueOverFalse(file("scored.txt"));
  std::printf("VQSLOD AUC of true over false Genotyper calls: %.4f (%d true, %d false)\n", auc, trueCalls, falseCalls);
  EXPECT_GE(auc, 0.9);
}

TEST_F(VarCalOnGenotyperCalls, SameOutputsWhateverThreadsPartsAndRun) {
  expectSameOutputsWhateverThreadsPartsAndRun(dir_->path(), "det", [](const char* threads, const std::string& options,
                                                                       const std::string& out) {
    return varcal(threads, options, out);
  });
}

}  // namespace

// More Gaussians than training variants would only add empty components, each costing memory
// and time: the count is capped to the variants with a word, and the model is the one asked with
// exactly that many. One EM step keeps the pair of runs short.
TEST_F(VarCalRun, AGaussianCountBeyondTheTrainingVariantsIsCappedToThemWithAWarning) {
  const std::string quick = " --srand 1 --max_iter 1 --kmeans_iter 0 --max_neg_gaussians 1 --bad_lod_thresh 1e300";
  const char* three = " --annotation QD --annotation FS --annotation MQ";
  const testutil::RunResult capped =
      varcal(" -t 4", quick + " --max_gaussians 2147483647", "capped", "calls.vcf.gz", three);
  ASSERT_EQ(capped.status, 0) << capped.err;
  const std::string sizeWord = "positive training data size ";
  const size_t at = capped.err.find(sizeWord);
  ASSERT_NE(at, std::string::npos) << capped.err;
  const size_t from = at + sizeWord.size();
  const std::string count = capped.err.substr(from, capped.err.find_first_not_of("0123456789", from) - from);
  EXPECT_NE(capped.err.find("Warning: VarCal: --max_gaussians 2147483647 asks for more Gaussians than the " + count +
                            " positive training variants; the positive model has " + count),
            std::string::npos)
      << capped.err;
  const testutil::RunResult exact = varcal(" -t 4", quick + " --max_gaussians " + count, "exact", "calls.vcf.gz", three);
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.err.find("asks for more Gaussians"), std::string::npos) << exact.err;
  for (const char* suffix : {".recal.vcf.gz", ".tranches"}) {
    EXPECT_EQ(testutil::readFile(file(std::string("capped") + suffix)),
              testutil::readFile(file(std::string("exact") + suffix)))
        << suffix;
  }
}
