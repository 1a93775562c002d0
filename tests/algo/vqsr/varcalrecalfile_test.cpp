// The recal VCF byte for byte, and the layout of the plot data file.
#include "algo/vqsr/varcalrecalfile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "algo/vqsr/varcaldatum.h"
#include "algo/vqsr/varcalmodel.h"
#include "algo/vqsr/varcalrandom.h"
#include "testutil.h"

namespace {

// Checks the text that the recalibration writes for later tools: the assembly name taken from a
// reference path, the recal VCF and the plot data. The two writers get data and models filled in
// by hand, without any training, write into a temporary directory and have their output read back.
// The VCF is compared as one whole string, so any change of field order, rounding or header text
// shows up. The plot file is checked by its block headers, its number of grid lines and one sample
// block.
TEST(VarCalRecalFile, AssemblyNames) {
  // The directory counts as well as the file name, and b37 wins over hg38 when both occur, as in
  // /b37/hg38.fa. A path without a known name, such as /ref/genome.fa, gives hg19.
  struct Case {
    const char* path;
    const char* assembly;
  } cases[] = {{"/ref/hg19_decoy.fa", "hg19"}, {"/ref/genome.fa", "hg19"}, {"/b37/hg38.fa", "b37"},
               {"/ref/hs37d5_v37.fa", "b37"},  {"/ref/hg18.fa", "hg18"}, {"/ref/b36.fa", "b36"},
               {"/ref/GRCh38_hg38.fa", "hg38"}};
  for (const Case& c : cases) EXPECT_STREQ(varcalAssemblyName(c.path), c.assembly) << c.path;
}

TEST(VarCalRecalFile, RecordsAndHeaderByteForByte) {
  testutil::TempDir dir;
  const std::vector<Contig> contigs = {{"chr1", 0, 60000}, {"chr2", 0, 40000}};
  std::vector<VariantDatum> data(4);
  // Positions are 0-based here and 1-based in the file, so 999 becomes POS 1000. END is position +
  // refLength, 1000 for this record and 1499 + 3 = 1502 for the next.
  data[0].contigIndex = 0, data[0].position = 999, data[0].refLength = 1, data[0].training = true;
  data[0].lod = 3.21987, data[0].culprit = 1;
  data[1].contigIndex = 0, data[1].position = 1499, data[1].refLength = 3, data[1].bad = true;
  // The training and bad flags are independent, so this record carries both INFO flags. A culprit
  // of -1 has no annotation name and is written as NULL.
  data[1].training = true, data[1].lod = -7.5, data[1].culprit = -1;
  data[2].contigIndex = 1, data[2].position = 499, data[2].refLength = 3, data[2].lod = 0.0, data[2].culprit = 0;
  // Rounds to zero at four decimals but keeps its sign, so the file shows -0.0000, unlike the
  // plain 0.0000 of the record before.
  data[3].contigIndex = 1, data[3].position = 700, data[3].refLength = 1, data[3].lod = -0.00004, data[3].culprit = 0;
  std::vector<const VariantDatum*> p;
  for (const VariantDatum& d : data) p.push_back(&d);
  const std::string path = dir.file("recal.vcf");
  writeRecalVcf("VarCal", path, "/refs/ref_b37.fa", contigs, {"QD", "FS"}, p);
  EXPECT_EQ(testutil::readFile(path),
            "##fileformat=VCFv4.2\n"
            "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
            "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used to build the "
            "negative training set of bad variants\">\n"
            "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used to build the "
            "positive training set of good variants\">\n"
            "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio of being a true variant versus "
            "being false under the trained gaussian mixture model\">\n"
            "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The annotation which was the worst performing "
            "in the Gaussian mixture model, likely the reason why the variant was filtered out\">\n"
            "##contig=<ID=chr1,length=60000,assembly=b37>\n"
            "##contig=<ID=chr2,length=40000,assembly=b37>\n"
            "##reference=file:///refs/ref_b37.fa\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
            "chr1\t1000\t.\tN\t<VQSR>\t.\t.\tEND=1000;POSITIVE_TRAIN_SITE;VQSLOD=3.2199;culprit=FS\n"
            "chr1\t1500\t.\tN\t<VQSR>\t.\t.\tEND=1502;NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;VQSLOD=-7.5000;"
            "culprit=NULL\n"
            "chr2\t500\t.\tN\t<VQSR>\t.\t.\tEND=502;VQSLOD=0.0000;culprit=QD\n"
            "chr2\t701\t.\tN\t<VQSR>\t.\t.\tEND=701;VQSLOD=-0.0000;culprit=QD\n");
  EXPECT_FALSE(testutil::readFile(path + ".idx").empty()) << "a plain recal VCF gets its linear index";
  // The directory does not exist, so opening the output must raise an error instead of silently
  // writing nothing.
  EXPECT_THROW(writeRecalVcf("VarCal", dir.file("no/dir/recal.vcf"), "r.fa", contigs, {"QD"}, {}),
               std::exception);
}

TEST(VarCalRecalFile, PlotBlocksPerAnnotationPair) {
  testutil::TempDir dir;
  JavaUtil::Random rng(5);
  ModelParam param;
  GaussianMixtureModel good(1, 3, param, &rng), bad(1, 3, param, &rng);
  for (auto* m : {&good, &bad}) {
    // Unit covariances and a single component of weight 1 replace a trained model, so the writer
    // can evaluate both mixtures at once.
    m->gaussians[0]->sigma.v = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    m->mixtureWeightLog10 = {0.0};
  }
  bad.gaussians[0]->mu = {2, 2, 2};
  std::vector<VariantDatum> data(3);
  for (size_t i = 0; i < data.size(); ++i) {
    // These are standardised values. The writer turns them back with the mean and sigma of the
    // settings below.
    data[i].annotations = {0.1 * static_cast<double>(i), -1.0 + static_cast<double>(i), 3.0};
    data[i].missing = {false, false, false};
  }
  data[0].training = true, data[0].lod = 2;
  data[1].bad = true, data[1].lod = -9, data[1].known = true;
  // The third datum is neither training nor bad. The expected sample block at the end has rows for
  // the first two only.
  std::vector<VariantDatum*> sample = {&data[0], &data[1], &data[2]};
  VarCalPlotSettings s;
  s.path = dir.file("plot.txt");
  // The name "mq" appears as logit_MQ in the expected headers, while the other two names are
  // written as they are.
  s.names = {"QD", "mq", "FS"};
  s.maxMq = 60;
  // Four steps give five grid points per axis, so each annotation pair has 5·5 = 25 grid lines.
  s.steps = 4;
  s.varTypeText = "snp";
  s.mean = {10, 50, 1};
  s.sigma = {2, 5, 1};
  testing::internal::CaptureStderr();
  writePlotFile(s, sample, good, bad);
  testing::internal::GetCapturedStderr();
  std::istringstream in(testutil::readFile(s.path));
  std::vector<std::string> headers;
  std::string line;
  int gridLines = 0;
  bool inGrid = false;
  while (std::getline(in, line)) {
    if (line[0] == '#') {
      headers.push_back(line);
      inGrid = line.find("_simu_") != std::string::npos;
      // Each block opens with a # line and a line of column names. Reading the second one here
      // keeps it out of the grid count and away from the number parsing below.
      std::getline(in, line);
      headers.push_back(line);
      continue;
    }
    if (inGrid) {
      ++gridLines;
      const double lod = std::stod(line.substr(line.rfind(',') + 1));
      // Grid scores are limited to the range from -4 to 4, both ends included.
      EXPECT_TRUE(lod >= -4 && lod <= 4) << line;
    }
  }
  EXPECT_EQ(headers, std::vector<std::string>({
                         "#snp_vqsr_data_0_1", "QD,logit_MQ,outcome,traning,known", "#snp_vqsr_simu_0_1",
                         "QD,logit_MQ,lod", "#snp_vqsr_data_0_2", "QD,FS,outcome,traning,known",
                         "#snp_vqsr_simu_0_2", "QD,FS,lod", "#snp_vqsr_data_1_2", "logit_MQ,FS,outcome,traning,known",
                         "#snp_vqsr_simu_1_2", "logit_MQ,FS,lod"}));
  // Three annotations form three pairs: 0-1, 0-2 and 1-2.
  EXPECT_EQ(gridLines, 3 * 25);
  // The first row is 10 + 2·0 = 10 and 50 + 5·(-1) = 45, the second 10 + 2·0.1 = 10.2 and 50 + 5·0
  // = 50. The # that ends the searched text shows that no further row follows.
  const std::string text = testutil::readFile(s.path);
  // Sample values back on the raw scale; the bad datum is an outcome -1, training -1, known 1.
  EXPECT_NE(text.find("#snp_vqsr_data_0_1\nQD,logit_MQ,outcome,traning,known\n10.0000,45.0000,1,1,-1\n"
                      "10.2000,50.0000,-1,-1,1\n#"),
            std::string::npos)
      << text.substr(0, 200);
}

}  // namespace
