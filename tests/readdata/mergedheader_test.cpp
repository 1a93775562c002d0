#include "readdata/mergedheader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/fastareader.h"

namespace {

// Inputs made by tests/data/headers/make.sh: the same 46 reads under headers with one fault each.
std::string fixture(const std::string& name) {
  return std::string(KORV_TEST_DATA) + "/headers/" + name + ".bam";
}

// Real BAM inputs opened the way the driver opens them, header not yet read.
struct Inputs {
  std::vector<std::unique_ptr<BAMHandle>> owned;
  std::vector<BAMHandle*> handles;

  explicit Inputs(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      owned.push_back(BAMHandle::create(fixture(name).c_str(), nullptr, true));
      handles.push_back(owned.back().get());
    }
  }
};

// A handle whose header is given as SAM text, for header contents that samtools refuses to write.
// The reference list is taken from the @SQ lines that have both SN and LN.
class TextHeaderHandle : public BAMHandle {
 public:
  TextHeaderHandle(const std::string& path, std::string text, bool readable = true)
      : BAMHandle(path, "BAM"), text_(std::move(text)), readable_(readable) {}
  ~TextHeaderHandle() override {
    if (header) {
      bam_header_destroy(header);
      free(header);
    }
  }

  int readHeader() override {
    if (!readable_) return -1;
    std::vector<std::pair<std::string, uint32_t>> refs;
    size_t pos = 0;
    while (pos < text_.size()) {
      size_t nl = text_.find('\n', pos);
      std::string line = text_.substr(pos, nl == std::string::npos ? nl : nl - pos);
      pos = nl == std::string::npos ? text_.size() : nl + 1;
      if (line.compare(0, 4, "@SQ\t") != 0) continue;
      std::string sn;
      long ln = -1;
      size_t f = 3;
      while (f != std::string::npos) {
        size_t next = line.find('\t', f + 1);
        std::string field = line.substr(f + 1, next == std::string::npos ? next : next - f - 1);
        if (field.compare(0, 3, "SN:") == 0) sn = field.substr(3);
        if (field.compare(0, 3, "LN:") == 0) ln = strtol(field.c_str() + 3, nullptr, 10);
        f = next;
      }
      if (!sn.empty() && ln >= 0) refs.emplace_back(sn, static_cast<uint32_t>(ln));
    }
    auto* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    h->textLen = static_cast<int32_t>(text_.size());
    h->text = static_cast<char*>(calloc(text_.size() + 1, 1));
    memcpy(h->text, text_.data(), text_.size());
    h->nTargets = static_cast<int32_t>(refs.size());
    h->targetName = static_cast<char**>(calloc(refs.size() + 1, sizeof(char*)));
    h->targetLen = static_cast<uint32_t*>(calloc(refs.size() + 1, sizeof(uint32_t)));
    for (size_t k = 0; k < refs.size(); ++k) {
      h->targetName[k] = strdup(refs[k].first.c_str());
      h->targetLen[k] = refs[k].second;
    }
    header = h;
    return 0;
  }

  int open(const char*) override { return 0; }
  int close() override { return 0; }
  std::unique_ptr<BAMHandle> clone() override { return nullptr; }
  void setThreadPool(thread_coop*, BlockCallback, void*) override {}
  int writeHeader() override { return -1; }
  int skipHeader() override { return -1; }
  int seekUnmapped() override { return -1; }
  int readRecord(BamRecord**) override { return 0; }
  int writeRecord(const BamRecord*) override { return -1; }
  int64_t tell() override { return 0; }
  int flush() override { return 0; }
  int eofMarkerSize() override { return 28; }
  std::string indexExtension() override { return ".bai"; }

 private:
  std::string text_;
  bool readable_;
};

struct Outcome {
  std::unique_ptr<MergedHeader> header;
  std::string error;      // message of the runtime_error, empty when construction succeeded
  std::string stderrText;
};

Outcome build(const std::vector<BAMHandle*>& handles) {
  Outcome o;
  testing::internal::CaptureStderr();
  try {
    o.header = std::make_unique<MergedHeader>(handles);
  } catch (const std::runtime_error& e) {
    o.error = e.what();
  }
  o.stderrText = testing::internal::GetCapturedStderr();
  return o;
}

std::vector<Contig> referenceContigs(const FastaReader& reader) {
  std::vector<Contig> contigs;
  std::map<std::string, int> names;
  reader.getContigs(contigs, names);
  return contigs;
}

std::vector<std::string> contigNames(const std::vector<Contig>& contigs) {
  std::vector<std::string> names;
  for (const Contig& c : contigs) names.push_back(c.name);
  return names;
}

const char kRg1Line[] = "@RG\tID:rg1\tSM:sample1\tLB:lib1\tPL:ILLUMINA";
const char kRg2Line[] = "@RG\tID:rg2\tSM:sample2\tLB:lib2\tPL:ILLUMINA\tCN:center2";

// The refusal of an input without @RG lines, with the command that adds one.
std::string noReadGroup(const std::string& path) {
  return "There is no readgroup (@RG) in BAM file " + path + ": every read must belong to a read group, whose SM names "
         "its sample; add one with `samtools addreplacerg -r '@RG\\tID:ID\\tSM:SAMPLE' -o FIXED.bam " + path + "`\n";
}

// The refusals of an input not marked as sorted by coordinate, with the commands that sort it.
std::string sortFix(const std::string& path) {
  return "the run reads its reads by position; sort it with `samtools sort -o SORTED.bam " + path +
         " && samtools index SORTED.bam`\n";
}
std::string unsorted(const std::string& path, const std::string& says) {
  return "BAM file " + path + " is not sorted by coordinate: its @HD line " + says + ", and " + sortFix(path);
}
std::string noHd(const std::string& path) {
  return "The header line (@HD) is missing in BAM file " + path + ": it says how the file is sorted, and " +
         sortFix(path);
}

// The refusal of read groups without a sample, each named, and the commands that add one.
std::string noSample(const std::vector<std::string>& ids, const std::string& path) {
  std::string lines;
  for (const std::string& id : ids) lines += "Readgroup " + id + " from BAM file " + path + " has no SM tag\n";
  return lines + path + ": every read group needs an SM tag, the sample its reads come from; add it with `samtools "
         "view -H " + path + " | sed '/^@RG/{/\\tSM:/!s/$/\\tSM:SAMPLE/}' > header.sam && samtools reheader "
         "header.sam " + path + " > FIXED.bam && samtools index FIXED.bam` (SAMPLE: the sample's name)\n";
}

TEST(MergedHeader, BadInputHeadersReportEveryProblemInOrderThenRefuseTheSet) {
  struct Case {
    std::vector<std::string> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"no_rg"}, noReadGroup(fixture("no_rg"))},
      {{"no_sm"}, noSample({"rg2"}, fixture("no_sm"))},
      {{"unsorted"}, unsorted(fixture("unsorted"), "says SO:unsorted")},
      {{"no_so"}, unsorted(fixture("no_so"), "has no SO field")},
      {{"no_hd"}, noHd(fixture("no_hd"))},
      {{"dup_rg"}, "Readgroup rg1 occurred more than once in BAM file " + fixture("dup_rg") + "\n"},
      {{"base", "chr1_long"}, "Incompatible contig length (chr1) among input BAM files\n"},
      {{"base", "m5_case"},
       "BAM file " + fixture("m5_case") +
           " @SQ SN:chr2 M5:95341EDAAF981F0DB4DBD944FEA16E9A does not match "
           "M5:95341edaaf981f0db4dbd944fea16e9a from previous input files\n"},
      // Among other problems, a conflict lists every input of its ID (the third agrees with the first).
      {{"base", "conflict_rg", "rg1", "no_hd"},
       noHd(fixture("no_hd")) +
           "Readgroup rg1 with different attributes is present in multiple bam files:  " +
           fixture("base") + ", " + fixture("conflict_rg") + ", " + fixture("rg1") + ", " + fixture("no_hd") + ".\n" +
           "Readgroup rg2 with different attributes is present in multiple bam files:  " +
           fixture("base") + ", " + fixture("conflict_rg") + ", " + fixture("rg1") + ", " + fixture("no_hd") + ".\n"},
      // Contig lengths of all inputs first, then each input's lines, its read groups without a
      // sample, its missing @HD and @RG, and the conflicts last.
      {{"unsorted", "chr1_long", "many", "no_rg"},
       "Incompatible contig length (chr1) among input BAM files\n" + unsorted(fixture("unsorted"), "says SO:unsorted") +
           "Readgroup rg1 from BAM file " + fixture("many") + " has no SM tag\n" +
           "Readgroup rg1 occurred more than once in BAM file " + fixture("many") + "\n" +
           noSample({}, fixture("many")) + noHd(fixture("many")) +
           noReadGroup(fixture("no_rg")) +
           "Readgroup rg1 with different attributes is present in multiple bam files:  " +
           fixture("unsorted") + ", " + fixture("chr1_long") + ", " + fixture("many") + ".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.front() + " (" + std::to_string(c.files.size()) + " inputs)");
    Inputs in(c.files);
    Outcome o = build(in.handles);
    EXPECT_EQ(o.error, "Invalid input BAM files");
    EXPECT_EQ(o.header, nullptr);
    EXPECT_EQ(o.stderrText, c.expected);
  }
}

// Read groups of one ID that differ between inputs, and nothing else wrong: an input error of the
// set-up, said in one sentence with both lines and the command that renames the second input's.
TEST(MergedHeader, OneReadGroupIdOfTwoGroupsIsRefusedWithTheRename) {
  Inputs in({"base", "conflict_rg", "rg1"});
  testing::internal::CaptureStderr();
  try {
    MergedHeader header(in.handles);
    ADD_FAILURE() << "a read-group ID of two groups was taken";
  } catch (const std::invalid_argument& e) {
    const std::string other = fixture("conflict_rg");
    EXPECT_EQ(std::string(e.what()),
              "Read group rg1 is defined differently in " + fixture("base") +
                  " (@RG ID:rg1 SM:sample1 LB:lib1 PL:ILLUMINA) and " + other +
                  " (@RG ID:rg1 SM:sample1 LB:libX PL:ILLUMINA): the reads of both would be taken for one group; "
                  "give the read group of " + other + " an ID of its own: `samtools view -h " + other +
                  " | sed -e 's/^\\(@RG.*\\tID:\\)rg1\\(\\t\\|$\\)/\\1rg1-2\\2/' -e "
                  "'s/\\tRG:Z:rg1\\(\\t\\|$\\)/\\tRG:Z:rg1-2\\1/' | samtools view -b -o FIXED.bam - && "
                  "samtools index FIXED.bam`, and give FIXED.bam; read group rg2 is defined differently too");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MergedHeader, HeaderTextFaultsThatNoToolWrites) {
  const std::string sq = "@SQ\tSN:c1\tLN:100\n";
  const std::string rg = "@RG\tID:a\tSM:s\n";
  struct Case {
    const char* what;
    std::string text;
    bool readable;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unreadable header", "", false, "Cannot read header from BAM file P\n"},
      // An @RG without ID still counts as a read-group line: no missing-@RG message.
      {"read group without ID", "@HD\tSO:coordinate\n" + sq + "@RG\tSM:s\n", true,
       "Readgroup from P does not have ID"},
      {"digest without SN", "@HD\tSO:coordinate\n" + sq + "@SQ\tLN:5\tM5:abc\n" + rg, true,
       "BAM file P does not have SN at one @SQ line\n"},
      {"@HD without tab", "@HD\n" + sq + rg, true, noHd("P")},
      {"order value is not trimmed", "@HD\tSO:coordinate \n" + sq + rg, true, unsorted("P", "says SO:coordinate ")},
      {"type compared exactly", "@hd\tSO:coordinate\n" + sq + "@RGX\tID:a\tSM:s\n", true,
       noHd("P") + noReadGroup("P")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextHeaderHandle handle("P", c.text, c.readable);
    Outcome o = build({&handle});
    EXPECT_EQ(o.error, "Invalid input BAM files");
    EXPECT_EQ(o.stderrText, c.expected);
  }
}

TEST(MergedHeader, ParsesHeaderTextLineByLine) {
  // Last line without newline, a field without colon, a repeated key, a colon in a value, text
  // that is not a header line, and an @SQ without digest.
  TextHeaderHandle a("A",
                     "@HD\tVN:1.6\tSO:coordinate\n"
                     "@SQ\tSN:c1\tLN:100\tM5:d1\n"
                     "@SQ\tSN:c2\tLN:50\n"
                     "@CO\tfree text\twith tabs\n"
                     "not a header line\n"
                     "@PG\tID:p\tCL:x y\n"
                     "@RG\tID:a\tSM:s1\tPL:ONE\tPL:TWO\tflag\tDS:k:v");
  TextHeaderHandle b("B",
                     "@HD\tVN:1.6\tSO:coordinate\n"
                     "@SQ\tSN:c2\tLN:50\tM5:d2\n"
                     "@SQ\tSN:c3\tLN:10\n"
                     "@RG\tID:b\tSM:s0\tCN:here\n"
                     "@RG\tID:a\tSM:s1\tPL:ONE\tPL:TWO\tflag\tDS:k:v\n");
  Outcome o = build({&a, &b});
  ASSERT_EQ(o.error, "") << o.stderrText;
  EXPECT_EQ(o.stderrText, "");
  const MergedHeader& h = *o.header;

  EXPECT_EQ(contigNames(h.contigs), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(h.contigs[2].length, 10u);
  EXPECT_EQ(h.inputTids, (std::vector<std::vector<int32_t>>{{0, 1, -1}, {-1, 0, 1}}));
  EXPECT_EQ(h.md5s, (std::map<std::string, std::string>{{"c1", "d1"}, {"c2", "d2"}}));
  EXPECT_EQ(h.coLines, std::vector<std::string>{"@CO\tfree text\twith tabs"});
  EXPECT_EQ(h.pgLines, std::vector<std::string>{"@PG\tID:p\tCL:x y"});
  EXPECT_EQ(h.rgLines, (std::vector<std::string>{"@RG\tID:a\tSM:s1\tPL:ONE\tPL:TWO\tflag\tDS:k:v",
                                                 "@RG\tID:b\tSM:s0\tCN:here"}));

  ASSERT_EQ(h.readGroups.size(), 3u);
  const ReadGroupInfo& first = h.readGroups[0];
  EXPECT_EQ(first.attributes, (std::map<std::string, std::string>{
                                  {"ID", "a"}, {"SM", "s1"}, {"PL", "TWO"}, {"flag", ""}, {"DS", "k:v"}}));
  EXPECT_STREQ(first.platform, "TWO");
  EXPECT_EQ(first.center, nullptr);
  EXPECT_EQ(first.library, nullptr);
  EXPECT_STREQ(h.readGroups[1].center, "here");
  // Samples are numbered in order of first appearance, not by name.
  EXPECT_EQ(std::vector<std::string>(h.samples.begin(), h.samples.end()),
            (std::vector<std::string>{"s1", "s0"}));
  EXPECT_EQ(h.readGroups[1].sampleIndex, 1);
  EXPECT_EQ(h.readGroups[2].sampleIndex, 0);
  EXPECT_EQ(h.readGroups[2].sample, h.readGroups[0].sample);
}

TEST(MergedHeader, KeepsTheInputsProvenanceLines) {
  TextHeaderHandle a("A",
                     "@HD\tVN:1.6\tSO:coordinate\n"
                     "@SQ\tSN:c1\tLN:10\tAS:x\tM5:d1\tUR:u\n"
                     "@RG\tID:a\tSM:s\n"
                     "@PG\tID:bwa\tPN:bwa\n"
                     "@PG\tID:sort\tPP:bwa\n");
  TextHeaderHandle b("B",
                     "@HD\tVN:1.4\tSO:coordinate\n"
                     "@SQ\tSN:c1\tLN:10\tAS:y\n"
                     "@SQ\tSN:c2\tLN:5\tAH:*\n"
                     "@RG\tID:a\tSM:s\n"
                     "@PG\tID:bwa\tPN:bwa\n"
                     "@PG\tID:sort\tPP:bwa\tCL:other\n"
                     "@PG\tID:x\tPP:sort\n");
  Outcome o = build({&a, &b});
  ASSERT_EQ(o.error, "") << o.stderrText;
  const MergedHeader& h = *o.header;
  EXPECT_EQ(h.hdVersion, "1.6");
  // The first input that lists a contig gives its extra fields; M5 has its own map.
  EXPECT_EQ(h.sqExtras, (std::map<std::string, std::string>{{"c1", "AS:x\tUR:u"}, {"c2", "AH:*"}}));
  // B's bwa line looks like A's, but B's own sort follows it: B keeps its whole chain, both
  // clashing IDs renamed and its PP fields following them, as samtools merge does.
  ASSERT_EQ(h.pgLines.size(), 5u);
  EXPECT_EQ(h.pgLines[0], "@PG\tID:bwa\tPN:bwa");
  EXPECT_EQ(h.pgLines[1], "@PG\tID:sort\tPP:bwa");
  std::smatch bwa, sort;
  ASSERT_TRUE(std::regex_match(h.pgLines[2], bwa, std::regex("@PG\tID:(bwa-[0-9A-F]{8})\tPN:bwa"))) << h.pgLines[2];
  ASSERT_TRUE(std::regex_match(h.pgLines[3], sort, std::regex("@PG\tID:(sort-[0-9A-F]{8})\tPP:(.*)\tCL:other")))
      << h.pgLines[3];
  EXPECT_EQ(sort[2].str(), bwa[1].str());
  EXPECT_EQ(h.pgLines[4], "@PG\tID:x\tPP:" + sort[1].str());

  // The same inputs give the same IDs: the suffix comes from the line, not from chance.
  Outcome again = build({&a, &b});
  ASSERT_EQ(again.error, "") << again.stderrText;
  EXPECT_EQ(again.header->pgLines, h.pgLines);
}

// Which @PG lines of a second input are shared with the first: only whole chains; a chain that
// shares a line but not its neighbours stays its input's own. Renamed IDs are shown as "ID-*".
TEST(MergedHeader, SecondInputSharesOnlyWholeProvenanceChains) {
  const std::string head = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:10\n@RG\tID:a\tSM:s\n";
  const std::string first = "@PG\tID:bwa\tPN:bwa\n@PG\tID:sort\tPP:bwa\n";
  struct Case {
    const char* what;
    std::string second;
    std::vector<std::string> added;  // lines after the first input's two
  } cases[] = {
      {"the same chain", first, {}},
      {"the same chain and one more program", first + "@PG\tID:dup\tPP:sort\n",
       {"@PG\tID:bwa-*\tPN:bwa", "@PG\tID:sort-*\tPP:bwa-*", "@PG\tID:dup\tPP:sort-*"}},
      {"another first program under a shared child's text", "@PG\tID:bwa\tPN:bwa\tCL:x\n@PG\tID:sort\tPP:bwa\n",
       {"@PG\tID:bwa-*\tPN:bwa\tCL:x", "@PG\tID:sort-*\tPP:bwa-*"}},
      {"an unrelated program beside a shared one", "@PG\tID:bwa\tPN:bwa\n@PG\tID:awk\tPN:awk\n",
       {"@PG\tID:awk\tPN:awk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextHeaderHandle a("A", head + first);
    TextHeaderHandle b("B", head + c.second);
    Outcome o = build({&a, &b});
    ASSERT_EQ(o.error, "") << o.stderrText;
    std::vector<std::string> added;
    for (size_t k = 2; k < o.header->pgLines.size(); ++k) {
      added.push_back(std::regex_replace(o.header->pgLines[k], std::regex("-[0-9A-F]{8}"), "-*"));
    }
    EXPECT_EQ(o.header->pgLines[0], "@PG\tID:bwa\tPN:bwa");
    EXPECT_EQ(o.header->pgLines[1], "@PG\tID:sort\tPP:bwa");
    EXPECT_EQ(added, c.added);
  }
}

TEST(MergedHeader, MergesInputsSplitByReadGroup) {
  // rg2 holds chr1 and chrM (no digest for chrM) and read group rg2; rg1 has the full header.
  Inputs in({"rg2", "rg1"});
  Outcome o = build(in.handles);
  ASSERT_EQ(o.error, "") << o.stderrText;
  EXPECT_EQ(o.stderrText, "");
  MergedHeader& h = *o.header;

  EXPECT_EQ(contigNames(h.contigs), (std::vector<std::string>{"chr1", "chrM", "chr2"}));
  EXPECT_EQ(h.contigs[1].length, 16569u);
  EXPECT_EQ(h.contigs[2].start, 0u);
  EXPECT_EQ(h.inputTids, (std::vector<std::vector<int32_t>>{{0, 1, -1}, {0, 2, 1}}));
  ASSERT_EQ(h.inputContigNames.size(), 2u);
  EXPECT_EQ(h.inputContigNames[1][1], h.contigs[2].name);  // shared text, not a copy
  EXPECT_EQ(h.md5s, (std::map<std::string, std::string>{
                        {"chr1", "317f5288da40a226e4160b640a8d37a0"},
                        {"chr2", "95341edaaf981f0db4dbd944fea16e9a"},
                        {"chrM", "d487db89e009d7689ff3886d29405097"}}));

  // rg2 is defined by both inputs with equal attributes: two entries, one line, one sample.
  ASSERT_EQ(h.readGroups.size(), 3u);
  EXPECT_EQ(h.rgLines, (std::vector<std::string>{kRg2Line, kRg1Line}));
  EXPECT_EQ(std::vector<std::string>(h.samples.begin(), h.samples.end()),
            (std::vector<std::string>{"sample2", "sample1"}));
  struct Expected {
    const char* id;
    const char* sample;
    int32_t sampleIndex;
    const char* library;
    const char* center;
  };
  const Expected expected[] = {{"rg2", "sample2", 0, "lib2", "center2"},
                               {"rg1", "sample1", 1, "lib1", nullptr},
                               {"rg2", "sample2", 0, "lib2", "center2"}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const ReadGroupInfo& rg = h.readGroups[k];
    EXPECT_STREQ(rg.id, expected[k].id);
    EXPECT_STREQ(rg.sample, expected[k].sample);
    EXPECT_EQ(rg.sample, h.samples[rg.sampleIndex]);
    EXPECT_EQ(rg.sampleIndex, expected[k].sampleIndex);
    EXPECT_EQ(rg.index, k);
    // The texts must still point into this entry's own map after the list has grown.
    EXPECT_EQ(rg.platform, rg.attributes.at("PL").c_str());
    EXPECT_STREQ(rg.platform, "ILLUMINA");
    EXPECT_STREQ(rg.library, expected[k].library);
    if (expected[k].center) {
      EXPECT_EQ(rg.center, rg.attributes.at("CN").c_str());
    } else {
      EXPECT_EQ(rg.center, nullptr);
    }
  }
  EXPECT_EQ(h.inputReadGroups[0].size(), 1u);
  EXPECT_EQ(h.inputReadGroups[1].at("rg1"), 1);
  EXPECT_EQ(h.inputReadGroups[1].at("rg2"), 2);
  EXPECT_EQ(h.pgLines, (std::vector<std::string>{"@PG\tID:split\tPN:samtools", "@PG\tID:simulate\tPN:awk"}));
  EXPECT_EQ(h.coLines, (std::vector<std::string>{"@CO\treads of rg2", "@CO\ttiny input of the header tests"}));

  // Reference order: chr2 moves before chrM everywhere.
  FastaReader ref(std::string(KORV_TEST_DATA) + "/ref.fa");
  ASSERT_EQ(h.checkContigOrder(referenceContigs(ref)), 0);
  EXPECT_EQ(contigNames(h.contigs), (std::vector<std::string>{"chr1", "chr2", "chrM"}));
  EXPECT_EQ(h.contigIndex, (std::map<std::string, int32_t, std::less<>>{{"chr1", 0}, {"chr2", 1}, {"chrM", 2}}));
  EXPECT_EQ(h.inputTids, (std::vector<std::vector<int32_t>>{{0, -1, 1}, {0, 1, 2}}));
  EXPECT_EQ(h.contigs[1].name, h.contigIndex.find("chr2")->first.c_str());

  // Every record resolves to its own input's entry for its RG value.
  for (int input = 0; input < 2; ++input) {
    SCOPED_TRACE(input);
    BAMHandle* handle = in.handles[input];
    BamRecord* rec = nullptr;
    int count = 0;
    while (handle->readRecord(&rec) > 0) {
      const ReadGroupInfo* rg = h.getReadGroup(rec, input);
      ASSERT_NE(rg, nullptr);
      EXPECT_STREQ(rg->id, bam_aux_to_string(bam_aux_find(rec, "RG")));
      EXPECT_EQ(rg, &h.readGroups[h.inputReadGroups[input].at(rg->id)]);
      ++count;
    }
    bam_record_free(rec);
    EXPECT_EQ(count, input == 0 ? 32 : 14);
  }
}

TEST(MergedHeader, ReadGroupLookupRefusesRecordsWithoutAKnownGroup) {
  Inputs in({"rg2", "rg1"});
  Outcome o = build(in.handles);
  ASSERT_EQ(o.error, "") << o.stderrText;
  MergedHeader& h = *o.header;

  // The first rg1 record, looked up as a record of the input that declares only rg2.
  BAMHandle* rg1 = in.handles[1];
  BamRecord* rec = nullptr;
  ASSERT_GT(rg1->readRecord(&rec), 0);
  const std::string name = bam_qname(rec);
  const std::string prefix = "Read (" + name + " from ";

  auto expectRefused = [&](int input, const std::string& expected) {
    try {
      h.getReadGroup(rec, input);
      ADD_FAILURE() << "no exception for " << expected;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  };
  expectRefused(0, prefix + fixture("rg2") + ") has a readgroup (rg1) not present in the BAM header");
  ASSERT_STREQ(h.getReadGroup(rec, 1)->id, "rg1");

  bam_aux_delete(rec, bam_aux_find(rec, "RG"));
  expectRefused(1, prefix + fixture("rg1") + ") has no readgroup: every read must carry an RG tag naming a read group "
                   "of the header; give the reads without one a read group with `samtools addreplacerg -m orphan_only "
                   "-R ID -o FIXED.bam " + fixture("rg1") + "`");
  // A numeric RG never matches an ID text and is shown by its value.
  const int32_t one = 1;
  bam_aux_append(rec, "RG", 'i', 4, reinterpret_cast<const uint8_t*>(&one));
  expectRefused(1, prefix + fixture("rg1") + ") has a readgroup (1) not present in the BAM header");
  bam_record_free(rec);
}

TEST(MergedHeader, FailedContigOrderCheckLeavesTheMergedOrder) {
  FastaReader reader(std::string(KORV_TEST_DATA) + "/ref.fa");
  const std::vector<Contig> ref = referenceContigs(reader);
  const std::vector<Contig> withoutChrM(ref.begin(), ref.begin() + 2);
  std::vector<Contig> longerChr2 = ref;
  longerChr2[1].length += 1;
  const std::string orderMsg =
      " are not in the same order as the reference contigs. The input bam file need be sorted in "
      "the reference order.\n";

  struct Case {
    const char* what;
    std::vector<std::string> files;
    const std::vector<Contig>* reference;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"input out of reference order", {"base", "out_of_order"}, &ref,
       "Contigs in bam file " + fixture("out_of_order") + orderMsg},
      // Every input is walked: both the first and the third are reported.
      {"two inputs out of order", {"out_of_order", "base", "out_of_order"}, &ref,
       "Contigs in bam file " + fixture("out_of_order") + orderMsg + "Contigs in bam file " +
           fixture("out_of_order") + orderMsg},
      {"contig missing from the reference", {"base"}, &withoutChrM,
       "Contig chrM from the bam files is not present in the reference\n"},
      {"contig longer in the inputs", {"chr1_long"}, &ref,
       "Contig chr1 has different size in the bam files than in the reference\n"},
      {"every mismatch is named", {"base"}, &longerChr2,
       "Contig chr2 has different size in the bam files than in the reference\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in(c.files);
    Outcome o = build(in.handles);
    ASSERT_EQ(o.error, "") << o.stderrText;
    MergedHeader& h = *o.header;
    const std::vector<std::string> names = contigNames(h.contigs);
    const auto index = h.contigIndex;
    const auto tids = h.inputTids;

    testing::internal::CaptureStderr();
    int rc = h.checkContigOrder(*c.reference);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(contigNames(h.contigs), names);
    EXPECT_EQ(h.contigIndex, index);
    EXPECT_EQ(h.inputTids, tids);
  }
}

// Reads of another reference are named by the first contig, in input and @SQ order, that the
// reference lacks or holds at another length, with both files and the fix.
TEST(MergedHeader, ReadsOfAnotherReferenceAreNamedByTheirFirstContigThatDiffers) {
  FastaReader reader(std::string(KORV_TEST_DATA) + "/ref.fa");
  const std::vector<Contig> ref = referenceContigs(reader);
  const std::vector<Contig> withoutChr2 = {ref[0], ref[2]};
  struct Case {
    std::vector<std::string> files;
    const std::vector<Contig>* reference;
    std::string file;  // the input named; empty: none differs
    std::string how;
  };
  const std::vector<Case> cases = {
      {{"base"}, &ref, "", ""},
      // rg2 lists chr1 and chrM only.
      {{"rg2"}, &withoutChr2, "", ""},
      {{"chr1_long"}, &ref, "chr1_long",
       "Contig chr1 has different size in the bam files than in the reference: 70000 bases in " + fixture("chr1_long") +
           ", 60000 in r.fa"},
      {{"rg2", "base"}, &withoutChr2, "base",
       "Contig chr2 from the bam files is not present in the reference: " + fixture("base") + " lists it, r.fa does not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.back());
    Inputs in(c.files);
    Outcome o = build(in.handles);
    ASSERT_EQ(o.error, "") << o.stderrText;
    const std::string path = c.file.empty() ? "" : fixture(c.file);
    EXPECT_EQ(o.header->referenceMismatch(*c.reference, "r.fa"),
              c.file.empty() ? "" : c.how + "; the reads of " + path + " are aligned to another reference: give -r the "
                                    "reference they were aligned to (`samtools view -H " + path + "` lists its "
                                    "contigs), or align them to r.fa");
  }
}

TEST(MergedHeader, SortByReferenceKeepsOnlyNamedContigsInReferenceOrder) {
  const std::vector<Contig> reference = {{"a", 0, 10}, {"b", 0, 20}, {"a", 0, 30}, {"c", 0, 40}};
  struct Case {
    const char* what;
    std::vector<Contig> contigs;
    int rc;
    std::vector<std::string> order;  // afterwards
    std::string messages;
  };
  const std::vector<Case> cases = {
      // A name listed twice in the reference takes its later place and size.
      {"later duplicate wins", {{"c", 0, 40}, {"a", 0, 30}}, 0, {"a", "c"}, ""},
      {"earlier duplicate is not used", {{"a", 0, 10}}, -1, {"a"},
       "Contig a has different size in the bam files than in the reference\n"},
      {"start counts as size", {{"b", 5, 20}, {"z", 0, 1}}, -1, {"b", "z"},
       "Contig b has different size in the bam files than in the reference\n"
       "Contig z from the bam files is not present in the reference\n"},
      {"empty list", {}, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Contig> contigs = c.contigs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sortContigsByReference(contigs, reference), c.rc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
    EXPECT_EQ(contigNames(contigs), c.order);
  }
}

}  // namespace
