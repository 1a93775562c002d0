// How records become sites, genotype classes and filter states, and how the sites of one
// position pair up and fall into strata.
#include <gtest/gtest.h>

#include "variantevaluatortestutil.h"

namespace {

using namespace vevaltest;

TEST(VariantEvaluatorSite, DescribesTypeAlleleCountAndFirstAlt) {
  struct Case {
    const char* ref;
    const char* alt;
    uint32_t type;
    int32_t alleles;
    std::string firstAlt;  // empty: a symbolic code of length 1
  } cases[] = {
      {"A", "G", Site::kSnp, 1, "G"},
      {"A", ".", 0, 0, "."},
      {"A", "A", 0, 1, "A"},
      {"AC", "GT", Site::kMnp, 1, "GT"},
      {"ACG", "A", Site::kIndel, 1, "A"},
      {"A", "ATT", Site::kIndel, 1, "ATT"},
      {"A", "G,AT", Site::kSnp | Site::kIndel, 2, "G"},
      {"A", "G,<NON_REF>", Site::kSnp | Site::kSymbolic, 2, "G"},
      {"A", "<DEL>", Site::kSymbolic, 1, ""},
      {"A", ".,G", Site::kSnp, 1, ".,G"},
  };
  Records records;
  for (const Case& c : cases) {
    const Site s = records.site(std::string("chr1 10 . ") + c.ref + " " + c.alt + " 50 PASS .", 3);
    SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.alleleCount, c.alleles);
    EXPECT_EQ(s.trackIndex, 3);
    EXPECT_EQ(std::string(s.ref, s.refLength), c.ref);
    if (c.firstAlt.empty()) {
      EXPECT_EQ(s.altLength, 1u);
    } else {
      EXPECT_EQ(std::string(s.alt, s.altLength), c.firstAlt);
    }
  }
  // Equal symbolic alleles compare equal through their code.
  const Site a = records.site("chr1 10 . A <DEL> 50 PASS .");
  const Site b = records.site("chr1 10 . A <DEL> 50 PASS .");
  EXPECT_EQ(compareVariantEvaluatorSites(a, b), 2);
}

TEST(VariantEvaluatorSite, GenotypeClassesAndFilterStatus) {
  const struct {
    const char* column;
    int32_t cls;
  } genotypes[] = {
      {"0/1", kGenotypeHet},      {"1|0:30", kGenotypeHet},  {"1/2", kGenotypeHet},
      {"1/1", kGenotypeHomVar},   {"2|2", kGenotypeHomVar},  {"0/0", kGenotypeHomRef},
      {"./.", kGenotypeNoCall},   {".|.:5", kGenotypeNoCall}, {"1", kGenotypeUnreadable},
      {".", kGenotypeUnreadable}, {"./1", kGenotypeUnreadable}, {"", kGenotypeUnreadable},
  };
  for (const auto& g : genotypes) EXPECT_EQ(variantEvaluatorGenotypeClass(g.column), g.cls) << g.column;

  Records records;
  std::vector<int32_t> classes;
  auto collect = [&classes](int32_t c) { classes.push_back(c); };
  forEachVariantEvaluatorGenotype(*records.add("chr1 10 . A G 50 PASS . GT:DP 0/1:3 1/1:4 1:2"), collect);
  EXPECT_EQ(classes, (std::vector<int32_t>{kGenotypeHet, kGenotypeHomVar, kGenotypeUnreadable}));
  classes.clear();
  forEachVariantEvaluatorGenotype(*records.add("chr1 10 . A G 50 PASS ."), collect);
  EXPECT_EQ(classes, std::vector<int32_t>{kGenotypeUnreadable});

  const struct {
    const char* filter;
    bool passes;
  } filters[] = {{"PASS", true}, {".", true}, {"", true}, {"pass", false}, {"LowQual", false}, {"q10;s50", false}};
  for (const auto& f : filters) {
    EXPECT_EQ(variantEvaluatorPasses(*records.add(std::string("chr1 10 . A G 50 ") + f.filter + " .")), f.passes)
        << f.filter;
  }
}

// The pairs handed to counting at one position.
std::vector<SitePair> pairUp(std::vector<SitePair> pairs, int evalTracks, int compTracks) {
  std::vector<SitePair> counted;
  pairVariantEvaluatorSites(pairs.data(), pairs.data() + pairs.size(), evalTracks, compTracks,
                            [&counted](const SitePair& p) { counted.push_back(p); });
  return counted;
}

TEST(VariantEvaluatorSite, PairsSitesOfOnePosition) {
  Records r;
  // Equal SNPs pair; the comp site is not counted again on its own.
  auto counted = pairUp({r.evalPair("chr1 10 . A G 50 PASS ."), r.compPair("chr1 10 . A G 50 PASS .")}, 1, 1);
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_TRUE(counted[0].eval.record && counted[0].comp.record);

  // A SNP and an indel never pair: the eval SNP is counted with an empty comp half of the comp
  // track, the comp indel on its own under the eval track.
  counted = pairUp({r.evalPair("chr1 10 . A G 50 PASS ."), r.compPair("chr1 10 . AT A 50 PASS .")}, 1, 1);
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0].comp.record, nullptr);
  EXPECT_EQ(counted[0].comp.trackIndex, 0);
  EXPECT_EQ(counted[1].eval.record, nullptr);
  EXPECT_EQ(counted[1].eval.trackIndex, 0);
  EXPECT_EQ(counted[1].comp.type, Site::kIndel);

  // An exact match later in the file wins over an earlier site that merely may pair.
  const SitePair eval = r.evalPair("chr1 10 . A G 50 PASS .");
  const SitePair other = r.compPair("chr1 10 . A T 50 PASS .");
  const SitePair same = r.compPair("chr1 10 . A G 50 PASS .");
  counted = pairUp({eval, other, same}, 1, 1);
  ASSERT_EQ(counted.size(), 1u);  // the first comp site was taken before, so it is not unpaired
  EXPECT_EQ(counted[0].comp.record, same.comp.record);

  // Two eval tracks and two comp tracks: each eval site is counted once per comp track, and a
  // comp-only site once per eval track, unless an eval site of that track took it.
  const SitePair evalB = r.evalPair("chr1 10 . A G 50 PASS .", 1);
  counted = pairUp({evalB, r.compPair("chr1 10 . A C 50 PASS .", 0), r.compPair("chr1 10 . AT A 50 PASS .", 1)}, 2, 2);
  std::vector<std::pair<int32_t, int32_t>> evalCounts, compOnly;  // {comp track, eval track}
  for (const SitePair& p : counted) {
    (p.eval.record ? evalCounts : compOnly).emplace_back(p.comp.trackIndex, p.eval.trackIndex);
  }
  EXPECT_EQ(evalCounts, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(compOnly, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 0}, {1, 1}}));
}

TEST(VariantEvaluatorSite, NoveltyOfPairedUnpairedAndCompOnlySites) {
  enum { kAll = 0, kKnown = 1, kNovel = 2 };
  Records r;
  // Comp track 0 ("dbsnp") is known, track 1 ("truth") is not.
  EvalRun run({"dbsnp", "truth"}, {"eval"}, {0});
  run.position({r.evalPair("chr1 10 . A G 50 PASS ."), r.compPair("chr1 10 . A G 50 PASS .", 0)});
  // Paired with the known track: all and known there; novel under the other comp track.
  EXPECT_TRUE(run.slot(kCompOverlap, 0, 0, kAll));
  EXPECT_TRUE(run.slot(kCompOverlap, 0, 0, kKnown));
  EXPECT_FALSE(run.slot(kCompOverlap, 0, 0, kNovel));
  EXPECT_TRUE(run.slot(kCompOverlap, 1, 0, kNovel));
  EXPECT_FALSE(run.slot(kCompOverlap, 1, 0, kKnown));

  // A comp-only site of the known track counts only in all and novel (ValidationReport is the
  // table that counts comp-only sites).
  EvalRun compOnly({"dbsnp"}, {"eval"}, {0});
  compOnly.position({r.compPair("chr1 20 . A G 50 PASS .", 0)});
  EXPECT_TRUE(compOnly.slot(kValidationReport, 0, 0, kAll));
  EXPECT_TRUE(compOnly.slot(kValidationReport, 0, 0, kNovel));
  EXPECT_FALSE(compOnly.slot(kValidationReport, 0, 0, kKnown));
  EXPECT_FALSE(compOnly.slot(kCompOverlap, 0, 0, kAll));

  // Without comp tracks nothing is counted at all.
  EvalRun none({}, {"eval"});
  none.position({r.evalPair("chr1 10 . A G 50 PASS .")});
  for (const auto& s : none.slots) EXPECT_FALSE(s);
}

}  // namespace
