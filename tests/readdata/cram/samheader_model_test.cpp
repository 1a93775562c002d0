// The CRAM library's SAM header model, its pools and its string helpers.

#include "readdata/cram/sam_header.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/cram/pooled_alloc.h"
#include "testutil.h"

namespace {

struct HeaderFree {
  void operator()(sam_header* h) const { sam_header_free(h); }
};
using HeaderPtr = std::unique_ptr<sam_header, HeaderFree>;

HeaderPtr parse(const std::string& text) {
  return HeaderPtr(sam_header_parse(text.data(), static_cast<int>(text.size())));
}

std::string rebuilt(sam_header* h) {
  EXPECT_EQ(0, sam_header_rebuild(h));
  return std::string(sam_header_text(h), sam_header_length(h));
}

std::vector<std::string> tagsOf(const sam_header_line* l) {
  std::vector<std::string> out;
  for (const sam_header_tag* t = l->tag; t; t = t->next) out.emplace_back(t->str, t->len);
  return out;
}

// The lines of `text` grouped by type in the given type order, each type's lines in their
// original order; types not listed are dropped.
std::string groupedByType(const std::string& text, const std::vector<std::string>& order) {
  std::map<std::string, std::string> byType;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) byType[line.substr(1, 2)] += line + "\n";
  std::string out;
  for (const std::string& t : order) out += byType[t];
  return out;
}

TEST(SamHeaderModel, ParsesLinesTagsAndReferences) {
  HeaderPtr h = parse("@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:500\n");
  ASSERT_TRUE(h);
  ASSERT_EQ(1, h->nref);
  EXPECT_STREQ("chr1", h->ref[0].name);
  EXPECT_EQ(500u, h->ref[0].len);
  sam_header_line* sq = sam_header_find(h.get(), "SQ", "SN", "chr1");
  ASSERT_TRUE(sq);
  EXPECT_EQ((std::vector<std::string>{"SN:chr1", "LN:500"}), tagsOf(sq));
  EXPECT_EQ(sq, h->ref[0].line);
  EXPECT_EQ(nullptr, sam_header_find(h.get(), "SQ", "SN", "chr2"));
  EXPECT_EQ(0, h->nrg);
  // The text is kept as given until it is rebuilt.
  EXPECT_EQ("@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:500\n", std::string(sam_header_text(h.get())));
}

TEST(SamHeaderModel, MalformedLinesAreRefusedWithLineAndExcerpt) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // The type alone at the very end of the text, without a newline.
      {"@HD\tVN:1.5\n@HD", "Missing tab at line 2: \"@HD\"\n"},
      {"@SQ SN:chr1\n", "Missing tab at line 1: \"@SQ SN:chr1\"\n"},
      {"@CO comment\n", "Missing tab at line 1: \"@CO comment\"\n"},
      {"@H1\tVN:1.5\n", "Header line does not have a two character key at line 1: \"@H1\tVN:1.5\"\n"},
      {"@H", "Header line does not have a two character key at line 1: \"@H\"\n"},
      {"@SQ\tSN\tLN:5\n", "Malformed key:value pair at line 1: \"@SQ\tSN\tLN:5\"\n"},
      {"@SQ\tSN:a\tLN=5\n", "Malformed key:value pair at line 1: \"@SQ\tSN:a\tLN=5\"\n"},
      {"@SQ\tSN:a\t\n", "Malformed key:value pair at line 1: \"@SQ\tSN:a\t\"\n"},
      {"@HD\tVN:1.5\n\n@SQ\tSN:a\n", "Header line does not start with '@' at line 2: \"\"\n"},
      {"@HD\tVN:1.5\n@SQ\tSN:a\nSQ\tSN:b\n", "Header line does not start with '@' at line 3: \"SQ\tSN:b\"\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    HeaderPtr h = parse(c.text);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(h) << c.text;
    EXPECT_EQ(c.message, err) << c.text;
  }
}

TEST(SamHeaderModel, AcceptsTheBorderCasesOfTheLineSyntax) {
  // A type alone on its line adds nothing; a key with ':' alone is an empty value; a comment
  // keeps colons and TABs as one tag.
  HeaderPtr h = parse("@HD\n@SQ\tSN:\tLN:7\n@CO\tkey:value\twith a tab\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(sam_header_map_get(&h->types, ('H' << 8) | 'D'), h->types.n_buckets);
  ASSERT_EQ(1, h->nref);
  EXPECT_STREQ("", h->ref[0].name);
  EXPECT_EQ(7u, h->ref[0].len);
  uint32_t co = sam_header_map_get(&h->types, ('C' << 8) | 'O');
  ASSERT_NE(co, h->types.n_buckets);
  EXPECT_EQ((std::vector<std::string>{"key:value\twith a tab"}), tagsOf(h->types.vals[co]));
  EXPECT_EQ("@SQ\tSN:\tLN:7\n@CO\tkey:value\twith a tab\n", rebuilt(h.get()));

  // NUL-terminated input (length 0) and a null text.
  HeaderPtr z(sam_header_parse("@SQ\tSN:x\tLN:1\n", 0));
  ASSERT_TRUE(z);
  EXPECT_EQ(1, z->nref);
  HeaderPtr e(sam_header_parse(nullptr, 0));
  ASSERT_TRUE(e);
  EXPECT_EQ("", rebuilt(e.get()));
}

TEST(SamHeaderModel, RebuildsHdFirstThenTypesInMapOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string hd = "@HD\tVN:1.6\n", hd2 = "@HD\tVN:9.9\n";
  const std::string sq1 = "@SQ\tSN:c1\tLN:10\n", sq2 = "@SQ\tSN:c2\tLN:20\n";
  const std::string rg = "@RG\tID:r\tSM:s\n", pg = "@PG\tID:p\n", co = "@CO\tnote\n";
  const Case cases[] = {
      {hd + sq1 + sq2 + rg + pg, hd + pg + sq1 + sq2 + rg},
      {hd + sq1 + sq2 + rg + pg + co, hd + pg + sq1 + sq2 + co + rg},
      {hd + sq1 + pg, hd + sq1 + pg},
      {sq1 + rg + pg, pg + sq1 + rg},
      // Only the first @HD line survives.
      {hd + sq1 + hd2, hd + sq1},
      // Lines of one type stay in order even when other types come between them.
      {sq1 + pg + sq2, sq1 + sq2 + pg},
  };
  for (const Case& c : cases) {
    HeaderPtr h = parse(c.text);
    ASSERT_TRUE(h) << c.text;
    EXPECT_EQ(c.expected, rebuilt(h.get())) << c.text;
  }
}

// The headers of real BAM files, as samtools prints them, parse into the model, which holds the
// same references and read groups, and render back as: the first @HD line, then every other
// type in the order of its bucket in the type map (for these files: @PG, @SQ, @CO, @RG), each
// type's lines in their original order. A type's place depends on which types the header has,
// not on where its lines stood.
TEST(SamHeaderModel, RealHeadersParseAndRenderInTypeOrder) {
  struct Case {
    std::string file;
    std::vector<std::string> order;
  };
  // Types in order of first appearance → order of the rebuilt text.
  const std::vector<std::string> hsr = {"HD", "SQ", "RG"};          // from HD SQ RG
  const std::vector<std::string> hpsr = {"HD", "PG", "SQ", "RG"};   // from HD SQ RG PG
  const std::vector<std::string> hpscr = {"HD", "PG", "SQ", "CO", "RG"};  // from HD SQ RG PG CO
  const Case cases[] = {
      {"sample.bam", hpsr},
      {"headers/base.bam", hpscr},
      {"headers/chr1_long.bam", hsr},
      {"headers/conflict_rg.bam", hsr},
      {"headers/dup_rg.bam", hsr},
      {"headers/m5_case.bam", hsr},
      {"headers/many.bam", {"SQ", "RG"}},
      {"headers/no_hd.bam", {"SQ", "RG"}},
      {"headers/no_rg.bam", {"HD", "SQ", "PG"}},
      {"headers/no_sm.bam", hsr},
      {"headers/no_so.bam", hsr},
      {"headers/out_of_order.bam", hsr},
      {"headers/rg1.bam", hpscr},
      {"headers/rg2.bam", hpscr},
      {"headers/unsorted.bam", hsr},
  };
  for (const Case& c : cases) {
    std::string path = std::string(KORV_TEST_DATA) + "/" + c.file;
    testutil::RunResult r = testutil::run("samtools view -H --no-PG '" + path + "'");
    ASSERT_EQ(0, r.status) << c.file << r.err;
    ASSERT_FALSE(r.out.empty()) << c.file;
    HeaderPtr h = parse(r.out);
    ASSERT_TRUE(h) << c.file;

    std::istringstream in(r.out);
    std::string line;
    int sq = 0, rgs = 0;
    while (std::getline(in, line)) {
      if (line.compare(0, 3, "@SQ") == 0) {
        std::string name = line.substr(line.find("SN:") + 3);
        name = name.substr(0, name.find('\t'));
        std::string len = line.substr(line.find("LN:") + 3);
        ASSERT_LT(sq, h->nref) << c.file;
        EXPECT_STREQ(name.c_str(), h->ref[sq].name) << c.file;
        EXPECT_EQ(std::stoul(len), h->ref[sq].len) << c.file;
        EXPECT_EQ(h->ref[sq].line, sam_header_find(h.get(), "SQ", "SN", name.c_str())) << c.file;
        sq++;
      } else if (line.compare(0, 3, "@RG") == 0) {
        rgs++;
      }
    }
    EXPECT_EQ(sq, h->nref) << c.file;
    EXPECT_EQ(rgs, h->nrg) << c.file;
    EXPECT_EQ(groupedByType(r.out, c.order), rebuilt(h.get())) << c.file;
  }
}

TEST(SamHeaderModel, RepeatedNamesFindTheLastLine) {
  HeaderPtr h = parse("@SQ\tSN:a\tLN:1\n@SQ\tLN:2\n@SQ\tSN:a\tLN:3\n@RG\tID:x\tSM:1\n@RG\tID:x\tSM:2\n");
  ASSERT_TRUE(h);
  // An @SQ line without a name is counted but cannot be found.
  EXPECT_EQ(3, h->nref);
  EXPECT_EQ(nullptr, h->ref[1].name);
  EXPECT_EQ(h->ref[2].line, sam_header_find(h.get(), "SQ", "SN", "a"));
  ASSERT_EQ(2, h->nrg);
  sam_header_rg* rg = sam_header_find_rg(h.get(), "x");
  ASSERT_TRUE(rg);
  EXPECT_EQ(1, rg->index);
  EXPECT_EQ(1, rg->name_len);
  EXPECT_EQ(nullptr, sam_header_find_rg(h.get(), "y"));
}

TEST(SamHeaderModel, ManyReferencesAreAllFoundAfterTheMapsGrow) {
  std::string text;
  const int n = 5000;
  for (int i = 0; i < n; i++) text += "@SQ\tSN:contig_" + std::to_string(i) + "\tLN:" + std::to_string(i + 1) + "\n";
  HeaderPtr h = parse(text);
  ASSERT_TRUE(h);
  ASSERT_EQ(n, h->nref);
  for (int i = 0; i < n; i++) {
    std::string name = "contig_" + std::to_string(i);
    sam_header_line* l = sam_header_find(h.get(), "SQ", "SN", name.c_str());
    ASSERT_EQ(h->ref[i].line, l) << name;
    EXPECT_EQ(static_cast<uint32_t>(i + 1), h->ref[i].len);
    EXPECT_EQ(i, l->order);
  }
  EXPECT_EQ(text, rebuilt(h.get()));
}

TEST(SamHeaderModel, AddAppendsALineAndIndexesIt) {
  HeaderPtr h = parse("@HD\tVN:1.6\n@RG\tID:a\tSM:s\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(1, sam_header_add(h.get(), "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", nullptr));
  EXPECT_EQ(0, sam_header_add(h.get(), "SQ", "SN", "chrZ", "LN", "42", nullptr));
  // Lines added are appended to the text as they are made.
  EXPECT_EQ("@HD\tVN:1.6\n@RG\tID:a\tSM:s\n@RG\tID:UNKNOWN\tSM:UNKNOWN\n@SQ\tSN:chrZ\tLN:42\n",
            std::string(sam_header_text(h.get())));
  sam_header_rg* rg = sam_header_find_rg(h.get(), "UNKNOWN");
  ASSERT_TRUE(rg);
  EXPECT_EQ(1, rg->index);
  ASSERT_EQ(1, h->nref);
  EXPECT_EQ(42u, h->ref[0].len);
  EXPECT_EQ(h->ref[0].line, sam_header_find(h.get(), "SQ", "SN", "chrZ"));
}

// The pairs given directly come before those of the list.
int addBoth(sam_header* h, const char* type, ...) {
  va_list ap;
  va_start(ap, type);
  int r = sam_header_vadd(h, type, ap, "ID", "direct", nullptr);
  va_end(ap);
  return r;
}

TEST(SamHeaderModel, VaddPutsDirectPairsBeforeTheList) {
  HeaderPtr h(sam_header_new());
  ASSERT_TRUE(h);
  EXPECT_EQ(0, addBoth(h.get(), "PG", "PN", "listed", nullptr));
  EXPECT_EQ("@PG\tID:direct\tPN:listed\n", rebuilt(h.get()));
}

TEST(SamHeaderModel, UpdateReplacesInPlaceOrAppends) {
  HeaderPtr h = parse("@SQ\tSN:chr1\tLN:500\tUR:old\n");
  ASSERT_TRUE(h);
  sam_header_line* l = sam_header_find(h.get(), "SQ", "SN", "chr1");
  ASSERT_TRUE(l);
  EXPECT_EQ(0, sam_header_update(h.get(), l, "LN", "600", "M5", "0123456789abcdef0123456789abcdef",
                                 nullptr));
  EXPECT_EQ("@SQ\tSN:chr1\tLN:600\tUR:old\tM5:0123456789abcdef0123456789abcdef\n", rebuilt(h.get()));
  // The entries keep what was parsed.
  EXPECT_EQ(500u, h->ref[0].len);

  sam_header_tag* prev = nullptr;
  sam_header_tag* t = sam_header_find_key(h.get(), l, "UR", &prev);
  ASSERT_TRUE(t);
  ASSERT_TRUE(prev);
  EXPECT_STREQ("LN:600", prev->str);
  t = sam_header_find_key(h.get(), l, "SN", &prev);
  ASSERT_TRUE(t);
  EXPECT_EQ(nullptr, prev);
  // No match: the previous tag is the line's last.
  EXPECT_EQ(nullptr, sam_header_find_key(h.get(), l, "AS", &prev));
  ASSERT_TRUE(prev);
  EXPECT_STREQ("M5:0123456789abcdef0123456789abcdef", prev->str);
}

TEST(SamHeaderModel, HoldersReleaseAtTheLast) {
  sam_header* h = sam_header_parse("@SQ\tSN:a\tLN:1\n", 0);
  ASSERT_TRUE(h);
  h->ref_count++;
  sam_header_free(h);
  EXPECT_EQ(1, h->nref);  // still alive
  sam_header_free(h);
  sam_header_free(nullptr);
}

TEST(StringPool, CopiesStopAtNulAndOversizedStringsRaiseTheBlockSize) {
  string_pool* p = string_pool_create(10);
  ASSERT_TRUE(p);
  EXPECT_EQ(1024u, p->block_size);
  char* a = string_pool_ndup(p, "abc\0def", 7);
  ASSERT_TRUE(a);
  EXPECT_EQ(0, std::memcmp(a, "abc\0\0\0\0\0", 8));
  std::string big(2000, 'x');
  char* b = string_pool_ndup(p, big.data(), big.size());
  ASSERT_TRUE(b);
  EXPECT_EQ(big, std::string(b));
  EXPECT_EQ(2001u, p->block_size);
  EXPECT_EQ(2u, p->nblocks);
  // The big block is full: the next string starts another one.
  EXPECT_TRUE(string_pool_ndup(p, "z", 1));
  EXPECT_EQ(3u, p->nblocks);
  EXPECT_STREQ("abc", a);
  string_pool_destroy(p);
}

TEST(KString, PrintfAppendsAndGrowsToAPowerOfTwo) {
  kstring ks{0, 0, nullptr};
  EXPECT_EQ(5, kstring_printf(&ks, "%2.2s:%s", "LNX", "12"));
  EXPECT_EQ("LN:12", std::string(ks.s, ks.l));
  EXPECT_EQ(8u, ks.m);
  std::string v(100, 'a');
  EXPECT_EQ(100, kstring_printf(&ks, "%s", v.c_str()));
  EXPECT_EQ(105u, ks.l);
  EXPECT_EQ(128u, ks.m);
  EXPECT_EQ("LN:12" + v, std::string(ks.s));
  std::free(ks.s);
}

TEST(CramPool, ElementSizesAndBlockBoundaries) {
  struct Case {
    size_t requested, dsize;
  };
  const Case cases[] = {{0, 8}, {1, 8}, {8, 8}, {24, 24}, {25, 32}, {32, 32}};
  for (const Case& c : cases) {
    cram_pool* p = pool_create(c.requested);
    ASSERT_TRUE(p);
    EXPECT_EQ(c.dsize, p->dsize) << c.requested;
    pool_destroy(p);  // never allocated: nothing but the object
  }

  cram_pool* p = pool_create(32);
  ASSERT_TRUE(p);
  char* first = static_cast<char*>(pool_alloc(p));
  char* prev = first;
  for (int i = 1; i < 32767; i++) {
    char* e = static_cast<char*>(pool_alloc(p));
    ASSERT_EQ(prev + 32, e);
    prev = e;
  }
  EXPECT_EQ(1u, p->npools);
  // The 32768th slot would end exactly at 1 MiB: it stays unused and a new block starts.
  char* next = static_cast<char*>(pool_alloc(p));
  EXPECT_EQ(2u, p->npools);
  EXPECT_EQ(p->pools[1].base, next);
  EXPECT_EQ(32u, p->pools[1].used);
  std::memset(first, 0xab, 32);  // elements are writable memory of the element size
  pool_destroy(p);
  pool_destroy(nullptr);
}

}  // namespace
