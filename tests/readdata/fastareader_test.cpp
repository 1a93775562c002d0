#include "readdata/fastareader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

const std::string kRef = std::string(KORV_TEST_DATA) + "/ref.fa";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Opens a reader and reports what it printed; `error` is empty on success and otherwise
// holds the exception's message prefixed by its kind.
struct OpenOutcome {
  std::unique_ptr<FastaReader> reader;
  std::string error;
  std::string stderrText;
};

OpenOutcome tryOpen(const std::string& path) {
  OpenOutcome o;
  testing::internal::CaptureStderr();
  try {
    o.reader.reset(new FastaReader(path));
  } catch (const std::invalid_argument& e) {
    o.error = std::string("invalid_argument: ") + e.what();
  } catch (const std::exception& e) {
    o.error = std::string("other: ") + e.what();
  }
  o.stderrText = testing::internal::GetCapturedStderr();
  return o;
}

// Fetch through a string so that a result and its bases can be compared in one assertion.
struct Fetched {
  int result;
  std::string bases;
  std::string stderrText;
  std::string error;  // the text of a std::runtime_error thrown by the fetch
};

Fetched fetchCaptured(FastaReader& reader, const char* contig, uint32_t start, uint32_t end,
                      bool stored = false) {
  // Left uninitialised: a refused whole-contig fetch of 4 G bases must stay cheap.
  std::unique_ptr<char[]> buffer(new char[end > start ? end - start : 1]);
  testing::internal::CaptureStderr();
  int n = -1;
  std::string error;
  try {
    n = stored ? reader.fetchStored(contig, start, end, buffer.get()) : reader.fetch(contig, start, end, buffer.get());
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  std::string err = testing::internal::GetCapturedStderr();
  return {n, std::string(buffer.get(), n > 0 ? n : 0), err, error};
}

std::string fetchString(FastaReader& reader, const std::string& contig, uint32_t start,
                        uint32_t end) {
  std::string buffer(end - start, '\0');
  int n = reader.fetch(contig.c_str(), start, end, buffer.data());
  if (n < 0) return "<failed>";
  buffer.resize(n);
  return buffer;
}

struct Region {
  std::string name;
  uint32_t start;
  uint32_t end;
};

// Random regions over the contigs; about a quarter continue the previous region, as walkers
// do, and a quarter are long enough to span several read chunks.
std::vector<Region> randomRegions(const std::vector<Contig>& contigs, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Region> regions;
  for (int i = 0; i < count; ++i) {
    Region r;
    if (!regions.empty() && rng() % 4 == 0) {  // continue the previous region
      const Region& prev = regions.back();
      uint32_t len = 0;
      for (const Contig& c : contigs) {
        if (prev.name == c.name) len = c.length;
      }
      if (prev.end < len) {
        r.name = prev.name;
        r.start = prev.end;
        r.end = std::min<uint32_t>(len, r.start + 1 + rng() % 500);
        regions.push_back(r);
        continue;
      }
    }
    const Contig& c = contigs[rng() % contigs.size()];
    r.name = c.name;
    uint32_t len = rng() % 4 == 0 ? 1 + rng() % 12000 : 1 + rng() % 300;
    r.start = rng() % c.length;
    r.end = std::min<uint32_t>(c.length, r.start + len);
    regions.push_back(r);
  }
  return regions;
}

TEST(FastaReader, RandomRegionsMatchSamtoolsFaidx) {
  FastaReader reader(kRef);
  std::vector<Contig> contigs;
  std::map<std::string, int> names;
  reader.getContigs(contigs, names);
  ASSERT_EQ(contigs.size(), 3u);
  std::vector<Region> regions = randomRegions(contigs, 1000, 20240611);

  testutil::TempDir dir;
  std::string list;
  for (const Region& r : regions) {
    list += r.name + ":" + std::to_string(r.start + 1) + "-" + std::to_string(r.end) + "\n";
  }
  writeFile(dir.file("regions.txt"), list);
  testutil::RunResult run =
      testutil::run("samtools faidx '" + kRef + "' -r '" + dir.file("regions.txt") + "'");
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<std::string> expected;
  size_t pos = 0;
  while (pos < run.out.size()) {
    size_t eol = run.out.find('\n', pos);
    if (eol == std::string::npos) eol = run.out.size();
    std::string line = run.out.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line[0] == '>') {
      expected.emplace_back();
    } else if (!expected.empty()) {
      expected.back() += upper(line);
    }
  }
  ASSERT_EQ(expected.size(), regions.size());

  // In order on the opened reader (continuing regions take the no-seek path), then on a copy.
  FastaReader copy(reader);
  int mismatches = 0;
  for (FastaReader* r : {&reader, &copy}) {
    for (size_t i = 0; i < regions.size(); ++i) {
      const Region& g = regions[i];
      if (fetchString(*r, g.name, g.start, g.end) != expected[i] && ++mismatches <= 5) {
        ADD_FAILURE() << (r == &copy ? "copy: " : "opened: ") << g.name << ":" << g.start << "-"
                      << g.end;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Soft-masked bases, CRLF line ends and several line widths, indexed by samtools and checked
// against the sequence the file was written from. Gap and stop symbols ('-', '*') are not
// letters and come back unchanged.
TEST(FastaReader, LineLayoutsAndCaseGiveUpperCaseBases) {
  struct Layout {
    uint32_t lineBases;
    bool crlf;
    bool softMasked;
  };
  const Layout layouts[] = {{60, false, false}, {60, false, true}, {50, true, true},
                            {1, false, true},   {7, true, false}};
  const uint32_t lengths[] = {1, 120, 5003};

  std::mt19937 rng(99);
  std::vector<std::string> seqs;
  for (uint32_t len : lengths) {
    std::string s;
    for (uint32_t i = 0; i < len; ++i) {
      char c = "ACGTNacgtnKmry"[rng() % 14];
      s += c;
    }
    seqs.push_back(s);
  }

  testutil::TempDir dir;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE("line bases " + std::to_string(layout.lineBases) +
                 (layout.crlf ? " crlf" : " lf") + (layout.softMasked ? " masked" : ""));
    const char* eol = layout.crlf ? "\r\n" : "\n";
    std::string text;
    for (size_t c = 0; c < seqs.size(); ++c) {
      std::string s = layout.softMasked ? seqs[c] : upper(seqs[c]);
      text += ">c" + std::to_string(c) + " description" + eol;
      for (size_t i = 0; i < s.size(); i += layout.lineBases) {
        text += s.substr(i, layout.lineBases) + eol;
      }
    }
    std::string path = dir.file("layout" + std::to_string(layout.lineBases) +
                                (layout.crlf ? "crlf" : "lf") + ".fa");
    writeFile(path, text);
    ASSERT_EQ(testutil::run("samtools faidx '" + path + "'").status, 0);

    FastaReader reader(path);
    FastaReader copy(reader);
    for (size_t c = 0; c < seqs.size(); ++c) {
      std::string name = "c" + std::to_string(c);
      std::string want = upper(seqs[c]);
      uint32_t len = static_cast<uint32_t>(want.size());
      for (int k = 0; k < 200; ++k) {
        uint32_t s = rng() % len;
        uint32_t e = s + 1 + rng() % (len + 20);  // sometimes past the contig end
        std::string expect = want.substr(s, std::min(e, len) - s);
        ASSERT_EQ(fetchString(reader, name, s, e), expect) << name << " " << s << "-" << e;
        ASSERT_EQ(fetchString(copy, name, s, e), expect) << name << " " << s << "-" << e;
        // Counted over the file's bytes, terminators and soft masking included.
        ASSERT_EQ(copy.countN(name.c_str(), s, e), std::count(expect.begin(), expect.end(), 'N'))
            << name << " " << s << "-" << e;
      }
      ASSERT_EQ(fetchString(reader, name, 0, len), want);
    }
  }
}

// A printable character that is no nucleotide code and no digit (a mask such as 'X', a gap, a sign)
// reads as N, in a fetch and in an N count alike, and as stored (in upper case) for a CRAM's
// reference. Any other byte among the bases, the file's line layout and .fai holding, is refused
// where a fetch or count takes it in, named by contig and 1-based position; stretches without it read as before, and every IUPAC
// code reads in either case.
TEST(FastaReader, MasksReadAsNAndBytesThatAreNoBaseAreRefused) {
  testutil::TempDir dir;
  std::string clean;
  for (int i = 0; i < 130; ++i) clean += "ACGT"[i % 4];
  auto fasta = [](const std::string& seq) {
    return ">c0\n" + seq.substr(0, 60) + "\n" + seq.substr(60, 60) + "\n" + seq.substr(120) + "\n>c1\nACGT\n";
  };
  const std::string path = dir.file("ref.fa");
  writeFile(path, fasta(clean));
  ASSERT_EQ(testutil::run("samtools faidx " + path).status, 0);
  struct Case {
    char byte;
    const char* named;  // how the message names it; null: read as a base
    char reads;         // what a fetch hands out for it
  } cases[] = {
      {' ', "byte 0x20", 0}, {'\0', "byte 0x00", 0}, {'\t', "byte 0x09", 0}, {'7', "'7'", 0}, {'0', "'0'", 0},
      {'\x7f', "byte 0x7f", 0}, {'\xC3', "byte 0xc3", 0},  {'#', nullptr, 'N'},     {'=', nullptr, 'N'},
      {'>', nullptr, 'N'},
      {'*', nullptr, 'N'},   {'-', nullptr, 'N'},     {'.', nullptr, 'N'},     {'X', nullptr, 'N'},
      {'x', nullptr, 'N'},   {'E', nullptr, 'N'},     {'o', nullptr, 'N'},     {'Z', nullptr, 'N'},
      {'a', nullptr, 'A'},   {'N', nullptr, 'N'},     {'n', nullptr, 'N'},     {'u', nullptr, 'U'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("byte ") + std::to_string(static_cast<unsigned char>(c.byte)));
    std::string seq = clean;
    seq[75] = c.byte;
    writeFile(path, fasta(seq));
    FastaReader reader(path);
    const Fetched whole = fetchCaptured(reader, "c0", 0, 130);
    const Fetched stored = fetchCaptured(reader, "c0", 0, 130, true);
    testing::internal::CaptureStderr();
    std::string countError;
    int64_t unknown = -1;
    try {
      unknown = reader.countN("c0", 0, 130);
    } catch (const std::runtime_error& e) {
      countError = e.what();
    }
    testing::internal::GetCapturedStderr();
    if (!c.named) {
      std::string reads = clean;
      reads[75] = c.reads;
      EXPECT_EQ(whole.error, "");
      EXPECT_EQ(whole.bases, reads);
      EXPECT_EQ(stored.bases, upper(seq));
      EXPECT_EQ(countError, "");
      EXPECT_EQ(unknown, c.reads == 'N' ? 1 : 0);
      continue;
    }
    const std::string message = "Invalid base in FASTA file " + path + ": contig c0 holds " + c.named +
                                " at position 76, which no reader takes for a base (a reference holds printable "
                                "characters other than digits, and those that are no IUPAC code ACGTURYSWKMBDHVN "
                                "read as N); mend the file and make its index again with `samtools faidx " + path +
                                "`";
    EXPECT_EQ(whole.error, message);
    EXPECT_EQ(stored.error, message);
    EXPECT_EQ(countError, message);
    // Every stretch around it, on either side and to the byte, reads.
    for (auto [s, e] : {std::pair<uint32_t, uint32_t>{0, 75}, {76, 130}, {70, 75}}) {
      const Fetched part = fetchCaptured(reader, "c0", s, e);
      EXPECT_EQ(part.error, "") << s << "-" << e;
      EXPECT_EQ(part.bases, clean.substr(s, e - s));
      EXPECT_EQ(reader.countN("c0", s, e), 0);
    }
    EXPECT_NE(fetchCaptured(reader, "c0", 75, 76).error, "");
    EXPECT_EQ(fetchCaptured(reader, "c1", 0, 4).bases, "ACGT");
  }

  // Every IUPAC code, in either case, reads in upper case; every other letter and gap as N, in
  // runs long enough for every route of the scans.
  const std::string codes = "ACGTURYSWKMBDHVNacgturyswkmbdhvn";
  std::string masked = codes, reads = upper(codes);
  for (int i = 0; i < 40; ++i) {
    masked += "XXXXXXXXXXXXXXXXxEFIJLOPQZefijlopqz-.*ACGTX#"[i % 44];
  }
  masked += std::string(70, 'X') + "ACGTNACGTNACGTNACGTXXXX";
  for (size_t i = codes.size(); i < masked.size(); ++i) reads += std::string("ACGTN").find(masked[i]) == std::string::npos ? 'N' : masked[i];
  writeFile(path, ">c0\n" + masked + "\n");
  ASSERT_EQ(testutil::run("samtools faidx " + path).status, 0);
  FastaReader reader(path);
  const uint32_t length = static_cast<uint32_t>(masked.size());
  for (uint32_t s = 0; s < length; s += 7) {
    const Fetched part = fetchCaptured(reader, "c0", s, length);
    EXPECT_EQ(part.error, "");
    EXPECT_EQ(part.bases, reads.substr(s)) << s;
    EXPECT_EQ(fetchCaptured(reader, "c0", s, length, true).bases, upper(masked).substr(s)) << s;
    EXPECT_EQ(reader.countN("c0", s, length), std::count(reads.begin() + s, reads.end(), 'N')) << s;
  }
}

// Long fetches and N counts come in reads of many lines: the read boundaries fall inside lines,
// between a line's bases and its terminator, and between the two bytes of a CRLF. A last line
// without its terminator must read like any other.
TEST(FastaReader, LongRangesReadAcrossManyLinesGiveEveryBase) {
  struct Layout {
    uint32_t lineBases;
    const char* eol;
    bool lastLineEnded;
  };
  const Layout layouts[] = {{60, "\n", true}, {61, "\n", false}, {7, "\r\n", true}, {1000, "\r\n", false}};
  std::mt19937 rng(5);
  // More than one read of the file's bytes whatever the layout, with runs of N and n.
  std::string seq(700001, 'A');
  for (char& c : seq) c = "ACGTNacgtnRYSWKMryswkmBd"[rng() % 24];
  for (size_t at = 0; at + 5000 < seq.size(); at += 77777) seq.replace(at, 3000 + at % 2000, 3000 + at % 2000, "Nn"[at & 1]);
  const std::string want = upper(seq);
  const uint32_t len = static_cast<uint32_t>(seq.size());

  testutil::TempDir dir;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE("line bases " + std::to_string(layout.lineBases));
    std::string text = std::string(">long") + layout.eol;
    for (size_t i = 0; i < seq.size(); i += layout.lineBases) {
      text += seq.substr(i, layout.lineBases);
      if (i + layout.lineBases < seq.size() || layout.lastLineEnded) text += layout.eol;
    }
    const std::string path = dir.file("long" + std::to_string(layout.lineBases) + ".fa");
    writeFile(path, text);
    ASSERT_EQ(testutil::run("samtools faidx '" + path + "'").status, 0);
    FastaReader reader(path);
    FastaReader copy(reader);
    std::vector<std::pair<uint32_t, uint32_t>> ranges = {{0, len}, {1, len - 1}, {len - 1, len}, {0, len + 5}};
    for (int k = 0; k < 30; ++k) {
      const uint32_t s = rng() % len;
      ranges.emplace_back(s, s + 1 + rng() % (len - s));
    }
    for (const auto& [s, e] : ranges) {
      const std::string expect = want.substr(s, std::min(e, len) - s);
      ASSERT_EQ(fetchString(reader, "long", s, e), expect) << s << "-" << e;
      ASSERT_EQ(fetchString(copy, "long", s, e), expect) << s << "-" << e;
      ASSERT_EQ(copy.countN("long", s, e), std::count(expect.begin(), expect.end(), 'N')) << s << "-" << e;
    }
  }
}

// The last line of a contig may lack its terminator at the end of the file (samtools indexes
// and reads such files); a full-width last line must not be taken for a truncated one. Each
// layout is indexed by samtools, and its bases extracted by samtools are the expected ones.
TEST(FastaReader, LastLineReadsWholeWithOrWithoutItsTerminator) {
  struct Layout {
    const char* eol;
    bool lastEnded;    // the file's last line has its terminator
    uint32_t tailLen;  // of the last contig; a multiple of 50 fills its last line
  };
  // 40000 bases reach the long-span reads that bypass the stream.
  const Layout layouts[] = {{"\n", false, 40000}, {"\n", true, 40000}, {"\n", false, 40017},
                            {"\r\n", false, 40000}, {"\r\n", true, 40000}, {"\r\n", false, 40017},
                            {"\n", false, 50},      {"\r\n", false, 50},   {"\n", false, 13}};
  std::mt19937 rng(11);
  auto randomSeq = [&](uint32_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGTNacgtn"[rng() % 10];
    return s;
  };
  testutil::TempDir dir;
  int fileNumber = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(std::string(layout.eol[0] == '\r' ? "crlf" : "lf") + (layout.lastEnded ? " ended " : " open ") +
                 std::to_string(layout.tailLen));
    // A multi-line contig with a full last line, a one-line contig, then the last contig.
    const std::vector<std::pair<std::string, std::string>> contigs = {
        {"full", randomSeq(150)}, {"one", randomSeq(37)}, {"tail", randomSeq(layout.tailLen)}};
    std::string text;
    for (const auto& [name, seq] : contigs) {
      text += ">" + name + layout.eol;
      for (size_t i = 0; i < seq.size(); i += 50) {
        text += seq.substr(i, 50);
        if (name != "tail" || i + 50 < seq.size() || layout.lastEnded) text += layout.eol;
      }
    }
    const std::string path = dir.file("layout" + std::to_string(fileNumber++) + ".fa");
    writeFile(path, text);
    ASSERT_EQ(testutil::run("samtools faidx '" + path + "'").status, 0);
    FastaReader reader(path);
    FastaReader copy(reader);
    for (const auto& [name, seq] : contigs) {
      const std::string whole = testutil::check("samtools faidx '" + path + "' " + name + " | tail -n +2 | tr -d '\\r\\n'");
      ASSERT_EQ(whole, seq);
      const std::string want = upper(seq);
      const uint32_t len = static_cast<uint32_t>(seq.size());
      const std::pair<uint32_t, uint32_t> ranges[] = {
          {0, len}, {len - 1, len}, {len - std::min(len, 7u), len + 9}, {len / 2, len}, {0, len / 2 + 1}};
      for (FastaReader* r : {&reader, &copy}) {
        for (const auto& [s, e] : ranges) {
          const std::string expect = want.substr(s, std::min(e, len) - s);
          Fetched f = fetchCaptured(*r, name.c_str(), s, e);
          EXPECT_EQ(f.bases, expect) << name << ":" << s << "-" << e;
          EXPECT_EQ(f.stderrText, "") << name << ":" << s << "-" << e;
          EXPECT_EQ(r->countN(name.c_str(), s, e), std::count(expect.begin(), expect.end(), 'N'))
              << name << ":" << s << "-" << e;
        }
      }
    }
  }
}

TEST(FastaReader, FetchBoundaries) {
  testutil::TempDir dir;
  std::string seq;
  for (int i = 0; i < 130; ++i) seq += "ACGT"[i % 4];
  std::string text = ">c\n" + seq.substr(0, 60) + "\n" + seq.substr(60, 60) + "\n" +
                     seq.substr(120) + "\n>m\nacgtn\n";
  writeFile(dir.file("b.fa"), text);
  writeFile(dir.file("b.fa.fai"), "c\t130\t3\t60\t61\nm\t5\t139\t5\t6\n");
  FastaReader reader(dir.file("b.fa"));

  struct Case {
    const char* contig;
    uint32_t start, end;
    int result;
    std::string bases;
  };
  const Case cases[] = {
      {"c", 5, 5, 0, ""},
      {"c", 6, 5, 0, ""},
      {"c", 130, 140, 0, ""},
      {"c", 200, 300, 0, ""},
      {"c", 59, 61, 2, seq.substr(59, 2)},  // across the newline after the first line
      {"c", 60, 120, 60, seq.substr(60, 60)},
      {"c", 125, 200, 5, seq.substr(125)},  // past the end: only up to the end
      {"c", 0, 130, 130, seq},
      {"m", 0, 5, 5, "ACGTN"},
      {"C", 0, 5, -1, ""},  // names are case-sensitive
      {"nope", 0, 5, -1, ""},
  };
  for (const Case& c : cases) {
    Fetched f = fetchCaptured(reader, c.contig, c.start, c.end);
    EXPECT_EQ(f.result, c.result) << c.contig << " " << c.start << "-" << c.end;
    EXPECT_EQ(f.bases, c.bases) << c.contig << " " << c.start << "-" << c.end;
    EXPECT_EQ(f.stderrText, "") << c.contig << " " << c.start << "-" << c.end;
  }
}

TEST(FastaReader, IndexIsFoundBesideTheFastaOrNotAtAll) {
  testutil::TempDir dir;
  const std::string faiA = "a\t4\t3\t4\t5\n";
  const std::string faiB = "b\t4\t3\t4\t5\n";
  struct Case {
    const char* fasta;
    std::vector<std::pair<const char*, std::string>> files;  // beside the FASTA
    const char* contig;   // the contig of the index that must be used, or null on failure
    const char* message;  // printed on failure; %s is the FASTA path
  };
  const Case cases[] = {
      {"ref.fa", {{"ref.fa.fai", faiA}, {"ref.fai", faiB}}, "a", nullptr},
      {"ref.fa", {{"ref.fai", faiB}}, "b", nullptr},
      {"ref.fasta", {{"ref.fai", faiB}}, "b", nullptr},
      {"ref.fa", {}, nullptr, "Failed to find FASTA index file for %s: make it with `samtools faidx %s`\n"},
      {"refnodot", {}, nullptr, "Failed to find FASTA index file for %s: make it with `samtools faidx %s`\n"},
      // Opening an index as the FASTA file (an empty one passes the header check).
      {"only.fai", {}, nullptr, "FASTA input %s is an index file\n"},
      // A '.' in a directory name is no extension: d.v1/ref must not use d.fai.
      {"d.v1/ref", {{"../d.fai", faiA}}, nullptr, "Failed to find FASTA index file for %s: make it with `samtools faidx %s`\n"},
      {"missing.fa", {}, nullptr, "Failed to open FASTA file %s: No such file or directory\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string sub = dir.file("case" + std::to_string(n++));
    std::string fasta = sub + "/" + c.fasta;
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + fasta + "')\"").c_str()), 0);
    if (std::string(c.fasta) == "only.fai") {
      writeFile(fasta, "");
    } else if (std::string(c.fasta) != "missing.fa") {
      // The file matches only the index that must be used: the other would be refused.
      writeFile(fasta, ">" + std::string(c.contig ? c.contig : "x") + "\nACGT\n");
    }
    std::string base = fasta.substr(0, fasta.rfind('/') + 1);
    for (const auto& f : c.files) writeFile(base + f.first, f.second);

    OpenOutcome o = tryOpen(fasta);
    SCOPED_TRACE(fasta);
    if (c.contig) {
      ASSERT_TRUE(o.reader) << o.stderrText;
      EXPECT_EQ(o.stderrText, "");
      std::vector<Contig> contigs;
      std::map<std::string, int> names;
      o.reader->getContigs(contigs, names);
      ASSERT_EQ(contigs.size(), 1u);
      EXPECT_STREQ(contigs[0].name, c.contig);
    } else {
      char expected[4096];
      snprintf(expected, sizeof expected, c.message, fasta.c_str(), fasta.c_str());
      EXPECT_EQ(o.error, "invalid_argument: Invalid input file");
      EXPECT_EQ(o.stderrText, expected);
      // Opening never creates an index.
      EXPECT_NE(access((fasta + ".fai").c_str(), F_OK), 0);
    }
  }
}

TEST(FastaReader, HeaderBeforeTheFirstSequence) {
  const std::string comment1023(1022, 'x');  // with ';' and no newline: one full read
  struct Case {
    std::string content;
    const char* message;  // null when the file opens; %d line, %s path
    int line;
  };
  const Case cases[] = {
      {"", nullptr, 0},
      {"\n\r\n;comment\n\n>c\nACGT\n", nullptr, 0},
      {">c\nACGT\n", nullptr, 0},
      {";only a comment\n", nullptr, 0},
      {"ACGT\n>c\nACGT\n", "Invalid FASTA header at line %d in %s\n", 1},
      {"\n;c\n\rX\n>c\n", "Invalid FASTA header at line %d in %s\n", 3},
      {"\n \n>c\n", "Invalid FASTA header at line %d in %s\n", 2},
      // Eleven reads of 1,023 characters, the last ending with the newline: accepted.
      {";" + comment1023 + std::string(9 * 1023 + 1022, 'y') + "\n>c\nA\n", nullptr, 0},
      // One character more.
      {";" + comment1023 + std::string(9 * 1023 + 1023, 'y') + "\n>c\nA\n",
       "Comment too long at line %d in %s\n", 1},
      // A long comment counts as one line.
      {";" + comment1023 + "z\n\nA\n", "Invalid FASTA header at line %d in %s\n", 3},
      {"\n\n;" + comment1023 + std::string(20000, 'y'), "Comment too long at line %d in %s\n", 3},
  };
  testutil::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("h" + std::to_string(n++) + ".fa");
    writeFile(path, c.content);
    writeFile(path + ".fai", "");
    SCOPED_TRACE(path);
    OpenOutcome o = tryOpen(path);
    if (!c.message) {
      EXPECT_TRUE(o.reader) << o.stderrText;
      EXPECT_EQ(o.stderrText, "");
    } else {
      char expected[4096];
      snprintf(expected, sizeof expected, c.message, c.line, path.c_str());
      EXPECT_EQ(o.error, "invalid_argument: Invalid input file");
      EXPECT_EQ(o.stderrText, expected);
    }
  }
}

TEST(FastaReader, IndexLinesAreCheckedWhenLoaded) {
  const std::string longName(4100, 'n');
  // A name that makes the index line exactly 4095 characters, its offset (the name's length
  // + 2) having four digits.
  const std::string fits(4095 - std::string("\t4\t0000\t4\t5").size(), 'n');
  struct Case {
    std::string fai;
    const char* message;  // null when it loads; %s is the index path
    std::vector<std::string> names;
    std::string fasta = ">a\nACGT\n";  // the file the index is of
  };
  const Case cases[] = {
      {"", nullptr, {}},
      // An empty contig has no lines.
      {"a\t4\t3\t4\t5\nb\t0\t11\t0\t0\n", nullptr, {"a", "b"}, ">a\nACGT\n>b\n"},
      {"chr1 extra words\t4\t6\t4\t5 trailing text\n", nullptr, {"chr1"}, ">chr1\nACGT\n"},
      // Bytes above 0x7F (UTF-8 'é') belong to the name: two names that differ after one are two.
      {"chr\xc3\xa9" "1\t4\t8\t4\t5\nchr\xc3\xa9" "2\t4\t21\t4\t5\n", nullptr,
       {"chr\xc3\xa9" "1", "chr\xc3\xa9" "2"}, ">chr\xc3\xa9" "1\nACGT\n>chr\xc3\xa9" "2\nACGT\n"},
      {"a\t4\t3\t4\t5", nullptr, {"a"}},  // no final newline
      {fits + "\t4\t" + std::to_string(fits.size() + 2) + "\t4\t5", nullptr, {fits}, ">" + fits + "\nACGT\n"},
      {"a\t4\t3\t4\t5\na\t4\t3\t4\t5\n", "Duplicate FASTA index entry at line 2 in %s\n", {}},
      {"a x\t4\t3\t4\t5\na y\t4\t3\t4\t5\n", "Duplicate FASTA index entry at line 2 in %s\n", {}},
      {"a 4 3 4 5\n", "Malformed FASTA index entry at line 1 in %s\n", {}},
      {"a\t4\t3\t4\n", "Malformed FASTA index entry at line 1 in %s\n", {}},
      {"a\t4\t3\t4\t5\n\n", "Malformed FASTA index entry at line 2 in %s\n", {}},
      {"a\t4\tx\t4\t5\n", "Malformed FASTA index entry at line 1 in %s\n", {}},
      {"a\t-4\t3\t4\t5\n", "Malformed FASTA index entry at line 1 in %s\n", {}},
      {"a\t4294967296\t3\t4\t5\n", "Malformed FASTA index entry at line 1 in %s\n", {}},
      {"a\t4\t3\t4\t4294967296\n", "Malformed FASTA index entry at line 1 in %s\n", {}},
      {"a\t4\t18446744073709551616\t4\t5\n", "Malformed FASTA index entry at line 1 in %s\n", {}},
      // An offset past what a seek can reach.
      {"a\t4\t9223372036854775807\t4\t5\n", "Malformed FASTA index entry at line 1 in %s\n", {}},
      {longName + "\t4\t3\t4\t5\n", "Malformed FASTA index entry at line 1 in %s\n", {}},
      // Line geometries that would divide by zero or read terminators as bases.
      {"a\t4\t3\t4\t5\nb\t4\t3\t0\t5\n",
       "Invalid line lengths in FASTA index entry at line 2 in %s\n", {}},
      {"a\t4\t3\t4\t0\n", "Invalid line lengths in FASTA index entry at line 1 in %s\n", {}},
      {"a\t4\t3\t0\t0\n", "Invalid line lengths in FASTA index entry at line 1 in %s\n", {}},
      {"a\t4\t3\t5\t4\n", "Invalid line lengths in FASTA index entry at line 1 in %s\n", {}},
  };
  testutil::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("i" + std::to_string(n++) + ".fa");
    writeFile(path, c.fasta);
    writeFile(path + ".fai", c.fai);
    SCOPED_TRACE(path);
    OpenOutcome o = tryOpen(path);
    if (!c.message) {
      ASSERT_TRUE(o.reader) << o.stderrText;
      EXPECT_EQ(o.stderrText, "");
      EXPECT_EQ(o.reader->getIndex()->names, c.names);
    } else {
      char expected[4096];
      snprintf(expected, sizeof expected, c.message, (path + ".fai").c_str());
      EXPECT_EQ(o.error, "invalid_argument: Invalid input file");
      EXPECT_EQ(o.stderrText, expected);
    }
  }

  // An index that cannot be read is no empty index.
  std::string path = dir.file("dirindex.fa");
  writeFile(path, ">a\nACGT\n");
  ASSERT_EQ(mkdir((path + ".fai").c_str(), 0755), 0);
  OpenOutcome o = tryOpen(path);
  EXPECT_EQ(o.error, "invalid_argument: Invalid input file");
  EXPECT_EQ(o.stderrText, "Failed to open FASTA index file " + path + ".fai: Is a directory\n");
}

// A blank or NUL among a line's bases is dropped by samtools when it indexes the file, which then
// puts every later base of the contig a place off: indexing again cannot mend it, so the refusal
// names the byte and its contig instead of an edit. In the last contig it is found at open, in
// another at the contig's first read; blanks before a line end read as samtools reads them.
TEST(FastaReader, BytesSamtoolsDropsInsideALineAreNamedAsTheCause) {
  struct Case {
    std::string fasta;
    const char* named;  // the byte; null: the file reads
    const char* contig;
    int64_t at;         // its offset in the file
    bool atOpen;
  } const cases[] = {
      {">a\nACGTACGTAC\nACG TACGTA\nACGT\n", "byte 0x20", "a", 17, true},
      {">a\nACGT\n>b desc\nACGTACGTAC\nAC\tGTACGTA\nACGT\n", "byte 0x09", "b", 29, true},
      {">a x\nACGTACGTAC\nAC" + std::string(1, '\0') + "GTACGTA\nACGT\n>b\nACGTACGTAC\nACGT\n", "byte 0x00", "a", 18,
       false},
      {">a\nACGTACGTAC \nACGTACGTAC\t\nACGT\n", nullptr, nullptr, 0, false},
  };
  testutil::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file("d" + std::to_string(n++) + ".fa");
    SCOPED_TRACE(path);
    writeFile(path, c.fasta);
    ASSERT_EQ(testutil::run("samtools faidx " + path).status, 0);
    OpenOutcome o = tryOpen(path);
    if (!c.named) {
      ASSERT_TRUE(o.reader) << o.stderrText;
      EXPECT_EQ(fetchCaptured(*o.reader, "a", 0, 24).error, "");
      continue;
    }
    const std::string message = "FASTA file " + path + " holds " + c.named + " among the bases of contig " +
                                c.contig + " (byte " + std::to_string(c.at) +
                                "), which samtools drops when it indexes the file, so that its index " + path +
                                ".fai puts every later base of the contig a place off; replace the byte by the base "
                                "it stands for, or by N, and make the index again with `samtools faidx " + path + "`";
    if (c.atOpen) {
      EXPECT_EQ(o.error, "invalid_argument: Invalid input file");
      EXPECT_EQ(o.stderrText, message + "\n");
      continue;
    }
    ASSERT_TRUE(o.reader) << o.stderrText;
    EXPECT_EQ(fetchCaptured(*o.reader, "a", 0, 2).error, message);
    EXPECT_EQ(fetchCaptured(*o.reader, "b", 0, 4).bases, "ACGT");
  }
}

// A FASTA file edited after its index was made would be read at the index's old offsets, the
// bases of one place taken for another's. Opening reads nothing per contig: it refuses only a
// file that goes on after the index's last contig. Each contig's header, first and last lines are
// compared with the index at its first read, by the reader or any copy, and the line ends of
// every span where they are read; a mismatch fails that read and every later one of the contig,
// naming both files and the fix, while the contigs before it read on. Layouts that samtools faidx
// indexes, blanks before line ends included, read as samtools reads them.
TEST(FastaReader, FileEditedAfterItsIndexIsRefusedWhereItIsRead) {
  // Three contigs of 250, 61 and 7 bases, 60 to a line, with descriptions.
  std::mt19937 rng(7);
  auto bases = [&](int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += "ACGT"[rng() % 4];
    return b;
  };
  // `lastEnd` closes each contig's last line.
  auto wrap = [](const std::string& b, size_t width, const char* eol, const std::string& lastEnd) {
    std::string t;
    for (size_t i = 0; i < b.size(); i += width) t += b.substr(i, width) + (i + width < b.size() ? eol : lastEnd);
    return t;
  };
  const std::vector<std::pair<std::string, std::string>> contigs = {
      {"one", bases(250)}, {"two", bases(61)}, {"three", bases(7)}};
  auto fasta = [&](size_t width, const char* eol, const char* desc, const std::string& blanks = "") {
    std::string t;
    for (const auto& [name, seq] : contigs) t += ">" + name + desc + eol + wrap(seq, width, eol, blanks + eol);
    return t;
  };
  const std::string original = fasta(60, "\n", " a description");
  auto replaced = [](std::string t, const std::string& from, const std::string& to) {
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Line 2 of contig one (bytes 80 to 140) a base shorter, line 3 a base longer.
  std::string lineEndMoved = original;
  std::swap(lineEndMoved[139], lineEndMoved[140]);
  // The messages, {} standing for the FASTA file's path.
  auto mismatch = [](const std::string& why) {
    return "FASTA index {}.fai does not match FASTA file {}: " + why +
           ". Was the file changed after the index was made? Make the index again with `samtools faidx {}`";
  };
  auto shorter = [](const std::string& contig, int size) {
    return "Truncated contig " + contig + " in FASTA file {}: the file ends at byte " + std::to_string(size) +
           ", before the contig ends where its index {}.fai says. Restore the file, or make the index again with "
           "`samtools faidx {}`";
  };
  struct Case {
    const char* name;
    std::string text;     // the file after its index was made from `original`
    bool ownIndex;        // the index made from `text` itself
    const char* contig;   // refused at its first read; null: every contig reads
    std::string message;  // of the refusal
    bool atOpen = false;  // refused when opened
  } cases[] = {
      {"as indexed", original, false, nullptr, ""},
      {"indexed as it is: no descriptions, lines of 50, CRLF", fasta(50, "\r\n", ""), true, nullptr, ""},
      {"indexed as it is: blank lines, no last line end",
       replaced(replaced(original, "\n>two", "\n\n>two"), contigs[2].second + "\n", contigs[2].second), true, nullptr,
       ""},
      {"line ends added at its end", original + "\n\n", false, nullptr, ""},
      {"indexed as it is: blanks after each last line", fasta(60, "\n", " a description", " \t "), true, nullptr, ""},
      {"indexed as it is: CRLF, blanks after each last line", fasta(60, "\r\n", "", "  "), true, nullptr, ""},
      {"indexed as it is: a blank before every line end", fasta(60, " \n", " a description"), true, nullptr, ""},
      {"blanks after the last line", original.substr(0, original.size() - 1) + "  \n", false, nullptr, ""},
      // Shorter than its index says, or longer with bases after its last contig: refused when
      // opened, before anything is read.
      {"descriptions dropped", fasta(60, "\n", ""), false, nullptr, shorter("two", 343), true},
      {"lines wrapped again at 70", fasta(70, "\n", " a description"), false, nullptr, shorter("three", 383), true},
      {"a description made longer", replaced(original, ">two a description", ">two a longer description"), false,
       nullptr, mismatch("the file goes on at byte 384, after contig three, the last of the index"), true},
      {"CRLF line ends", fasta(60, "\r\n", " a description"), false, nullptr,
       mismatch("the file goes on at byte 384, after contig three, the last of the index"), true},
      {"a contig added at the end", original + ">four\nACGT\n", false, nullptr,
       mismatch("the file goes on at byte 385, after contig three, the last of the index"), true},
      // As long as before: refused where the contig that moved or changed is read.
      {"descriptions dropped, line ends added at its end", fasta(60, "\n", "") + std::string(42, '\n'), false, "one",
       mismatch("contig one: its first base (byte 19) does not follow its header line '>one'")},
      {"a description made longer, the next shorter",
       replaced(replaced(original, ">two a description", ">two a longer description"), ">three a description",
                ">three a desc"),
       false, "two", mismatch("contig two: its first base (byte 293) does not follow its header line '>two'")},
      {"a contig renamed", replaced(original, ">three", ">thrEe"), false, "three",
       mismatch("contig three: its first base (byte 377) does not follow its header line '>three'")},
      {"lines wrapped again at 50", fasta(50, "\n", " a description"), false, "one",
       mismatch("contig one: its first line (byte 19) does not hold 60 bases and then a line end of 1 byte")},
      {"a base removed from a last line", replaced(original, contigs[1].second.substr(60) + "\n>three", "\n>three"),
       false, "two", mismatch("contig two: its last line (byte 354) does not hold 1 base and then the line's end")},
      {"a base added to a last line", replaced(original, contigs[1].second.substr(60) + "\n>three a description",
                                               contigs[1].second.substr(60) + "A\n>three a descriptio"),
       false, "two", mismatch("contig two: its last line (byte 354) does not hold 1 base and then the line's end")},
      {"a line a base shorter, the next a base longer", lineEndMoved, false, "one",
       mismatch("contig one: its line 2 (byte 80) does not hold 60 bases and then a line end of 1 byte")},
  };
  testutil::TempDir dir;
  const std::string indexed = dir.file("indexed.fa");
  writeFile(indexed, original);
  ASSERT_EQ(testutil::run("samtools faidx '" + indexed + "'").status, 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("e" + std::to_string(n++) + ".fa");
    writeFile(path, c.text);
    if (c.ownIndex) {
      ASSERT_EQ(testutil::run("samtools faidx '" + path + "'").status, 0);
    } else {
      writeFile(path + ".fai", testutil::readFile(indexed + ".fai"));
    }
    std::string want = c.message;
    for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, path);
    OpenOutcome o = tryOpen(path);
    if (c.atOpen) {
      EXPECT_EQ(o.error, "invalid_argument: Invalid input file");
      EXPECT_EQ(o.stderrText, want + "\n");
      continue;
    }
    ASSERT_TRUE(o.reader) << o.stderrText;
    EXPECT_EQ(o.stderrText, "");
    FastaReader copy(*o.reader);
    for (const auto& [name, seq] : contigs) {
      const uint32_t len = static_cast<uint32_t>(seq.size());
      if (c.contig && name == c.contig) {
        // On the copy first, then on the reader that made it: a refusal is not taken for a check
        // passed.
        for (FastaReader* r : {&copy, o.reader.get(), &copy}) {
          const Fetched f = fetchCaptured(*r, name.c_str(), 0, len);
          EXPECT_EQ(f.error, want);
          EXPECT_EQ(f.result, -1);
        }
        std::string countError;
        try {
          o.reader->countN(name.c_str(), 0, len);
        } catch (const std::runtime_error& e) {
          countError = e.what();
        }
        EXPECT_EQ(countError, want);
        break;
      }
      const std::string samtools =
          testutil::check("samtools faidx '" + path + "' " + name + " | tail -n +2 | tr -d '\\r\\n'");
      EXPECT_EQ(samtools, seq) << name;
      EXPECT_EQ(fetchString(*o.reader, name, 0, len), seq) << name;
      EXPECT_EQ(fetchString(copy, name, 0, len), seq) << name;
    }
  }

  // Inside a contig, the line ends are checked in what a fetch reads: the bases before the moved
  // line end read, a fetch of the base it took or across it fails.
  const std::string path = dir.file("moved.fa");
  writeFile(path, lineEndMoved);
  writeFile(path + ".fai", testutil::readFile(indexed + ".fai"));
  FastaReader reader(path);
  const std::string& one = contigs[0].second;
  const struct Span {
    uint32_t start, end;
    bool reads;
  } spans[] = {{0, 119, true}, {100, 119, true}, {120, 250, true}, {119, 120, false}, {118, 121, false},
               {0, 250, false}};
  for (const Span& s : spans) {
    SCOPED_TRACE(std::to_string(s.start) + "-" + std::to_string(s.end));
    const Fetched f = fetchCaptured(reader, "one", s.start, s.end);
    if (s.reads) {
      EXPECT_EQ(f.bases, one.substr(s.start, s.end - s.start));
      EXPECT_EQ(f.error, "");
    } else {
      EXPECT_NE(f.error.find("contig one: its line 2 (byte 80) does not hold 60 bases"), std::string::npos)
          << f.error;
    }
  }
}

// A FASTA file cut short after its index was made is refused when opened, naming the first
// contig it lacks. Cut while a run reads it, a fetch that reaches past the cut fails (throws), for
// the opened reader and its copies alike, and never passes for a fetch of fewer bases; the first
// fetch of a contig cut short fails wherever it reads.
TEST(FastaReader, TruncatedFastaFailsInsteadOfReturningBases) {
  FastaReader full(kRef);
  const FastaIndexEntry& chr2 = full.getIndex()->entries.at("chr2");
  // Cut in the middle of line 101 of chr2; chrM starts beyond the end of the file.
  const uint64_t cut = chr2.offset + 100 * chr2.lineWidth + 30;
  std::string content = testutil::readFile(kRef);
  testutil::TempDir dir;
  std::string path = dir.file("trunc.fa");
  writeFile(path, content.substr(0, cut));
  writeFile(path + ".fai", testutil::readFile(kRef + ".fai"));
  OpenOutcome o = tryOpen(path);
  EXPECT_EQ(o.error, "invalid_argument: Invalid input file");
  EXPECT_EQ(o.stderrText, "Truncated contig chr2 in FASTA file " + path + ": the file ends at byte " +
                              std::to_string(cut) + ", before the contig ends where its index " + path +
                              ".fai says. Restore the file, or make the index again with `samtools faidx " + path +
                              "`\n");

  // Whole when opened and first read, cut while it is read.
  writeFile(path, content);
  FastaReader reader(path);
  FastaReader copy(reader);
  for (const char* contig : {"chr1", "chr2", "chrM"}) ASSERT_EQ(fetchString(reader, contig, 0, 1).size(), 1u);
  FastaReader unread(path);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
  auto truncated = [&](const char* contig) {
    return "Truncated contig " + std::string(contig) + " in FASTA file " + path +
           ": the file ends before the contig's last base; was it changed while the run read it?";
  };
  struct Case {
    FastaReader* reader;
    const char* contig;
    uint32_t start, end;
    std::string error;  // empty: the bases must equal those of the whole file
  };
  const Case cases[] = {
      {&reader, "chr2", 5990, 6100, truncated("chr2")},
      {&reader, "chrM", 0, 10, truncated("chrM")},
      {&reader, "chr2", 0, 6030, ""},  // the last whole base before the cut
      {&reader, "chr2", 6030, 6031, truncated("chr2")},
      {&reader, "chr1", 100, 5000, ""},  // a failed fetch leaves the reader usable
      {&copy, "chr2", 5000, 7000, truncated("chr2")},
      {&copy, "chrM", 0, 10, truncated("chrM")},
      {&copy, "chr1", 59000, 60000, ""},
      // Spans this long are read straight from the file, past the stream.
      {&reader, "chr2", 0, 40000, truncated("chr2")},
      {&copy, "chr2", 100, 40000, truncated("chr2")},
      {&reader, "chr1", 0, 60000, ""},
      {&copy, "chr1", 1, 60000, ""},
      {&reader, "chr2", 0, 6030, ""},
      // Not read before the cut: the contig's last line is missing.
      {&unread, "chr2", 0, 10, truncated("chr2")},
      {&unread, "chr1", 0, 10, ""},
  };
  for (const Case& c : cases) {
    const char* which = c.reader == &copy ? "copy " : c.reader == &unread ? "unread " : "opened ";
    SCOPED_TRACE(which + std::string(c.contig) + ":" + std::to_string(c.start) + "-" + std::to_string(c.end));
    Fetched f = fetchCaptured(*c.reader, c.contig, c.start, c.end);
    EXPECT_EQ(f.stderrText, "");
    EXPECT_EQ(f.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(f.bases, fetchString(full, c.contig, c.start, c.end));
      EXPECT_EQ(f.result, static_cast<int>(c.end - c.start));
    }
  }
  // The copy's stream refuses a seek past the end of the file it knows.
  FastaReader late(reader);
  EXPECT_EQ(fetchCaptured(late, "chrM", 0, 10).error,
            "Failed to seek to contig chrM:0 in FASTA file " + path + ": Invalid argument");
}

// Offsets of bases far into a contig of nearly 2^32 bases exceed 32 bits once the line
// terminators are counted; a sparse file keeps the fixture small on disk.
TEST(FastaReader, PositionsNearTheEndOfAFourGigabaseContig) {
  testutil::TempDir dir;
  std::string path = dir.file("big.fa");
  const uint32_t length = 4294967295u;
  const uint64_t offset = 5;
  const uint32_t p = 4294967000u;
  const uint64_t at = offset + static_cast<uint64_t>(p / 60) * 61 + p % 60;
  const uint64_t size = offset + static_cast<uint64_t>(length / 60) * 61 + length % 60 + 1;
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The header, the first line's end and the last line's end: what opening checks.
  bool made = ftruncate(fd, static_cast<off_t>(size)) == 0 && pwrite(fd, ">big\n", 5, 0) == 5 &&
              pwrite(fd, "\n", 1, static_cast<off_t>(offset + 60)) == 1 &&
              pwrite(fd, "\n", 1, static_cast<off_t>(size - 1)) == 1 &&
              pwrite(fd, "GATTACAGAT", 10, static_cast<off_t>(at)) == 10;
  close(fd);
  if (!made) GTEST_SKIP() << "no sparse file of 4.4 GB here";
  writeFile(path + ".fai", "big\t4294967295\t5\t60\t61\n");

  FastaReader reader(path);
  EXPECT_EQ(fetchString(reader, "big", p, p + 10), "GATTACAGAT");
  // A whole-contig fetch cannot report its count as an int.
  Fetched f = fetchCaptured(reader, "big", 0, length);
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.stderrText,
            "Region big:0-4294967295 too long to fetch from FASTA file " + path + "\n");
}

TEST(FastaReader, CopiesReadIndependentlyOnSeveralThreads) {
  FastaReader reader(kRef);
  std::vector<Contig> contigs;
  std::map<std::string, int> names;
  reader.getContigs(contigs, names);

  constexpr int kThreads = 8;
  std::vector<std::vector<Region>> work;
  std::vector<std::vector<std::string>> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    work.push_back(randomRegions(contigs, 300, 1000 + t));
    for (const Region& r : work[t]) {
      expected[t].push_back(fetchString(reader, r.name, r.start, r.end));
    }
  }

  std::vector<int> mismatches(kThreads + 1, 0);
  FastaReader firstCopy(reader);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // One thread reads through a copy of a copy.
      const FastaReader& source = t == 0 ? firstCopy : reader;
      FastaReader copy(source);
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < work[t].size(); ++i) {
          const Region& r = work[t][i];
          if (fetchString(copy, r.name, r.start, r.end) != expected[t][i]) ++mismatches[t];
        }
      }
    });
  }
  // The opened reader moves its own stream meanwhile; the copies must not notice.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < work[0].size(); ++i) {
      const Region& r = work[0][i];
      if (fetchString(reader, r.name, r.start, r.end) != expected[0][i]) ++mismatches[kThreads];
    }
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t <= kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(FastaReader, ContigListAppendsOnlyNewNames) {
  FastaReader reader(kRef);
  const FastaIndex* index = reader.getIndex();
  const FastaIndexEntry& chr2 = index->entries.at("chr2");
  EXPECT_EQ(chr2.index, 1u);
  EXPECT_EQ(chr2.length, 40000u);
  EXPECT_EQ(chr2.offset, 61032u);
  EXPECT_EQ(chr2.lineBases, 60u);
  EXPECT_EQ(chr2.lineWidth, 61u);

  std::vector<Contig> contigs;
  std::map<std::string, int> names;
  reader.getContigs(contigs, names);
  ASSERT_EQ(contigs.size(), 3u);
  const char* order[] = {"chr1", "chr2", "chrM"};
  const uint32_t lengths[] = {60000, 40000, 16569};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(contigs[i].name, order[i]);
    EXPECT_EQ(contigs[i].name, index->names[i].c_str());  // points into the index
    EXPECT_EQ(contigs[i].start, 0u);
    EXPECT_EQ(contigs[i].length, lengths[i]);
    EXPECT_EQ(names[order[i]], i);
  }

  std::vector<Contig> mixed = {{"chrX", 0, 5}, {"chr2", 0, 40000}};
  std::map<std::string, int> mixedNames = {{"chrX", 0}, {"chr2", 1}};
  reader.getContigs(mixed, mixedNames);
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_STREQ(mixed[2].name, "chr1");
  EXPECT_STREQ(mixed[3].name, "chrM");
  EXPECT_EQ(mixedNames.at("chr1"), 2);
  EXPECT_EQ(mixedNames.at("chrM"), 3);
  EXPECT_EQ(mixedNames.at("chr2"), 1);
}

}  // namespace
