// Helpers of the assembly model tests: CIGAR parsing, small sequence graphs, capturing standard
// error and running Graphviz.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/graph.h"

namespace asmtest {

inline Cigar parseCigar(const std::string& s) {
  Cigar c;
  int32_t n = 0;
  for (char ch : s) {
    if (std::isdigit(static_cast<unsigned char>(ch))) {
      n = n * 10 + (ch - '0');
      continue;
    }
    const CigarOperator* ops[] = {&CigarOperator::M, &CigarOperator::I, &CigarOperator::D,
                                  &CigarOperator::N, &CigarOperator::S, &CigarOperator::H,
                                  &CigarOperator::P, &CigarOperator::EQ, &CigarOperator::X};
    for (const CigarOperator* o : ops)
      if (o->character == ch) c.push_back({n, o});
    n = 0;
  }
  return c;
}

// A sequence graph vertex with a sequence and a number.
inline GRAPH::SeqGraph::vertex addSeqVertex(GRAPH::SeqGraph& g, const std::string& seq) {
  auto v = g.addVertex();
  g.data(v).sequence = seq;
  g.data(v).number = g.nextNumber();
  return v;
}

// top -> {a, b} -> bottom: the two edges on a's side from `aSide`, those on b's side from `bSide`.
inline void addDiamond(GRAPH::SeqGraph& g, GRAPH::SeqGraph::vertex top, GRAPH::SeqGraph::vertex a,
                       GRAPH::SeqGraph::vertex b, GRAPH::SeqGraph::vertex bottom,
                       const GRAPH::SimpleEdge& aSide, const GRAPH::SimpleEdge& bSide) {
  g.addEdge(top, a, aSide);
  g.addEdge(top, b, bSide);
  g.addEdge(a, bottom, aSide);
  g.addEdge(b, bottom, bSide);
}

// Captures what a block writes to standard error.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    file_ = tmpfile();
    dup2(fileno(file_), 2);
  }
  std::string finish() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::string out;
    rewind(file_);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    fclose(file_);
    return out;
  }

 private:
  int saved_;
  FILE* file_;
};

inline bool haveDot() { return system("command -v dot >/dev/null 2>&1") == 0; }

// Runs dot with the given output format on text; returns its standard output, and its exit
// status and standard error through the pointers.
inline std::string runDot(const std::string& text, const std::string& format, int* status,
                          std::string* err) {
  char in[] = "/tmp/asm_dot_in_XXXXXX";
  int fd = mkstemp(in);
  if (fd < 0) return "";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return "";
  }
  close(fd);
  std::string errFile = std::string(in) + ".err";
  std::string cmd = "dot -T" + format + " " + in + " 2>" + errFile;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  err->clear();
  if (FILE* f = fopen(errFile.c_str(), "r")) {
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) err->append(buf, n);
    fclose(f);
  }
  unlink(in);
  unlink(errFile.c_str());
  return out;
}

// Checks that dot accepts a graph text cleanly and lays out one node per vertex and one edge per
// edge line (reference edges have two lines).
inline void expectValidDot(const std::string& text, size_t vertices, size_t edgeLines) {
  if (!haveDot()) GTEST_SKIP() << "Graphviz dot is not installed";
  int status = 0;
  std::string err;
  runDot(text, "svg", &status, &err);
  EXPECT_EQ(0, status) << text;
  EXPECT_EQ("", err) << text;
  std::string plain = runDot(text, "plain", &status, &err);
  size_t nodes = 0, edges = 0, pos = 0;
  while (pos < plain.size()) {
    size_t e = plain.find('\n', pos);
    if (e == std::string::npos) e = plain.size();
    std::string line = plain.substr(pos, e - pos);
    if (line.rfind("node ", 0) == 0) ++nodes;
    if (line.rfind("edge ", 0) == 0) ++edges;
    pos = e + 1;
  }
  EXPECT_EQ(vertices, nodes) << text;
  EXPECT_EQ(edgeLines, edges) << text;
}

}  // namespace asmtest
