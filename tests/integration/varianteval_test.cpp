// Variant evaluation through the real driver: the report is read back cell by cell by a small
// Python reader (varianteval_report.py), compared between thread counts, and judged against
// bcftools stats and bcftools isec on the calls of bcftools call and on synthetic VCFs made by
// tests/data/vqsr/make.sh.
#include <gtest/gtest.h>

#include <fstream>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
// The reader script is found by going up from the data directory, so the data and integration
// directories must stay siblings.
const std::string kReader = std::string(KORV_TEST_DATA) + "/../integration/varianteval_report.py";

// The tests use the returned text as the command's standard output with its final newline still
// on, which is why later code strips one character or compares with strings such as "0\n".
const auto sh = &testutil::check;

// stol stops at the first character that is not a digit, so the "123\n" of a wc -l reads as 123.
// Empty output makes it throw, which gtest reports as a failure of the running test.
long number(const std::string& text) { return std::stol(text); }

// Cells of a report by "table/comp/eval/novelty/row/column" (expression is always "none").
using Cells = std::map<std::string, std::string>;

// Builds the same six-part key that read() stores. The eval part is fixed to "eval", the name a
// track has without --name. For example, CountVariants, dbsnp, all, nSNPs gives
// "CountVariants/dbsnp/eval/all/0/nSNPs"; row 0 fits tables with one row for each comp and
// novelty.
std::string key(const std::string& table, const std::string& comp, const std::string& novelty,
                const std::string& column, int row = 0) {
  return table + "/" + comp + "/eval/" + novelty + "/" + std::to_string(row) + "/" + column;
}

// Inputs are made once and shared through the static dir_, so tests must not change them. Reports
// go to work_, which is new for each test because gtest builds a fresh fixture object every time;
// that lets tests reuse names such as report.txt.
class VariantEvalRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    sh(kData + "/vqsr/make.sh " + dir_->path());
    // The SNP and indel records that bcftools stats and the evaluation count alike, and the
    // biallelic ones among them.
    const std::string keep = " -i '(TYPE=\"snp\" && strlen(REF)=1) || TYPE=\"indel\"' ";
    // The filtered copies get the suffix ".f". They are compressed and indexed because bcftools
    // isec, which reads the calls copy later, needs an index.
    for (const char* name : {"calls", "mixed3"}) {
      sh("bcftools view" + keep + "-Oz -o " + file(name, ".f") + " " + file(name) + " && tabix " + file(name, ".f"));
    }
    // -m2 -M2 keeps records with exactly two alleles, REF and one ALT, so that each site has one
    // variant type to compare with the truth.
    sh("bcftools view -m2 -M2" + keep + "-Oz -o " + file("calls", ".bi") + " " + file("calls") + " && tabix " +
       file("calls", ".bi"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The suffix goes in front of the extension: file("calls", ".bi") is calls.bi.vcf.gz in the
  // shared directory. Only the path is built; nothing checks that the file exists.
  static std::string file(const std::string& name, const std::string& suffix = "") {
    return dir_->file(name + suffix + ".vcf.gz");
  }

  // Runs VariantEvaluator; returns the run.
  testutil::RunResult evaluate(const std::string& driverOptions, const std::string& algoOptions,
                               const std::string& report) {
    // The report path always comes last, as the positional argument. A file name at the end of
    // algoOptions therefore becomes a first output and the report an extra one, which
    // BadInputsAreRefused makes use of.
    return testutil::run(kDriver + " " + driverOptions + " -r " + kRef + " --algo VariantEvaluator " + algoOptions +
                         " " + report);
  }

  // Evaluates and reads the report back; the reader checks the layout on its way.
  Cells cells(const std::string& algoOptions, const std::string& name = "report.txt") {
    const std::string report = work_.file(name);
    auto r = evaluate("-t 4", algoOptions, report);
    // EXPECT is used because gtest's fatal assertions work only in functions that return void.
    // After a failed run the reader is still called, and its error is reported as well.
    EXPECT_EQ(r.status, 0) << r.err;
    return read(report);
  }

  // Turns the reader's tab-separated output into a map. A layout the reader rejects shows as a
  // nonzero exit and fails the test, so calling this without using the result is still a check.
  static Cells read(const std::string& report) {
    auto r = testutil::run("python3 " + kReader + " " + report);
    EXPECT_EQ(r.status, 0) << r.err;
    Cells out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream s(line);
      for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
      // Lines without exactly eight fields are passed over. Since getline yields no field after a
      // final tab, a cell with an empty value has seven fields and is left out too, so stored
      // values are never empty.
      if (f.size() != 8) continue;
      // Field 3, the expression, is left out of the key, and field 7 is the value. If two lines
      // had the same key, the later one would win.
      out[f[0] + "/" + f[1] + "/" + f[2] + "/" + f[4] + "/" + f[5] + "/" + f[6]] = f[7];
    }
    return out;
  }

  // A missing cell is reported with its key and then read as -1, which no count can equal, so the
  // test goes on to its other checks without dereferencing the end iterator.
  static long cell(const Cells& c, const std::string& k) {
    auto it = c.find(k);
    EXPECT_NE(it, c.end()) << k;
    return it == c.end() ? -1 : number(it->second);
  }

  static testutil::TempDir* dir_;
  testutil::TempDir work_;
};

testutil::TempDir* VariantEvalRun::dir_ = nullptr;

TEST_F(VariantEvalRun, ReportLayoutDoesNotDependOnThreads) {
  const std::string tracks =
      "--eval " + file("calls") + " --dbsnp " + file("dbsnp") + " --known dbsnp --name truth --comp " + file("truth");
  // Small shards, so that eight workers share them.
  for (const char* t : {"1", "8"}) {
    auto r = evaluate(std::string("-t ") + t + " --shard_param 5000/1000", tracks, work_.file(std::string("t") + t));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string one = testutil::readFile(work_.file("t1"));
  // The whole files are compared byte for byte, so the report may hold nothing that varies between
  // runs, such as a time or the thread count.
  EXPECT_EQ(one, testutil::readFile(work_.file("t8")));
  read(work_.file("t1"));  // the reader's layout checks

  // rfind from position 0 can match only at the start, so this tests for a prefix. The 8 agrees
  // with the eight table names expected below.
  EXPECT_EQ(one.rfind("#:GATKReport.v1.1:8\n", 0), 0u);
  std::vector<std::string> names, columns;
  std::istringstream in(one);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#:GATKTable:", 0) != 0) continue;
    // The prefix is 12 characters long. Each table has two such lines, one that goes on with its
    // column count and one with its name, and the first character tells them apart: "11:..." adds
    // "11" to columns, "CompOverlap:..." adds "CompOverlap" to names. The cast is needed because
    // isdigit is undefined for negative char values.
    const std::string rest = line.substr(12);
    (isdigit(static_cast<unsigned char>(rest[0])) ? columns : names).push_back(rest.substr(0, rest.find(':')));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"CompOverlap", "CountVariants", "IndelLengthHistogram", "IndelSummary",
                                             "MultiallelicSummary", "TiTvVariantEvaluator", "ValidationReport",
                                             "VariantSummary"}));
  // Counts pair with the names above by position, so CompOverlap has 11 columns and VariantSummary
  // 20. A new column or a changed table order must be entered here.
  EXPECT_EQ(columns, (std::vector<std::string>{"11", "30", "7", "30", "20", "14", "24", "20"}));
}

TEST_F(VariantEvalRun, CountsMatchBcftoolsStats) {
  for (const char* name : {"calls", "mixed3"}) {
    SCOPED_TRACE(name);
    // The filtered copy is used on both sides, as the two programs count other kinds of record
    // differently. Both passes write the same report.txt, which does no harm because the cells are
    // already parsed into the map.
    const Cells c = cells("--eval " + file(name, ".f") + " --dbsnp " + file("dbsnp"));
    const std::string stats = work_.file(std::string(name) + ".stats");
    sh("bcftools stats " + file(name, ".f") + " > " + stats);
    // Summary lines of bcftools stats hold the label with a colon in field 3 and the count in
    // field 4. A label that is not found gives empty output, and number() then throws instead of
    // returning zero.
    auto sn = [&stats](const std::string& what) {
      return number(sh("awk -F'\\t' '$1 == \"SN\" && $3 == \"" + what + ":\" { print $4 }' " + stats));
    };
    // In a TSTV line, field 3 is the number of transitions and field 4 that of transversions.
    auto tstv = [&stats](int column) {
      return number(sh("awk -F'\\t' '$1 == \"TSTV\" { print $" + std::to_string(column) + " }' " + stats));
    };
    auto at = [&c](const std::string& table, const std::string& column) {
      return cell(c, key(table, "dbsnp", "all", column));
    };
    EXPECT_EQ(at("CountVariants", "nSNPs"), sn("number of SNPs"));
    // bcftools gives one number for indel records, while the report spreads them over three
    // columns, so their sum is compared.
    EXPECT_EQ(at("CountVariants", "nInsertions") + at("CountVariants", "nDeletions") + at("CountVariants", "nComplex"),
              sn("number of indels"));
    // bcftools counts the changes of biallelic and multiallelic sites together, but the report
    // keeps them in two tables. Either table alone would fall short wherever the input has
    // multiallelic SNPs.
    EXPECT_EQ(at("TiTvVariantEvaluator", "nTi") + at("MultiallelicSummary", "nTi"), tstv(3));
    EXPECT_EQ(at("TiTvVariantEvaluator", "nTv") + at("MultiallelicSummary", "nTv"), tstv(4));
  }
  // Genotype counts of a SNP-only VCF of three samples against the per-sample counts.
  const Cells c = cells("--eval " + file("snps3") + " --dbsnp " + file("dbsnp"), "snps3.txt");
  // "-s -" asks for statistics on every sample. In each PSC line, fields 4, 5 and 6 are the
  // homozygous reference, homozygous variant and heterozygous counts; awk adds them up over the
  // samples because the report gives one total.
  const std::string psc = sh("bcftools stats -s - " + file("snps3") +
                             " | awk -F'\\t' '$1 == \"PSC\" { r += $4; v += $5; h += $6 } END { print r, v, h }'");
  std::istringstream s(psc);
  long homRef, homVar, hets;
  // The order must follow awk's print of r, v, h.
  s >> homRef >> homVar >> hets;
  EXPECT_EQ(cell(c, key("CountVariants", "dbsnp", "all", "nHomRef")), homRef);
  EXPECT_EQ(cell(c, key("CountVariants", "dbsnp", "all", "nHomVar")), homVar);
  EXPECT_EQ(cell(c, key("CountVariants", "dbsnp", "all", "nHets")), hets);
}

TEST_F(VariantEvalRun, KnownAndNovelSplitEverySiteCount) {
  const Cells c = cells("--eval " + file("calls", ".f") + " --dbsnp " + file("dbsnp") + " --known " + file("dbsnp") +
                        " --name truth --comp " + file("truth"));
  // Counts that are not sums over sites.
  const std::set<std::string> skip = {"nProcessedLoci", "nSamples", "nSNPsPerSample", "nIndelsPerSample",
                                      "nSVsPerSample"};
  // Counts the comparisons made, so that the loop cannot pass by skipping everything, for instance
  // after a change of the key format.
  int checked = 0;
  for (const auto& [k, value] : c) {
    std::vector<std::string> f;
    std::istringstream s(k);
    for (std::string x; std::getline(s, x, '/');) f.push_back(x);
    // The key splits into table, comp, eval, novelty, row and column, so f[3] is the novelty and
    // f[5] the column. Starting from the "all" cells visits each sum once.
    if (f[3] != "all" || f[0] == "IndelLengthHistogram" || skip.count(f[5])) continue;
    // Values with a character other than a digit, such as a ratio of 2.05, are not counts and do
    // not add up.
    if (value.find_first_not_of("0123456789") != std::string::npos) continue;
    // A novelty row that is absent counts as zero. The truth comp needs this, as it has no known
    // row at all.
    auto part = [&](const char* novelty) {
      auto it = c.find(f[0] + "/" + f[1] + "/eval/" + novelty + "/" + f[4] + "/" + f[5]);
      return it == c.end() ? 0 : number(it->second);
    };
    EXPECT_EQ(part("known") + part("novel"), number(value)) << k;
    ++checked;
  }
  EXPECT_GT(checked, 100);

  // Known SNPs are the eval SNPs at dbSNP's SNP positions, whatever their ALT.
  const long recount = number(sh("bcftools isec -c snps -n=2 -w1 " + file("calls", ".f") + " " + file("dbsnp") +
                                 " | bcftools view -H -v snps | wc -l"));
  // isec keeps SNP positions found in both files, and -w1 writes the record of the first, so eval
  // records are counted. The floor keeps two near-empty results from agreeing by chance.
  EXPECT_GT(recount, 10);
  EXPECT_EQ(cell(c, key("CountVariants", "dbsnp", "known", "nSNPs")), recount);
  // The truth track is not known: all its eval sites are novel.
  EXPECT_EQ(c.count(key("CountVariants", "truth", "known", "nSNPs")), 0u);

  // A known track named by its track name is the same as one named by its file.
  auto byName = evaluate("-t 2",
                         "--eval " + file("calls", ".f") + " -d " + file("dbsnp") + " -k dbsnp --name truth --comp " +
                             file("truth"),
                         work_.file("byname.txt"));
  ASSERT_EQ(byName.status, 0) << byName.err;
  // report.txt is the default name that cells() wrote at the top of this test. The second run also
  // uses the short options -d and -k and two threads in place of four, none of which may change a
  // byte.
  EXPECT_EQ(testutil::readFile(work_.file("byname.txt")), testutil::readFile(work_.file("report.txt")));
}

TEST_F(VariantEvalRun, OverlapWithTruthMatchesRecount) {
  const Cells c = cells("--eval " + file("calls", ".bi") + " --dbsnp " + file("dbsnp") + " --name truth --comp " +
                        file("truth"));
  // Passing truth records at eval positions with the same variant type.
  const long recount = number(sh("bcftools isec -c both -n=2 -w2 " + file("calls", ".bi") + " " + file("truth") +
                                 " | bcftools view -H -f PASS | wc -l"));
  // "-c both" matches SNPs with SNPs and indels with indels whatever their ALT. -w2 writes the
  // truth's records, so the PASS filter applies to the truth and not to the calls.
  EXPECT_GT(recount, 20);
  EXPECT_EQ(cell(c, key("CompOverlap", "truth", "all", "nVariantsAtComp")), recount);
  EXPECT_EQ(cell(c, key("CompOverlap", "truth", "all", "nEvalVariants")),
            number(sh("bcftools view -H " + file("calls", ".bi") + " | wc -l")));
}

TEST(VariantEvalHelp, RunsAndHelpsByNameButIsNotListed) {
  auto usage = testutil::run(kDriver);
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.err.find("Available algos:"), std::string::npos) << usage.err;
  // Without arguments the driver prints its list of algos and succeeds. The name must not occur
  // anywhere in that text, yet asking for help on it by name works.
  EXPECT_EQ(usage.err.find("VariantEvaluator"), std::string::npos) << usage.err;
  auto help = testutil::run(kDriver + " --help --algo VariantEvaluator");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("--algo VariantEvaluator [algo_options] --eval eval.vcf report.txt"), std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("--name"), std::string::npos) << help.err;
}

// A record without its fixed columns or REF is refused with the file and the record, not
// counted as something or dropped.
TEST_F(VariantEvalRun, MalformedRecordsRefused) {
  const std::string header = sh("bcftools view -h " + file("calls"));
  const std::string line = sh("bcftools view -H " + file("calls") + " | head -n 1");
  std::vector<std::string> f;
  for (size_t from = 0;;) {
    const size_t tab = line.find('\t', from);
    // The last field ends one character early to drop the newline that the command output carries.
    // The fields are needed one by one because the broken records are put together from them.
    f.push_back(line.substr(from, tab == std::string::npos ? line.size() - 1 - from : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  // Stops here when no full record was read, since the code below indexes fields up to f[3].
  ASSERT_GE(f.size(), 8u);
  const std::string where = f[0] + ":" + f[1];
  std::string emptyRef;
  // Blanks field 3, the REF, but keeps its tabs, so the column count stays right and the empty REF
  // is the one thing wrong.
  for (size_t k = 0; k < f.size(); ++k) emptyRef += (k ? "\t" : "") + (k == 3 ? std::string() : f[k]);
  const struct {
    const char* name;
    std::string record;
    std::string cause;
  } cases[] = {
      // Records are held to the header's column count.
      {"four_columns", f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3],
       "fewer than " + std::to_string(f.size()) + " columns"},
      {"extra_column", line.substr(0, line.size() - 1) + "\textra",
       std::to_string(f.size() + 1) + " columns where the header has " + std::to_string(f.size())},
      {"empty_ref", emptyRef, "empty REF"},
  };
  for (const auto& c : cases) {
    const std::string plain = work_.file(std::string(c.name) + ".vcf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // bgzip reads it.
    std::ofstream(plain) << header << c.record << "\n";
    sh("bgzip -f " + plain + " && tabix -p vcf " + plain + ".gz");
    for (const char* role : {" --eval ", " --comp "}) {
      // In the --comp role a good eval track is added, because a run without one is refused for
      // that reason before the broken file matters.
      const std::string options =
          std::string(role) == " --eval " ? role + plain + ".gz" : " --eval " + file("calls") + role + plain + ".gz";
      auto r = evaluate("-t 2", options, work_.file("r.txt"));
      EXPECT_NE(r.status, 0) << c.name << role;
      EXPECT_NE(r.err.find("Corrupted vcf file " + plain + ".gz: " + where + ": " + c.cause), std::string::npos)
          << r.err;
    }
  }
}

TEST_F(VariantEvalRun, BadInputsAreRefused) {
  const std::string eval = " --eval " + file("calls");
  // Each message is a part of the expected error. Tracks without --name are called "comp" or
  // "eval", so two of a kind clash, and one --name covers both --comp files after it. The
  // "out.txt" case relies on evaluate() adding the report path behind it.
  const struct {
    std::string options;
    std::string message;
  } cases[] = {
      {eval + " --bogus x", "VariantEvaluator: unknown option"},
      {eval + " --comp " + file("badcontig"), "VariantEvaluator: Contigs in vcf " + file("badcontig") +
                                                  " are not compatible with reference"},
      {" --dbsnp " + file("dbsnp"), "VariantEvaluator: no evaluation track"},
      {eval + " --dbsnp " + file("dbsnp") + " out.txt", "VariantEvaluator: extra argument after output"},
      {eval + " --comp " + file("truth") + " --comp " + file("dbsnp"),
       file("truth") + " and " + file("dbsnp") + " have the same track name \"comp\"; give each its own --name"},
      {eval + " --name t --comp " + file("truth") + " --comp " + file("dbsnp"), "have the same track name \"t\""},
      {eval + " --eval " + file("mixed3"), "have the same track name \"eval\""},
      {eval + " --known " + dir_->file("absent.vcf.gz"), dir_->file("absent.vcf.gz")},
  };
  for (const auto& c : cases) {
    auto r = evaluate("", c.options, work_.file("r.txt"));
    EXPECT_EQ(r.status, 1) << c.options << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.options << "\n" << r.err;
  }
  // Run directly, since evaluate() would append a report path.
  auto missing = testutil::run(kDriver + " -r " + kRef + " --algo VariantEvaluator" + eval);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("VariantEvaluator: missing output file"), std::string::npos) << missing.err;

  // An unwritable report stops the run before the traversal, with an error and no abort.
  auto r = evaluate("", eval + " --dbsnp " + file("dbsnp"), dir_->file("no/such/dir/report.txt"));
  // A signal of 0 means that the process ended by itself, so an uncaught exception that aborts
  // would fail here even though the status check below might pass.
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("VariantEvaluator: cannot open file "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no/such/dir/report.txt"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("execute"), std::string::npos) << r.err;

  // A report that cannot be written out is an error, not a short file taken for a whole one.
  auto full = evaluate("", eval + " --dbsnp " + file("dbsnp"), "/dev/full");
  // /dev/full opens normally and fails every write with "no space left", so the error can come
  // only from writing or closing, not from opening.
  EXPECT_EQ(full.signal, 0) << full.err;
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find("VariantEvaluator: failed to write to file /dev/full"), std::string::npos) << full.err;
  // The device must still be a character device: a run with enough rights must not have removed it
  // or put a regular file in its place.
  EXPECT_EQ(testutil::run("test -c /dev/full").status, 0);
}

}  // namespace
