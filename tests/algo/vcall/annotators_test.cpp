#include "algo/vcall/annotators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/annotationstats.h"
#include "algo/vcall/variantcallalgo.h"
#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"
#include "testutil.h"

namespace {

// A private copy of an annotator with its own enabled fields; the process-wide registry keeps
// pointing at the real singletons.
template <typename A>
std::unique_ptr<A> localAnnotator(VCFHeader& header, std::initializer_list<const char*> ids) {
  auto saved = Annotator::registry();
  auto a = std::make_unique<A>();
  Annotator::registry() = saved;
  for (const char* id : ids) a->enableField(id, header);
  return a;
}

// An aligned read covering [pos, pos + bases) with one CIGAR match.
struct SiteRead : Read {
  std::string seq;
  std::vector<uint8_t> q;
  std::vector<uint32_t> words;
  SiteRead(uint32_t start, const std::string& bases, uint8_t mq, int qual = 30, uint16_t flags = 0)
      : seq(bases), q(bases.size(), static_cast<uint8_t>(qual)) {
    name = "r";
    basesPtr = seq.data();
    qualsPtr = q.data();
    length = static_cast<int32_t>(seq.size());
    mapq = mq;
    flag = flags;
    pos = start;
    end = start + length;
    words = testutil::parseCigar(std::to_string(length) + "M");
    cigar = words.data();
    nCigar = 1;
  }
};

// One site with its samples' genotype columns, built the way the record engine hands it over.
struct Site {
  VCFHeader header;
  Allele ref{"A"};
  std::vector<Allele> alts{Allele("C")};
  std::vector<GenotypeLikelihoods> gls;
  VariantContext record;
  AlleleCountResult counts;
  std::list<Read*> pileupReads;
  std::vector<std::unique_ptr<SiteRead>> owned;
  std::vector<ReadClip> clipList;
  std::vector<double> rows;

  explicit Site(int samples) {
    for (int s = 0; s < samples; ++s) {
      header.addSample(("S" + std::to_string(s)).c_str());
      GenotypeLikelihoods g;
      g.ploidy = 2;
      g.log10Likelihoods = {-5, 0, -5};
      gls.push_back(g);
    }
  }
  AnnotationContext context(double qual, bool pileup, bool clips, int emitMode = 0) {
    AnnotationContext c(100, &ref, &alts, &gls, pileup ? &pileupReads : nullptr, clips ? &clipList : nullptr,
                        clips ? rows.data() : nullptr, &counts, emitMode, &header, nullptr, qual);
    c.calledCounts.assign(gls.size(), {1, 1});
    return c;
  }
  SiteRead* addRead(uint32_t start, const std::string& bases, uint8_t mq, int qual = 30, uint16_t flags = 0) {
    owned.push_back(std::make_unique<SiteRead>(start, bases, mq, qual, flags));
    pileupReads.push_back(owned.back().get());
    return owned.back().get();
  }
  std::string info(const char* key) const {
    std::string out;
    for (const std::string& v : record.getInfo(key)) out += (out.empty() ? "" : ",") + v;
    return out;
  }
};

}  // namespace

TEST(SiteAnnotators, AlleleCountsFollowTheKeptAlts) {
  Site site(1);
  auto a = localAnnotator<AlleleCountAnnotator>(site.header, {"AN", "AC", "AF", "MLEAC", "MLEAF"});
  site.alts = {Allele("C"), Allele("G"), Allele("T")};
  site.alts[1].length = 0;  // dropped: no entry in the lists
  site.counts.mleCounts = {1, 0, 1};
  AnnotationContext c = site.context(50, false, false);
  c.calledCounts = {{0, 1, 0, 1}};
  a->annotate(site.record, c);
  EXPECT_EQ(site.info("AN"), "2");
  EXPECT_EQ(site.info("AC"), "1,1");
  EXPECT_EQ(site.info("AF"), "0.500,0.500");
  EXPECT_EQ(site.info("MLEAC"), "1,1");
  EXPECT_EQ(site.info("MLEAF"), "0.500,0.500");
  // No sample with data: nothing at all.
  Site empty(2);
  for (auto& g : empty.gls) g.log10Likelihoods.clear();
  a->annotate(empty.record, empty.context(50, false, false));
  EXPECT_TRUE(empty.record.info.empty());
}

TEST(SiteAnnotators, DepthMappingQualityAndQD) {
  // QD from the AD depths of a joint record: 1000 over 20 is capped to 30, over 40 it is 25.
  struct QDCase {
    int ref, alt;
    const char* qd;
  } qdCases[] = {{10, 10, "30.00"}, {20, 20, "25.00"}};
  for (const QDCase& q : qdCases) {
    Site site(1);
    auto a = localAnnotator<CoverageAnnotator>(site.header, {"QD"});
    site.record.addFormatInt("S0", "AD", q.ref);
    site.record.addFormatInt("S0", "AD", q.alt);
    a->annotate(site.record, site.context(1000, false, false));
    EXPECT_EQ(site.info("QD"), q.qd) << q.ref;
  }

  // Pileup: MAPQ 255 counts for DP but not for MQ.
  Site site(1);
  auto a = localAnnotator<CoverageAnnotator>(site.header, {"DP", "MQ", "QD"});
  site.addRead(90, std::string(20, 'A'), 60);
  site.addRead(95, std::string(20, 'C'), 60);
  site.addRead(99, std::string(20, 'A'), 255);
  site.addRead(101, std::string(20, 'A'), 0);  // starts after the site: ends the walk
  a->annotate(site.record, site.context(30, true, false));
  EXPECT_EQ(site.info("DP"), "3");
  EXPECT_EQ(site.info("MQ"), "60.00");
  EXPECT_EQ(site.info("QD"), "10.00");  // no AD: the pileup reads of the sample give depth 3

  // A pileup without reads at the site writes nothing; clips without any read write DP 0 and
  // MQ 0.00; in gVCF mode the raw sum is written instead of MQ.
  Site none(1);
  auto b = localAnnotator<CoverageAnnotator>(none.header, {"DP", "MQ", "RAW_MQ"});
  none.addRead(10, "ACGT", 60);
  b->annotate(none.record, none.context(30, true, false));
  EXPECT_TRUE(none.record.info.empty());
  b->annotate(none.record, none.context(30, false, true));
  EXPECT_EQ(none.info("DP"), "0");
  EXPECT_EQ(none.info("MQ"), "0.00");
  Site gvcf(1);
  gvcf.addRead(90, std::string(20, 'A'), 20);
  gvcf.addRead(90, std::string(20, 'A'), 30);
  b->annotate(gvcf.record, gvcf.context(30, true, false, VariantCallAlgo::kEmitGVCF));
  EXPECT_EQ(gvcf.info("RAW_MQ"), "1300.00");
  EXPECT_EQ(gvcf.info("MQ"), "");

  // Joint calling: an existing MQ stays, RAW_MQ goes; without MQ it comes from RAW_MQ and DP,
  // less the MIN_DP of hom-ref samples, and MIN_DP leaves every sample.
  Site joint(2);
  joint.record.addInfo("MQ", "%s", "55.00");
  joint.record.addInfo("RAW_MQ", "%s", "3600.00");
  joint.record.addInfo("DP", "%s", "2");
  b->annotate(joint.record, joint.context(30, false, false));
  EXPECT_EQ(joint.info("MQ"), "55.00");
  EXPECT_EQ(joint.info("RAW_MQ"), "");
  Site joint2(2);
  joint2.record.addInfo("RAW_MQ", "%s", "7200.90");
  joint2.record.addInfo("DP", "%s", "4");
  joint2.record.addFormat("S1", "MIN_DP", "%d", 2);
  AnnotationContext c2 = joint2.context(30, false, false);
  c2.calledCounts[1] = {2, 0};
  b->annotate(joint2.record, c2);
  EXPECT_EQ(joint2.info("MQ"), "60.00");  // sqrt(7200 / (4 - 2))
  EXPECT_EQ(joint2.info("RAW_MQ"), "");
  EXPECT_TRUE(joint2.record.getFormat("S1", "MIN_DP").empty());
}

TEST(SiteAnnotators, HeaderOverridesOfJointCalling) {
  VCFHeader header;
  header.addFormat("SB", "4", "Integer", "\"x\"");
  header.addFormat("MIN_DP", "1", "Integer", "\"x\"");
  header.addInfo("RAW_MQ", "1", "Float", "\"x\"");
  auto sb = localAnnotator<StrandBiasAnnotator>(header, {});
  auto cov = localAnnotator<CoverageAnnotator>(header, {});
  sb->addHeaderLines("SB", header);
  cov->addHeaderLines("MIN_DP", header);
  cov->addHeaderLines("RAW_MQ", header);
  size_t cursor = 0;
  auto has = [&](const char* type, const char* id) {
    cursor = 0;
    return header.findEntry(type, id, &cursor) != nullptr;
  };
  EXPECT_FALSE(has("FORMAT", "SB"));
  EXPECT_FALSE(has("FORMAT", "MIN_DP"));
  EXPECT_FALSE(has("INFO", "RAW_MQ"));
  for (const char* id : {"FS", "SOR", "QD", "MQ"}) EXPECT_TRUE(has("INFO", id)) << id;
  EXPECT_TRUE(sb->isEnabled("FS") && sb->isEnabled("SOR") && cov->isEnabled("QD") && cov->isEnabled("MQ"));
}

TEST(SiteAnnotators, InbreedingNeedsTenSamplesExcessHetOne) {
  for (int n : {9, 10}) {
    Site site(n);
    auto a = localAnnotator<InbreedingAnnotator>(site.header, {"InbreedingCoeff", "ExcessHet"});
    // Every sample a confident het.
    for (auto& g : site.gls) g.log10Likelihoods = {-30, 0, -30};
    a->annotate(site.record, site.context(50, false, false));
    EXPECT_EQ(site.info("InbreedingCoeff").empty(), n == 9) << n;
    EXPECT_FALSE(site.info("ExcessHet").empty()) << n;
    if (n == 10) {
      EXPECT_EQ(site.info("InbreedingCoeff"), "-1.0000");
    }
  }
}

TEST(SiteAnnotators, StrandBiasSources) {
  // A SNP whose pileup reads all have MAPQ 0: FS and SOR from empty tables.
  Site zero(1);
  auto a = localAnnotator<StrandBiasAnnotator>(zero.header, {"FS", "SOR"});
  zero.addRead(90, std::string(20, 'A'), 0);
  zero.addRead(95, std::string(20, 'C'), 0, 30, 0x10);
  a->annotate(zero.record, zero.context(50, true, false));
  EXPECT_EQ(zero.info("FS"), "0.000");
  EXPECT_EQ(zero.info("SOR"), "0.693");

  // Strand-specific ALT evidence: REF on both strands, ALT forward only.
  Site biased(1);
  for (int i = 0; i < 10; ++i) {
    biased.addRead(90, std::string(20, 'A'), 60, 30, i % 2 ? 0x10 : 0);
    biased.addRead(92, std::string(20, 'C'), 60);
  }
  a->annotate(biased.record, biased.context(50, true, false));
  int t[4] = {5, 5, 10, 0};
  char want[32];
  snprintf(want, sizeof want, "%.3f", -10 * std::log10(fisherExactTest(t)));
  EXPECT_EQ(biased.info("FS"), want);

  // Joint calling: the samples' SB values, which then leave the record.
  Site joint(2);
  joint.record.addFormat("S0", "SB", "%s", "5,5,10,0");
  joint.record.addFormat("S1", "SB", "%s", "0,0,0,0");
  a->annotate(joint.record, joint.context(50, false, false));
  EXPECT_EQ(joint.info("FS"), want);
  EXPECT_TRUE(joint.record.getFormat("S0", "SB").empty());
}

namespace {

// The reads of a BAM file as pileup reads, in file order (sorted by position).
std::vector<std::unique_ptr<BAMRead>> loadReads(const std::string& bam) {
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::unique_ptr<BAMHandle> h = BAMHandle::create(bam.c_str(), nullptr, false);
  h->open("r");
  h->getHeader();
  BamRecord* r = nullptr;
  while (h->readRecord(&r) > 0) reads.push_back(std::make_unique<BAMRead>(r, nullptr, false));
  bam_record_free(r);
  return reads;
}

// One mpileup column: the reads' bases (upper case, '*' for a deletion), qualities and MAPQs.
struct Column {
  char ref;
  int depth;
  std::string bases;
  std::vector<int> quals, mapqs;
};

Column parseColumn(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '\t')) f.push_back(item);
  Column c{f[2][0], std::stoi(f[3]), "", {}, {}};
  const std::string& b = f[4];
  for (size_t i = 0; i < b.size(); ++i) {
    char x = b[i];
    if (x == '^') {
      ++i;  // the read's mapping quality follows
    } else if (x == '$') {
    } else if (x == '+' || x == '-') {
      size_t j = i + 1;
      int n = 0;
      while (j < b.size() && isdigit(static_cast<unsigned char>(b[j]))) n = n * 10 + (b[j++] - '0');
      i = j + n - 1;
    } else {
      c.bases += x == '.' || x == ',' ? c.ref : static_cast<char>(toupper(x));
    }
  }
  for (char q : f[5]) c.quals.push_back(q - 33);
  for (char q : f[6]) c.mapqs.push_back(q - 33);
  return c;
}

}  // namespace

// The pileup evidence of the annotators against samtools mpileup on the same reads: DP and MQ0
// per position, and the REF/ALT base-quality and mapping-quality lists behind the rank sums
// (compared through the Z-scores they give). The fixture has single-end reads only, so the
// fragment window of read pairs plays no part; samtools prints MAPQ 255 as '~' (126).
TEST(SiteAnnotators, PileupEvidenceMatchesSamtoolsMpileup) {
  testutil::TempDir dir;
  const std::string d = dir.file("");
  testutil::check("/usr/bin/python3 " + std::string(KORV_TEST_DATA) + "/../algo/vcall/annotators_pileup.py " + d);
  testutil::check("samtools sort -o " + d + "r.bam " + d + "reads.sam && samtools index " + d + "r.bam && samtools faidx " +
                  d + "ref.fa");
  std::string text = testutil::check("samtools mpileup -A -x -B -Q 0 -q 0 -s -f " + d + "ref.fa -r c1:101-150 " + d +
                                     "r.bam 2>/dev/null");
  auto reads = loadReads(d + "r.bam");
  ASSERT_GT(reads.size(), 50u);

  VCFHeader header;
  header.addSample("S0");
  auto cov = localAnnotator<CoverageAnnotator>(header, {"DP"});
  auto mq0 = localAnnotator<MQZeroAnnotator>(header, {"MQ0"});
  auto rank = localAnnotator<RankSumAnnotator>(header, {"BaseQRankSum", "MQRankSum"});
  std::stringstream lines(text);
  std::string line;
  int positions = 0, withRankSums = 0;
  while (std::getline(lines, line)) {
    Column col = parseColumn(line);
    const uint32_t pos = static_cast<uint32_t>(std::stoul(line.substr(3, line.find('\t', 3) - 3))) - 1;
    SCOPED_TRACE(line);
    std::string refText(1, col.ref);
    Allele ref(refText.c_str(), 1);
    std::string altText(1, col.ref == 'A' ? 'C' : 'A');
    std::vector<Allele> alts = {Allele(altText.c_str(), 1)};
    std::vector<GenotypeLikelihoods> gls(1);
    gls[0].ploidy = 2;
    gls[0].log10Likelihoods = {-5, 0, -5};
    std::list<Read*> pileup;
    for (auto& r : reads) pileup.push_back(r.get());
    AlleleCountResult counts;
    AnnotationContext c(pos, &ref, &alts, &gls, &pileup, nullptr, nullptr, &counts, 0, &header, nullptr, 50);
    c.calledCounts = {{1, 1}};
    VariantContext record;
    cov->annotate(record, c);
    mq0->annotate(record, c);
    rank->annotate(record, c);

    int zero = 0;
    std::vector<double> bq[2], mq[2];
    for (size_t i = 0; i < col.bases.size(); ++i) {
      const int mapq = col.mapqs[i] == 126 - 33 ? 255 : col.mapqs[i];
      zero += mapq == 0;
      if (col.bases[i] == '*' || mapq < 1 || mapq > 254 || col.quals[i] < 6) continue;
      const bool alt = col.bases[i] != col.ref;
      bq[alt].push_back(col.quals[i]);
      mq[alt].push_back(mapq);
    }
    EXPECT_EQ(record.getInfo("DP"), std::vector<std::string>{std::to_string(col.depth)});
    EXPECT_EQ(record.getInfo("MQ0"), std::vector<std::string>{std::to_string(zero)});
    auto z = [](const std::vector<double>& x, const std::vector<double>& y) {
      double v = RankSumAnnotator::rankSumTest(x, y);
      char buf[32];
      snprintf(buf, sizeof buf, "%.3f", v);
      return std::isnan(v) ? std::vector<std::string>{} : std::vector<std::string>{buf};
    };
    EXPECT_EQ(record.getInfo("BaseQRankSum"), z(bq[1], bq[0]));
    EXPECT_EQ(record.getInfo("MQRankSum"), z(mq[1], mq[0]));
    withRankSums += !record.getInfo("BaseQRankSum").empty();
    ++positions;
  }
  EXPECT_EQ(positions, 50);
  EXPECT_GT(withRankSums, 20);
}

// A joint record has neither reads nor clips and may carry the MQ0 its inputs merged; it ends
// with the one value MQ0 holds, never a second one behind theirs.
TEST(SiteAnnotators, JointRecordKeepsOneMQ0) {
  Site site(1);
  auto mq0 = localAnnotator<MQZeroAnnotator>(site.header, {"MQ0"});
  site.record.addInfo("MQ0", "%d", 3);
  mq0->annotate(site.record, site.context(50, false, false));
  EXPECT_EQ(site.info("MQ0"), "0");
}

// Clips with allele likelihoods: marked rows take no part, uninformative clips count for depth
// only, and the rank sums add the clipped length of every informative read.
TEST(SiteAnnotators, ClipEvidence) {
  Site site(1);
  auto cov = localAnnotator<CoverageAnnotator>(site.header, {"DP", "MQ"});
  auto mq0 = localAnnotator<MQZeroAnnotator>(site.header, {"MQ0"});
  auto sb = localAnnotator<StrandBiasAnnotator>(site.header, {"FS", "SOR"});
  auto rank = localAnnotator<RankSumAnnotator>(
      site.header, {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ"});
  struct Clip {
    uint8_t mapq;
    uint16_t flag;
    uint32_t start, end;
    double ref, alt;
  } clips[] = {
      {60, 0, 2, 18, 0, -3},       // REF, forward, 4 bases outside the clip
      {60, 0x10, 0, 20, -3, 0},    // ALT, reverse
      {60, 0, 0, 20, -0.1, 0},     // uninformative: depth only
      {60, 0, 0, 20, NAN, 0},      // marked: no part at all
      {0, 0, 0, 20, -3, 0},        // ALT with MAPQ 0: depth, MQ0 and strand, no rank sums
  };
  for (const Clip& c : clips) {
    SiteRead* r = site.addRead(90, std::string(20, 'A'), c.mapq, 30, c.flag);
    ReadClip clip{};
    clip.read = r;
    clip.readStart = c.start;
    clip.readEnd = c.end;
    site.clipList.push_back(clip);
    site.rows.push_back(c.ref);
    site.rows.push_back(c.alt);
  }
  AnnotationContext c = site.context(50, false, true);
  for (const Annotator* a : std::initializer_list<const Annotator*>{cov.get(), mq0.get(), sb.get(), rank.get()}) {
    a->annotate(site.record, c);
  }
  EXPECT_EQ(site.info("DP"), "4");
  EXPECT_EQ(site.info("MQ"), "51.96");
  EXPECT_EQ(site.info("MQ0"), "1");
  int t[4] = {1, 0, 1, 1}, u[4] = {1, 0, 1, 1};
  char fs[32], sor[32], clipping[32];
  snprintf(fs, sizeof fs, "%.3f", std::max(0.0, -10 * std::log10(fisherExactTest(t))));
  snprintf(sor, sizeof sor, "%.3f", strandOddsRatio(u));
  snprintf(clipping, sizeof clipping, "%.3f", RankSumAnnotator::rankSumTest({0}, {4}));
  EXPECT_EQ(site.info("FS"), fs);
  EXPECT_EQ(site.info("SOR"), sor);
  EXPECT_EQ(site.info("ClippingRankSum"), clipping);
  EXPECT_EQ(site.info("ReadPosEndDist"), "9.000");  // offset 10 of 20 is 9 from the far end
  EXPECT_EQ(site.info("NBQ"), "30.000");
  EXPECT_EQ(site.info("BaseQRankSum"), site.info("MQRankSum"));  // one equal value per side
}
