// Helpers shared by the tests: running a real process and capturing what it printed, and
// scratch directories.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

struct RunResult {
  int status = -1;       // exit status, or -1 when the process died by a signal
  int signal = 0;        // the signal that ended it, 0 when it exited
  std::string out;       // standard output
  std::string err;       // standard error
};

// Offsets of the BGZF blocks of `bytes`.
inline std::vector<size_t> blockStarts(const std::string& bytes) {
  std::vector<size_t> starts;
  for (size_t at = 0; at + 18 <= bytes.size();) {
    starts.push_back(at);
    at += (static_cast<unsigned char>(bytes[at + 16]) | static_cast<unsigned char>(bytes[at + 17]) << 8) + 1u;
  }
  return starts;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvtest.XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {}
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names in a directory, "." and ".." left out, sorted.
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a shell command line (arguments are the test's own, never outside input) with its
// standard input from /dev/null.
inline RunResult run(const std::string& command) {
  TempDir dir;
  std::string cmd = "( " + command + " ) </dev/null >'" + dir.file("out") + "' 2>'" + dir.file("err") + "'";
  int rc = std::system(cmd.c_str());
  RunResult r;
  r.out = readFile(dir.file("out"));
  r.err = readFile(dir.file("err"));
  if (WIFEXITED(rc)) {
    int code = WEXITSTATUS(rc);
    // The shell reports a child killed by signal N as 128 + N.
    if (code > 128 && code < 128 + 65) {
      r.signal = code - 128;
    } else {
      r.status = code;
    }
  } else if (WIFSIGNALED(rc)) {
    r.signal = WTERMSIG(rc);
  }
  return r;
}

// Runs a command that must succeed (a test failure otherwise) and returns its standard output.
inline std::string check(const std::string& command) {
  RunResult r = run(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

// Every entry under `dir`, hidden ones included, with the checksum of each regular file: equal
// snapshots mean nothing was added, removed or changed.
inline std::string snapshot(const std::string& dir) {
  return check("cd " + dir + " && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do"
               " if [ -f \"$f\" ]; then echo \"$f $(md5sum < \"$f\")\"; else echo \"$f\"; fi; done");
}

// A small file system of its own (tmpfs), which a test can fill; unmounted at the end. Not
// mounted where the test may not mount one (it needs root): check `mounted`.
struct SmallDisk {
  TempDir dir;
  bool mounted = false;
  explicit SmallDisk(const std::string& size) {
    mounted = run("mount -t tmpfs -o size=" + size + " tmpfs " + dir.path()).status == 0;
  }
  ~SmallDisk() {
    if (mounted && run("umount " + dir.path()).status != 0) {}
  }
};

// BAM CIGAR words (length << 4 | operation) from text such as "10M2I5S".
inline std::vector<uint32_t> parseCigar(const std::string& text) {
  static const std::string kOps = "MIDNSHP=XB";
  std::vector<uint32_t> words;
  uint32_t len = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      len = len * 10 + static_cast<uint32_t>(c - '0');
    } else {
      words.push_back(len << 4 | static_cast<uint32_t>(kOps.find(c)));
      len = 0;
    }
  }
  return words;
}

}  // namespace testutil
