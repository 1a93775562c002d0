// The option parser: short and long forms, long-only rows, caching, and the usage layout.
#include "base/optionparser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// getopt_long wants mutable argv strings.
struct Args {
  explicit Args(std::vector<std::string> words) : store(std::move(words)) {
    for (auto& w : store) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

std::string usageOf(const OptionParser& p, const char* title) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  p.printUsage(f, title);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

const OptionDesc kTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"verbose", 0, 'v', "Line one\nline two"},
    {"sixteen_chars_xx", 1, 0, "On the next line"},
    {"fifteen_chars_x", 0, 0, "Same line\n"},
    {"hidden", 1, 0, nullptr},
    {"level", 2, 'l', "Optional argument"},
    {"a_very_long_short_form", 0, 'z', "Long with short"},
    {nullptr, 0, 0, nullptr},
    {"after_end", 0, 'x', "never seen"},
};

TEST(OptionParser, UsageLayoutPutsHelpInColumn25) {
  OptionParser p(kTable);
  EXPECT_EQ(usageOf(p, "Title"),
            "Title\n"
            "  -r, --reference       Reference file (FASTA)\n"
            "  -v, --verbose         Line one\n"
            "                        line two\n"
            "      --sixteen_chars_xx\n"
            "                        On the next line\n"
            "      --fifteen_chars_x Same line\n"
            "                        \n"
            "  -l, --level           Optional argument\n"
            "  -z, --a_very_long_short_form\n"
            "                        Long with short\n");
  EXPECT_EQ(usageOf(p, nullptr).rfind("  -r, --reference", 0), 0u);
}

TEST(OptionParser, ShortAndLongFormsAndLongOnlyRows) {
  OptionParser p(kTable);
  Args a({"prog", "--reference", "ref.fa", "-r", "other.fa", "--hidden=x", "-l", "-lfoo", "--verbose", "rest"});
  int idx = -1;
  std::vector<std::string> seen;
  int c;
  while ((c = p.getopt(a.argc(), a.argv(), &idx)) != -1) {
    if (c == 0) seen.push_back(std::string("long:") + p.options()[idx].name + "=" + optarg);
    else seen.push_back(std::string(1, static_cast<char>(c)) + "=" + (optarg ? optarg : "-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"r=ref.fa", "r=other.fa", "long:hidden=x", "l=-", "l=foo", "v=-"}));
  EXPECT_EQ(p.shortOptions(), "r:vl::z");
  ASSERT_LT(optind, a.argc());
  EXPECT_STREQ(a.argv()[optind], "rest");
}

TEST(OptionParser, EmptyTableRefusesEveryOption) {
  const OptionDesc empty[] = {{nullptr, 0, 0, nullptr}};
  OptionParser p(empty);
  EXPECT_TRUE(p.options().empty());
  int idx = 0;
  Args plain({"prog", "word"});
  EXPECT_EQ(p.getopt(plain.argc(), plain.argv(), &idx), -1);
  p.resetCache();
  opterr = 0;
  Args opt({"prog", "-x"});
  EXPECT_EQ(p.getopt(opt.argc(), opt.argv(), &idx), '?');
  opterr = 1;
}

TEST(OptionParser, ResetCacheRestartsAtTheFirstArgument) {
  OptionParser p(kTable);
  Args a({"prog", "-v", "-r", "x"});
  int idx = 0;
  EXPECT_EQ(p.getopt(a.argc(), a.argv(), &idx), 'v');
  p.resetCache();
  EXPECT_EQ(p.shortOptions(), "");
  Args b({"prog", "-r", "y"});
  EXPECT_EQ(p.getopt(b.argc(), b.argv(), &idx), 'r');
  EXPECT_STREQ(optarg, "y");
  EXPECT_EQ(p.getopt(b.argc(), b.argv(), &idx), -1);
}

}  // namespace
