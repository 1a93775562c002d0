// Helpers of the aligner tests: the reference script and the fuzz counts.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace swtest {

// Under the sanitizers every alignment is an order of magnitude slower; the fuzz tests then run
// a fifth of their cases.
inline int scaled(int n) {
#ifdef KORV_SANITIZE_BUILD
  return n / 5;
#else
  return n;
#endif
}

// Runs sw_reference.py with the given arguments (and optional standard input) and returns what
// it printed. Debian's interpreter is named explicitly: that is where python3-parasail installs.
inline std::string runReference(const std::string& args, const std::string& input = "") {
  std::string script = std::string(KORV_TEST_DATA) + "/../algo/assembler/sw_reference.py";
  std::string inFile;
  std::string cmd = "/usr/bin/python3 " + script + " " + args;
  if (!input.empty()) {
    char tmpl[] = "/tmp/sw_reference_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    FILE* f = fdopen(fd, "w");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    inFile = tmpl;
    cmd += " < " + inFile;
  }
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + cmd);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  if (!inFile.empty()) std::remove(inFile.c_str());
  if (status != 0)
    throw std::runtime_error(cmd + " failed (python3-parasail installed by scripts/setup.sh?)");
  return out;
}

}  // namespace swtest
