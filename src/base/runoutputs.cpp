#include "base/runoutputs.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace runoutputs {

namespace {

const char* const kIndexSuffixes[] = {".bai", ".tbi", ".crai", ".csi", ".idx"};
const char kStagingStem[] = "driver-unfinished.";

// Where a name leads: the file's device and inode when it exists, else its absolute path with
// the directory part resolved, so that two spellings of one new file compare equal too.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
};

// A file of the run with the names it may have: [0] its own, then its possible indexes.
struct Named {
  std::string owner;  // the algorithm writing it; empty for an input
  const void* instance = nullptr;
  std::string path;
  std::vector<Identity> ids;
};

struct StagingDir {
  std::string dir;   // the directory the staged files belong in
  std::string path;  // the staging directory inside it
  std::vector<std::string> names;            // file names staged here, one output each
  std::vector<std::string> given;            // the path named for each of `names`
  std::map<std::string, std::string> links;  // staged name -> target, for outputs named by a symlink
};

struct Registry {
  std::mutex mutex;
  std::vector<Named> inputs, outputs;
  std::vector<StagingDir> staging;
  std::map<std::string, std::string> partDirs;  // stream-like output -> its part directory
  std::vector<std::string> parts;                // part files outside staging directories
};

Registry& registry() {
  // Never destroyed: a worker may still be failing while the process exits.
  static Registry* r = new Registry;
  return *r;
}

std::string dirNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

Identity identify(const std::string& path) {
  Identity id;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  std::string dir = dirNameOf(path);
  if (char* real = realpath(dir.c_str(), nullptr)) {
    dir = real;
    free(real);
  }
  id.name = joinPath(dir, baseNameOf(path));
  return id;
}

bool same(const Identity& a, const Identity& b) {
  if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
  return a.exists == b.exists && a.name == b.name;
}

Named describe(const std::string& owner, const std::string& path, const std::string& shown) {
  Named n{owner, nullptr, shown, {identify(path)}};
  for (const char* suffix : kIndexSuffixes) n.ids.push_back(identify(path + suffix));
  return n;
}

// Whether one file is both: either is the other or an index of the other.
bool clash(const Named& a, const Named& b) {
  for (const Identity& id : b.ids) {
    if (same(a.ids[0], id)) return true;
  }
  for (const Identity& id : a.ids) {
    if (same(id, b.ids[0])) return true;
  }
  return false;
}

void refuseClashes(const Registry& r, const Named& n, bool isOutput) {
  const std::string& owner = isOutput ? n.owner : std::string();
  for (const Named& other : r.outputs) {
    if (!clash(n, other)) continue;
    if (!isOutput) throw std::invalid_argument(other.owner + ": output " + other.path + " is also an input");
    throw std::invalid_argument(owner + ": output " + n.path + " is also an output of " + other.owner + " (" +
                                other.path + ")");
  }
  if (!isOutput) return;
  for (const Named& input : r.inputs) {
    if (clash(n, input)) throw std::invalid_argument(owner + ": output " + n.path + " is also an input");
  }
}

// The staging directory holding `path`, or null.
StagingDir* stagedIn(Registry& r, const std::string& path) {
  const std::string dir = dirNameOf(path);
  for (StagingDir& s : r.staging) {
    if (s.path == dir) return &s;
  }
  return nullptr;
}

// A symlink's final target, also when that does not exist yet (a dangling link is written
// through, as opening it would). Empty when `path` is no symlink.
std::string linkTarget(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at == path ? std::string() : at;
    char buf[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::string();
    const std::string to(buf, static_cast<size_t>(n));
    at = to[0] == '/' ? to : joinPath(dirNameOf(at), to);
  }
  return at;
}

// Removes a directory with everything in it.
void removeTree(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (const struct dirent* ent = readdir(d)) {
      if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
      const std::string path = dir + "/" + ent->d_name;
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) removeTree(path);
      else unlink(path.c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

void removeAllLocked(Registry& r) {
  for (const auto& entry : r.partDirs) removeTree(entry.second);
  r.partDirs.clear();
  for (const StagingDir& s : r.staging) removeTree(s.path);
  r.staging.clear();
  for (const std::string& part : r.parts) unlink(part.c_str());
  r.parts.clear();
  r.inputs.clear();
  r.outputs.clear();
}

std::string tempRoot() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Standard output, a device, a FIFO, or a name under /dev (the memory file system /dev/shm
// aside) or /proc: /dev/stdout is a link that may lead to a regular file, yet nothing may be put
// beside it.
bool streamLike(const std::string& path) {
  if (path == "-" || path.compare(0, 6, "/proc/") == 0) return true;
  if (path.compare(0, 5, "/dev/") == 0 && path.compare(0, 9, "/dev/shm/") != 0) return true;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool makeDir(const std::string& parent, const std::string& stem, std::string* out) {
  std::string tmpl = joinPath(parent, stem + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return false;
  *out = buf.data();
  return true;
}

// The output that staged file `name` belongs to: the longest staged output name that it begins
// with (derived names extend it); names.size() when none.
size_t outputOf(const StagingDir& s, const std::string& name) {
  size_t best = s.names.size();
  for (size_t i = 0; i < s.names.size(); ++i) {
    if (name.compare(0, s.names[i].size(), s.names[i]) == 0 &&
        (best == s.names.size() || s.names[i].size() > s.names[best].size())) {
      best = i;
    }
  }
  return best;
}

// Where staged file `name` goes: the target of an output named by a symlink; a file derived from
// such an output (its index) beside the link, where readers of the link look for it; anything
// else beside the staging directory.
std::string destination(const StagingDir& s, const std::string& name) {
  const auto link = s.links.find(name);
  if (link != s.links.end()) return link->second;
  const size_t i = outputOf(s, name);
  if (i < s.names.size() && s.links.count(s.names[i])) return s.given[i] + name.substr(s.names[i].size());
  return joinPath(s.dir, name);
}

// Moves `from` to `to`, copying when they lie on different file systems (a symlinked output's
// index goes beside the link).
bool moveFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  FILE* in = fopen(from.c_str(), "rb");
  if (!in) return false;
  FILE* out = fopen(to.c_str(), "wb");
  bool ok = out != nullptr;
  char buf[65536];
  for (size_t n; ok && (n = fread(buf, 1, sizeof buf, in)) > 0;) ok = fwrite(buf, 1, n, out) == n;
  ok = ok && !ferror(in);
  const int savedErrno = errno;
  fclose(in);
  if (out && fclose(out) != 0) ok = false;
  if (!ok) {
    errno = savedErrno ? savedErrno : EIO;
    return false;
  }
  unlink(from.c_str());
  return true;
}

bool isIndexName(const std::string& name) {
  for (const char* suffix : kIndexSuffixes) {
    const size_t n = strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return true;
  }
  return false;
}

}  // namespace

std::string checkOutput(const std::string& owner, const std::string& path, const void* instance) {
  if (path == "-") return path;
  auto fail = [&owner](const std::string& shown, int err) {
    throw std::invalid_argument(owner + ": cannot open file " + shown + ", " + strerror(err));
  };
  // Only asked: an existing file is the user's until the run has succeeded, and a FIFO would
  // block an open until a reader came.
  auto checkWritable = [&fail](const std::string& shown, const std::string& real) {
    struct stat st;
    if (stat(real.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) fail(shown, EISDIR);
      if (access(real.c_str(), W_OK) != 0) fail(shown, errno);
    } else if (errno != ENOENT) {
      fail(shown, errno);
    }
  };
  if (path.empty()) fail(path, ENOENT);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (const StagingDir* s = stagedIn(r, path)) {
    // A name derived from a staged one: it belongs beside the output it was derived from.
    const std::string finalPath = joinPath(s->dir, baseNameOf(path));
    checkWritable(finalPath, finalPath);
    Named n = describe(owner, finalPath, finalPath);
    n.instance = instance;
    refuseClashes(r, n, true);
    r.outputs.push_back(std::move(n));
    return path;
  }
  const std::string target = linkTarget(path);
  checkWritable(path, target.empty() ? path : target);
  const std::string& real = target.empty() ? path : target;
  if (streamLike(path)) return path;
  Named n = describe(owner, path, path);
  n.instance = instance;
  refuseClashes(r, n, true);

  const std::string dir = dirNameOf(real), name = baseNameOf(path);
  StagingDir* s = nullptr;
  for (StagingDir& candidate : r.staging) {
    if (candidate.dir == dir && std::find(candidate.names.begin(), candidate.names.end(), name) == candidate.names.end()) {
      s = &candidate;
      break;
    }
  }
  if (!s) {
    StagingDir made;
    made.dir = dir;
    if (!makeDir(dir, kStagingStem, &made.path)) fail(path, errno);
    r.staging.push_back(std::move(made));
    s = &r.staging.back();
  }
  s->names.push_back(name);
  s->given.push_back(path);
  if (!target.empty()) s->links[name] = target;
  r.outputs.push_back(std::move(n));
  return joinPath(s->path, name);
}

std::string finalName(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const StagingDir* s = stagedIn(r, path);
  if (!s) return path;
  const std::string name = baseNameOf(path);
  const size_t i = outputOf(*s, name);
  if (i == s->names.size()) return joinPath(s->dir, name);
  return s->given[i] + name.substr(s->names[i].size());
}

void forgetOutputs(const void* instance) {
  if (!instance) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.outputs.erase(std::remove_if(r.outputs.begin(), r.outputs.end(),
                                 [instance](const Named& n) { return n.instance == instance; }),
                  r.outputs.end());
}

void noteInput(const std::string& path) {
  if (path.empty() || path == "-") return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (stagedIn(r, path)) return;
  for (const Named& input : r.inputs) {
    if (input.path == path) return;
  }
  Named n = describe(std::string(), path, path);
  refuseClashes(r, n, false);
  r.inputs.push_back(std::move(n));
}

void track(const std::string& path) {
  if (path.empty() || path == "-") return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  struct stat st;
  if (stagedIn(r, path) || lstat(path.c_str(), &st) == 0) return;
  r.parts.push_back(path);
}

std::string tempPath(const std::string& output, const std::string& suffix) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!streamLike(output)) {
    // Beside a regular output the parts stay on its file system, under the names its merger
    // knows; outside a staging directory each one the run creates is remembered for the clean-up
    // of a failed run, with what the writers derive from it: its index, its compressed copy, its
    // sorted copy.
    const std::string path = output + suffix;
    if (stagedIn(r, path)) return path;
    struct stat st;
    auto remember = [&](const std::string& p) {
      if (lstat(p.c_str(), &st) != 0) r.parts.push_back(p);
    };
    remember(path);
    for (const char* derived : kIndexSuffixes) remember(path + derived);
    for (const char* derived : {".gz", ".gz.tbi", ".tmp"}) remember(path + derived);
    return path;
  }
  auto it = r.partDirs.find(output);
  if (it == r.partDirs.end()) {
    const std::string stem = output == "-" ? "stdout" : baseNameOf(output);
    std::string dir;
    if (!makeDir(tempRoot(), stem + ".parts.", &dir)) {
      throw std::runtime_error("Failed to create a directory for the part files of " + output + " in " +
                               tempRoot() + ": " + strerror(errno));
    }
    it = r.partDirs.emplace(output, dir).first;
  }
  return it->second + "/" + (output == "-" ? "stdout" : baseNameOf(output)) + suffix;
}

std::string partPath(const std::string& output, int part) { return tempPath(output, "_" + std::to_string(part)); }

bool indexable(const std::string& path) { return !streamLike(path); }

void removeAll() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  removeAllLocked(r);
}

void abandonRun(int status) {
  Registry& r = registry();
  r.mutex.lock();
  removeAllLocked(r);
  _exit(status);
}

void commit() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& entry : r.partDirs) removeTree(entry.second);
  r.partDirs.clear();
  while (!r.staging.empty()) {
    const StagingDir& s = r.staging.front();
    std::vector<std::string> names;
    if (DIR* d = opendir(s.path.c_str())) {
      while (const struct dirent* ent = readdir(d)) {
        const std::string name = ent->d_name;
        struct stat st;
        if (lstat((s.path + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
      }
      closedir(d);
    }
    // Data files first: an index never lands beside data older than itself.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return !isIndexName(a) && isIndexName(b);
    });
    for (const std::string& name : names) {
      const std::string to = destination(s, name);
      const std::string from = s.path + "/" + name;
      // A file written in place kept its permissions; the new one takes them over.
      struct stat old;
      if (stat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode)) chmod(from.c_str(), old.st_mode & 07777);
      if (!moveFile(from, to)) {
        throw std::runtime_error("Failed to move " + from + " into place as " + to + ": " + strerror(errno));
      }
    }
    removeTree(s.path);
    r.staging.erase(r.staging.begin());
  }
  r.parts.clear();
  r.inputs.clear();
  r.outputs.clear();
}

}  // namespace runoutputs
