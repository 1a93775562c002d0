#include "base/runoutputs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace runoutputs {

namespace {

// What a remembered path was before the run touched it; a file is the run's own when it did
// not exist or when its identity, size or modification time has changed since.
struct Entry {
  bool existed = false;
  struct stat before {};
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Entry> files;           // by path
  std::map<std::string, std::string> partDirs;  // stream-like output -> its part directory
};

Registry& registry() {
  // Never destroyed: a worker may still be failing while the process exits.
  static Registry* r = new Registry;
  return *r;
}

const char* const kIndexSuffixes[] = {".bai", ".tbi", ".crai", ".csi", ".idx"};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void trackLocked(Registry& r, const std::string& path) {
  auto [it, added] = r.files.emplace(path, Entry());
  if (added) it->second.existed = lstat(path.c_str(), &it->second.before) == 0;
}

// Removes the entries of a part directory (it holds only plain files) and then the directory.
void removeDir(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (const struct dirent* ent = readdir(d)) {
      if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
      unlink((dir + "/" + ent->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

void removeAllLocked(Registry& r) {
  for (const auto& entry : r.partDirs) removeDir(entry.second);
  r.partDirs.clear();
  for (const auto& [path, e] : r.files) {
    struct stat now;
    if (lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) continue;
    if (e.existed && sameFile(e.before, now)) continue;
    unlink(path.c_str());
    // An index of an earlier file of this name would now describe nothing.
    for (const char* suffix : kIndexSuffixes) {
      const std::string index = path + suffix;
      if (lstat(index.c_str(), &now) == 0 && S_ISREG(now.st_mode)) unlink(index.c_str());
    }
  }
  r.files.clear();
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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
  std::string tmpl = parent + "/" + stem + ".parts.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return false;
  *out = buf.data();
  return true;
}

}  // namespace

void checkOutput(const std::string& owner, const std::string& path) {
  if (path == "-") return;
  auto fail = [&](int err) {
    throw std::invalid_argument(owner + ": cannot open file " + path + ", " + strerror(err));
  };
  if (path.empty()) fail(ENOENT);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (S_ISREG(st.st_mode)) {
      // Opened without truncation: the file is the user's until the run writes it.
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) fail(errno);
      close(fd);
    } else if (access(path.c_str(), W_OK) != 0) {
      // A FIFO would block an open until a reader came; a device is only asked.
      fail(errno);
    }
  } else if (errno == ENOENT) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(errno);
    close(fd);
    unlink(path.c_str());
  } else {
    fail(errno);
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  trackLocked(r, path);
  for (const char* suffix : kIndexSuffixes) trackLocked(r, path + suffix);
}

void track(const std::string& path) {
  if (path.empty() || path == "-") return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  trackLocked(r, path);
}

std::string tempPath(const std::string& output, const std::string& suffix) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!streamLike(output)) {
    // Beside a regular output the parts stay on its file system, under the names its merger
    // and earlier runs know; each is remembered for the clean-up of a failed run.
    const std::string path = output + suffix;
    trackLocked(r, path);
    // What the writers derive from a part's name: its index, its compressed copy, its sorted copy.
    for (const char* derived : kIndexSuffixes) trackLocked(r, path + derived);
    for (const char* derived : {".gz", ".gz.tbi", ".tmp"}) trackLocked(r, path + derived);
    return path;
  }
  auto it = r.partDirs.find(output);
  if (it == r.partDirs.end()) {
    const std::string stem = output == "-" ? "stdout" : baseNameOf(output);
    std::string dir;
    if (!makeDir(tempRoot(), stem, &dir)) {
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
  for (const auto& entry : r.partDirs) removeDir(entry.second);
  r.partDirs.clear();
  r.files.clear();
}

}  // namespace runoutputs
