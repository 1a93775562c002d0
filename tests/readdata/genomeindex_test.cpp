/*
 * Checks how a GenomeIndex is picked for a data file, takes in contigs and is cloned, with the
 * contig and clone checks run on both the tabix and the linear kind. A contig index is made by a
 * GenomeIndex, goes through start, add and finish, and is then given to addContigIndex, which
 * keeps the contig list, the name map and the record total in step. Only the choice of kind needs
 * files on disk, since it depends on what lies beside the data.
 */
#include "readdata/genomeindex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "readdata/linearindex.h"
#include "readdata/tabix.h"
#include "testutil.h"

namespace {

void touch(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
}

TEST(GenomeIndexCreate, IndexFilesBesideTheDataDecideBeforeTheName) {
  struct Case {
    const char* data;
    std::vector<const char*> present;
    bool tabix;
  } cases[] = {
      {"a.vcf.gz", {"a.vcf.gz.idx"}, false},  // a leftover linear index wins over the name
      {"a.vcf.gz", {"a.vcf.gz.idx", "a.vcf.gz.tbi"}, false},
      {"a.vcf.gz", {"a.vcf.gz.tbi"}, true},
      {"a.vcf.gz", {}, true},
      {"a.vcf", {"a.vcf.tbi"}, true},
      {"a.vcf", {}, false},
      {"a.vcf.GZ", {}, true},  // the extension in any case
      {"a.gzip", {}, false},
      {"d.gz/a.vcf", {}, false},  // only the file's own name counts
      {"d.gz/gz", {}, false},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, because several cases share the name a.vcf.gz and an index
    // file left by one would decide the next.
    testutil::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("d.gz").c_str(), 0755), 0);
    for (const char* p : c.present) touch(dir.file(p));
    // The data file itself is not created, so create must decide from the path and the
    // neighbouring index files alone.
    const std::string data = dir.file(c.data);
    std::unique_ptr<GenomeIndex> idx(
        GenomeIndex::create(data.c_str(), IndexOptions{"bed", true, true}));
    ASSERT_TRUE(idx);
    EXPECT_EQ(dynamic_cast<Tabix*>(idx.get()) != nullptr, c.tabix) << c.data;
    EXPECT_EQ(dynamic_cast<LinearIndex*>(idx.get()) != nullptr, !c.tabix) << c.data;
    EXPECT_EQ(idx->type, "bed");
    EXPECT_TRUE(idx->partial && idx->gvcf);
    EXPECT_TRUE(idx->contigs.empty() && idx->contigIndexes.empty());
  }
}

typedef std::function<GenomeIndex*()> Maker;
const std::pair<const char*, Maker> kKinds[] = {
    {"tabix", [] { return new Tabix(IndexOptions()); }},
    {"linear", [] { return new LinearIndex(IndexOptions()); }},
};

// Record i covers i*10 to i*10+5 and ends at file offset (i+1)*100, so n = 2 adds (0, 5, 100) and
// (10, 15, 200). Positions and offsets must rise together, as add throws on a record that starts
// before the last one.
GenomeIndex::ContigIndex* withRecords(const GenomeIndex& idx, const char* name, int n) {
  GenomeIndex::ContigIndex* ci = idx.newContigIndex(name);
  ci->start(0);
  for (int i = 0; i < n; ++i) ci->add(i * 10, i * 10 + 5, (i + 1) * 100);
  ci->finish();
  return ci;
}

TEST(GenomeIndexContigs, RegistrationKeepsTheListOrderAndAppendsNewContigs) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.first);
    std::unique_ptr<GenomeIndex> idx(kind.second());
    {
      // The list's names are copied: the caller's strings may go away.
      std::vector<std::string> names = {"chr1", "chr2", "chr1"};
      std::vector<Contig> list;
      for (const std::string& n : names) list.push_back(Contig{n.c_str(), 0, 1000});
      idx->setContigs(list);
    }
    ASSERT_EQ(idx->contigs.size(), 3u);
    EXPECT_EQ(idx->contigIndexes.size(), 2u);  // a repeated name shares one entry
    for (const Contig& c : idx->contigs) {
      // This compares addresses, not text: each listed name must point at the key stored in the
      // map, so the keys must stay where they are as long as the list is in use.
      EXPECT_EQ(c.name, idx->contigIndexes.find(c.name)->first.c_str());
    }

    idx->addContigIndex(withRecords(*idx, "chr2", 10));
    idx->addContigIndex(withRecords(*idx, "chr3", 5));
    // chr2 was listed, so it keeps its place and its length of 1000; chr3 was not, so it goes to
    // the end with length 0.
    ASSERT_EQ(idx->contigs.size(), 4u);
    EXPECT_STREQ(idx->contigs[0].name, "chr1");
    EXPECT_STREQ(idx->contigs[1].name, "chr2");
    EXPECT_EQ(idx->contigs[1].length, 1000u);
    EXPECT_STREQ(idx->contigs[3].name, "chr3");
    EXPECT_EQ(idx->contigs[3].length, 0u);
    // A listed contig without records has a null entry in the map, so callers must test it before
    // use.
    EXPECT_FALSE(idx->contigIndexes.at("chr1"));
    EXPECT_EQ(idx->recordCount, 15u);

    // A contig registered twice (its records came in two runs) is refused in every build.
    EXPECT_THROW(idx->addContigIndex(withRecords(*idx, "chr2", 3)), std::runtime_error);
    // The refused index leaves no trace: the total stays 10 + 5 = 15, not 18.
    EXPECT_EQ(idx->recordCount, 15u);
    EXPECT_EQ(idx->contigIndexes.at("chr2")->recordCount, 10);

    // setContigs again keeps the registered indexes.
    idx->setContigs({Contig{"chr3", 0, 7}});
    ASSERT_EQ(idx->contigs.size(), 1u);
    EXPECT_EQ(idx->contigIndexes.at("chr3")->recordCount, 5);
  }
}

TEST(GenomeIndexContigs, ForgettingLeadingRecordsMovesTheStart) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.first);
    std::unique_ptr<GenomeIndex> idx(kind.second());
    std::unique_ptr<GenomeIndex::ContigIndex> ci(idx->newContigIndex("chr1"));
    ci->start(1000);
    EXPECT_EQ(ci->lastOffset, 1000);
    ci->add(100, 200, 1500);
    EXPECT_EQ(ci->lastPos, 100u);
    EXPECT_EQ(ci->lastOffset, 1500);
    // Takes the number of records to forget and the offset where the rest begin. Only the count
    // and the start change; lastPos stays 100, which is why a record at 50 is refused next.
    ci->removeLeading(1, 1500);
    EXPECT_EQ(ci->recordCount, 0);
    EXPECT_EQ(ci->startOffset, 1500);
    EXPECT_THROW(ci->add(50, 60, 1600), std::runtime_error);  // still before the last record
  }
}

TEST(GenomeIndexClone, CloneIsAnEmptyIndexOfTheSameKindOverTheSameContigs) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.first);
    std::unique_ptr<GenomeIndex> idx(kind.second());
    idx->setContigs({Contig{"chr1", 0, 100}, Contig{"chr2", 0, 200}});
    idx->addContigIndex(withRecords(*idx, "chr2", 4));
    std::unique_ptr<GenomeIndex> copy(idx->clone());
    EXPECT_EQ(typeid(*copy), typeid(*idx));
    ASSERT_EQ(copy->contigs.size(), 2u);
    EXPECT_STREQ(copy->contigs[1].name, "chr2");
    EXPECT_EQ(copy->contigs[1].length, 200u);
    // The name must point into the copy's own map; a pointer into the source's map would dangle
    // once the source is destroyed.
    EXPECT_EQ(copy->contigs[1].name, copy->contigIndexes.find("chr2")->first.c_str());
    EXPECT_FALSE(copy->contigIndexes.at("chr2"));
    EXPECT_EQ(copy->recordCount, 0u);
    EXPECT_EQ(copy->type, idx->type);  // save needs the preset of the data
  }

  // A linear clone makes contig indexes of the bin width its source's contigs have.
  LinearIndex gvcf(IndexOptions{"vcf", true, true});
  gvcf.addContigIndex(withRecords(gvcf, "chr1", 2));
  LinearIndex plain(IndexOptions{});
  // plain has default options but holds a contig index made by gvcf, so the clone must take its
  // bin width from the contig held, not from the options.
  plain.addContigIndex(gvcf.newContigIndex("chr1"));
  std::unique_ptr<GenomeIndex> c(plain.clone());
  std::unique_ptr<GenomeIndex::ContigIndex> ci(c->newContigIndex("chr9"));
  EXPECT_EQ(static_cast<LinearIndex::ChrIndex&>(*ci).binWidth, LinearIndex::kGvcfBinWidth);
  EXPECT_EQ(static_cast<LinearIndex&>(*c).density, 100.0);

  // A tabix clone keeps the folding of its source.
  Tabix partial(IndexOptions{"vcf", true, false});
  std::unique_ptr<GenomeIndex> t(partial.clone());
  EXPECT_EQ(static_cast<Tabix&>(*t).foldSpan, 0u);
  EXPECT_EQ(Tabix(IndexOptions{}).foldSpan, 0x10000u);
}

}  // namespace
