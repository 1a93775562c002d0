// Helpers of the CRAM tests: records of SAM text as samtools prints them, their comparison, and
// a suite fixture holding the bundled reference for the library's reference provider.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "readdata/cramrefcache.h"
#include "readdata/fastareader.h"

namespace samtext {

// The record lines of SAM text (header lines dropped).
inline std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '@') v.push_back(line);
  return v;
}

// A SAM line without its MD and NM fields, which CRAM does not store; the fields dropped are
// handed back when asked for.
inline std::string withoutMdNm(const std::string& line, std::string* md = nullptr,
                               std::string* nm = nullptr) {
  std::istringstream in(line);
  std::string field, out;
  int col = 0;
  while (std::getline(in, field, '\t')) {
    const bool optional = col++ >= 11;
    if (optional && field.compare(0, 5, "MD:Z:") == 0) {
      if (md) *md = field;
      continue;
    }
    if (optional && field.compare(0, 5, "NM:i:") == 0) {
      if (nm) *nm = field;
      continue;
    }
    out += (out.empty() ? "" : "\t") + field;
  }
  return out;
}

// Equal record lists, reporting the first few differences by record.
inline void expectSame(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  ASSERT_EQ(want.size(), got.size());
  int bad = 0;
  for (size_t i = 0; i < want.size() && bad < 5; i++)
    if (want[i] != got[i]) {
      ADD_FAILURE() << "record " << i << "\nwant " << want[i] << "\ngot  " << got[i];
      bad++;
    }
}

}  // namespace samtext

// Suites that fetch bases of tests/data/ref.fa through the reference cache.
class BundledReferenceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { reader_ = new FastaReader(std::string(KORV_TEST_DATA) + "/ref.fa"); }
  static void TearDownTestSuite() {
    CramRef::remove(reader_);
    delete reader_;
    reader_ = nullptr;
  }

  inline static FastaReader* reader_ = nullptr;
};
