// Helpers shared by the tests: running a real process and capturing what it printed, and
// scratch directories.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// The run's own name of a file it handed a writer: such names reach the run's unfinished folders
// through the process's descriptor of each (/proc/self/fd/N/...), which a test that removes or
// lists the folder by name must resolve first. Any other name as it is.
inline std::string where(const std::string& handed) {
  static const std::string kFdDir = "/proc/self/fd/";
  if (handed.compare(0, kFdDir.size(), kFdDir) != 0) return handed;
  const size_t slash = handed.find('/', kFdDir.size());
  char buf[PATH_MAX];
  const ssize_t n = readlink(handed.substr(0, slash).c_str(), buf, sizeof buf);
  if (n <= 0) return handed;
  return std::string(buf, static_cast<size_t>(n)) + (slash == std::string::npos ? "" : handed.substr(slash));
}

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

// The data of the BGZF block at `at` of `bytes`; false when it is cut or damaged.
inline bool blockData(const std::string& bytes, size_t at, std::string& data) {
  const size_t size = (static_cast<unsigned char>(bytes[at + 16]) | static_cast<unsigned char>(bytes[at + 17]) << 8) + 1u;
  if (size < 26 || at + size > bytes.size()) return false;
  data.assign(65536, '\0');
  z_stream in{};
  if (inflateInit2(&in, -15) != Z_OK) return false;
  in.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at + 18));
  in.avail_in = static_cast<uInt>(size - 26);
  in.next_out = reinterpret_cast<Bytef*>(&data[0]);
  in.avail_out = static_cast<uInt>(data.size());
  const int rc = inflate(&in, Z_FINISH);
  data.resize(in.total_out);
  inflateEnd(&in);
  return rc == Z_STREAM_END;
}

// The compressed blocks of a BGZF VCF after those of its header (blocks whose data begins with
// '#'): what follows from the records alone, not from the command line the header records.
inline std::string bgzfBody(const std::string& bytes) {
  std::string data;
  for (size_t at : blockStarts(bytes)) {
    if (!blockData(bytes, at, data) || data.empty() || data[0] != '#') return bytes.substr(at);
  }
  return std::string();
}

// `bytes`, a BGZF file, with `from` replaced by `to` (of the same length) inside the first block
// whose data holds it, and only that block compressed again: a file edited by hand, every other
// block as it was. `bytes` itself when no block holds `from`.
inline std::string editInBgzfBlock(const std::string& bytes, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) return bytes;
  std::string data;
  for (size_t at : blockStarts(bytes)) {
    const size_t size = (static_cast<unsigned char>(bytes[at + 16]) | static_cast<unsigned char>(bytes[at + 17]) << 8) + 1u;
    if (size < 26 || at + size > bytes.size()) break;
    if (!blockData(bytes, at, data)) continue;
    const size_t hit = data.find(from);
    if (hit == std::string::npos) continue;
    data.replace(hit, from.size(), to);
    std::string packed(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z_stream out{};
    deflateInit2(&out, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    out.next_in = reinterpret_cast<Bytef*>(&data[0]);
    out.avail_in = static_cast<uInt>(data.size());
    out.next_out = reinterpret_cast<Bytef*>(&packed[0]);
    out.avail_out = static_cast<uInt>(packed.size());
    deflate(&out, Z_FINISH);
    packed.resize(out.total_out);
    deflateEnd(&out);
    std::string block = bytes.substr(at, 18) + packed;
    const size_t blockSize = block.size() + 8 - 1;
    block[16] = static_cast<char>(blockSize & 0xff);
    block[17] = static_cast<char>(blockSize >> 8);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (uLong v : {crc, static_cast<uLong>(data.size())}) {
      for (int k = 0; k < 4; ++k) block += static_cast<char>((v >> (8 * k)) & 0xff);
    }
    return bytes.substr(0, at) + block + bytes.substr(at + size);
  }
  return bytes;
}

// `text`, a plain part (a VCF part, partial Dedup metrics), sealed again after it was changed:
// the digits of its last "body=" field become the file's length and the CRC-32 of every other
// byte, as a part's writer seals it.
inline std::string resealed(const std::string& text) {
  const size_t at = text.rfind("body=") + 5;
  if (at == std::string::npos + 5 || at + 24 > text.size()) return text;
  const std::string others = text.substr(0, at) + text.substr(at + 24);
  char digits[32];
  snprintf(digits, sizeof digits, "%016llx%08lx", static_cast<unsigned long long>(text.size()),
           crc32(0, reinterpret_cast<const Bytef*>(others.data()), static_cast<uInt>(others.size())));
  std::string out = text;
  out.replace(at, 24, digits);
  return out;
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

// The Python interpreter that `python3` names, as an absolute path found once per process. A
// version manager's `python3` is a shell shim that spends about a second of processor time on
// every start before the interpreter runs; the fixture scripts are started many times a test.
inline const std::string& python() {
  static const std::string path = [] {
    std::string p = check("python3 -c 'import sys; print(sys.executable)'");
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
    return p.empty() ? std::string("python3") : p;
  }();
  return path;
}

// Runs a command that makes the fixture `path` and returns its standard output. The test stops
// with the command in its message when any stage of its pipelines fails or `path` is left
// missing or without data (a gzip or BGZF file holding no byte counts as empty): a fixture that
// was not made must not pass for an input that holds nothing, as an awk program the local awk
// refuses leaves one.
inline std::string make(const std::string& command, const std::string& path) {
  std::string quoted;
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const RunResult r = run("bash -o pipefail -c '" + quoted + "'");
  std::string fault;
  if (r.status != 0) {
    fault = "failed (status " + std::to_string(r.status) + ")";
  } else if (gzFile in = gzopen(path.c_str(), "rb")) {
    char byte;
    if (gzread(in, &byte, 1) != 1) fault = "left " + path + " empty";
    gzclose(in);
  } else {
    fault = "did not make " + path;
  }
  if (!fault.empty()) throw std::runtime_error("fixture command " + fault + ": " + command + "\n" + r.err);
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

// Another user (uid and gid 65534, nobody), for what a run does for someone who is not the
// owner of a file; only root can become it. The checkout may lie where no other user may enter
// (a clone in a home of mode 0700, or under `mktemp -d`): that user is given copies of what it
// runs and reads, in directories of its own, never the checkout's files.
namespace otheruser {

// Prefixes a command to run it as the other user.
constexpr char kAs[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// Empty when commands can run as the other user, else why not.
inline std::string whyNot() {
  if (geteuid() != 0) return "running as another user needs root";
  if (run("command -v setpriv").status != 0) return "setpriv (util-linux) is missing";
  if (run(std::string(kAs) + "true").status != 0) return "cannot run as another user (setpriv)";
  return "";
}

// A fresh directory of `mode` holding copies of `files` (by their base names) that every user may
// read.
struct Files {
  TempDir dir;
  explicit Files(const std::vector<std::string>& files, const std::string& mode = "0755") {
    std::string names;
    for (const std::string& f : files) names += " '" + f + "'";
    if (!names.empty()) check("cp" + names + " " + dir.path() + " && chmod 0644 " + dir.path() + "/*");
    check("chmod " + mode + " " + dir.path());
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

// `driver` as the other user may run it: another name of it (a hard link, or a copy on another
// file system) in a directory of its own, made once per driver and test process.
inline std::string driver(const std::string& driver) {
  static std::vector<std::pair<std::string, std::unique_ptr<TempDir>>> names;
  for (const auto& [from, dir] : names) {
    if (from == driver) return dir->file("driver");
  }
  names.emplace_back(driver, std::make_unique<TempDir>());
  const TempDir& dir = *names.back().second;
  check("ln -f '" + driver + "' " + dir.file("driver") + " 2>/dev/null || cp '" + driver + "' " + dir.file("driver"));
  check("chmod 0755 " + dir.path());
  return dir.file("driver");
}

}  // namespace otheruser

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
