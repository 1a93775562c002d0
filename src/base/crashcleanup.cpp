#include "base/crashcleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace crashcleanup {

namespace {

// One noted name. Nodes are only ever added at the head and never freed, so that a handler may
// walk the list while another thread adds to it or forgets a name; forgetting clears `live`.
struct Node {
  std::atomic<Node*> next{nullptr};
  std::atomic<bool> live{true};
  bool directory = false;
  char* path = nullptr;
  // What the name was made as, once `known`: set after the node is published, read by a handler.
  dev_t dev = 0;
  ino_t ino = 0;
  std::atomic<bool> known{false};
  int lockFd = -1;  // a lock file's, open
};

std::atomic<Node*> head{nullptr};
std::atomic<bool> committing{false};
// The process that noted the names: a forked child shares the memory, never the files.
std::atomic<pid_t> owner{0};
static_assert(std::atomic<Node*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// The run's unfinished directories hold part directories and, inside those, files: a few levels.
constexpr int kMaxDepth = 8;

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

void note(const std::string& path, bool directory, int lockFd = -1) {
  const std::string full = absolute(path);
  Node* n = new Node;
  n->directory = directory;
  n->lockFd = lockFd;
  n->path = new char[full.size() + 1];
  memcpy(n->path, full.c_str(), full.size() + 1);
  owner.store(getpid());
  Node* first = head.load(std::memory_order_acquire);
  do {
    n->next.store(first, std::memory_order_relaxed);
  } while (!head.compare_exchange_weak(first, n, std::memory_order_release, std::memory_order_acquire));
}

// The record the getdents64 system call fills, which the C library declares only in its newer
// versions.
struct DirEntry {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Whether the stat `st` is of the file made as `dev`/`ino`.
bool isFile(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// Removes everything in the directory open on `fd` in one pass, its sub-directories opened under
// it; the caller tries again when the directory is not empty then (a worker may still create a
// file in it). False, with errno, when it could not be read whole.
bool emptyDirectory(int fd, int depth) {
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  alignas(8) char buffer[4096];
  long n;
  while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
    for (long offset = 0; offset < n;) {
      const DirEntry* e = reinterpret_cast<const DirEntry*>(buffer + offset);
      offset += e->reclen;
      if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
      // A file system that does not say what an entry is says so when it is unlinked.
      if (e->type != DT_DIR && (unlinkat(fd, e->name, 0) == 0 || errno != EISDIR)) continue;
      if (depth >= kMaxDepth) continue;
      const int sub = openat(fd, e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      for (int attempt = 0; attempt < 5; ++attempt) {
        (void)emptyDirectory(sub, depth + 1);
        if (unlinkat(fd, e->name, AT_REMOVEDIR) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) break;
      }
      close(sub);
    }
  }
  return n == 0;
}

}  // namespace

void noteDirectory(const std::string& path) { note(path, true); }

void noteFile(const std::string& path) { note(path, false); }

void noteLockFile(const std::string& path, int fd) { note(path, false, fd); }

void noteMadeAs(const std::string& path, dev_t dev, ino_t ino) {
  const std::string full = absolute(path);
  for (Node* n = head.load(std::memory_order_acquire); n; n = n->next.load(std::memory_order_acquire)) {
    if (!n->live.load() || n->known.load() || n->path != full) continue;
    n->dev = dev;
    n->ino = ino;
    n->known.store(true, std::memory_order_release);
    return;
  }
}

Removal removeDirectory(int fd, const char* path) {
  struct stat own, named;
  if (fstat(fd, &own) != 0) return Removal::kFailed;
  int err = ENOTEMPTY;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A directory that could not be read whole is read again.
    if (!emptyDirectory(fd, 0)) {
      err = errno;
      continue;
    }
    if (fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) != 0 || !isFile(named, own.st_dev, own.st_ino)) {
      return Removal::kNotAtName;
    }
    if (rmdir(path) == 0) return Removal::kRemoved;
    err = errno;
    if (err != ENOTEMPTY && err != EEXIST) break;
  }
  errno = err;
  return Removal::kFailed;
}

void forget(const std::string& path) {
  const std::string full = absolute(path);
  for (Node* n = head.load(std::memory_order_acquire); n; n = n->next.load(std::memory_order_acquire)) {
    if (n->path == full) n->live.store(false);
  }
}

void forgetAll() {
  for (Node* n = head.load(std::memory_order_acquire); n; n = n->next.load(std::memory_order_acquire)) {
    n->live.store(false);
  }
}

void setCommitting(bool on) { committing.store(on); }

void removeFromHandler() {
  const int savedErrno = errno;
  if (owner.load() == getpid() && !committing.load()) {
    for (Node* n = head.load(std::memory_order_acquire); n; n = n->next.load(std::memory_order_acquire)) {
      if (!n->live.load()) continue;
      const bool known = n->known.load(std::memory_order_acquire);
      struct stat st;
      if (n->lockFd >= 0) {
        // Held by this process, or by none: another run that holds it relies on its name.
        if (fstat(n->lockFd, &st) == 0 && (flock(n->lockFd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)) {
          const dev_t dev = st.st_dev;
          const ino_t ino = st.st_ino;
          if (fstatat(AT_FDCWD, n->path, &st, AT_SYMLINK_NOFOLLOW) == 0 && isFile(st, dev, ino)) unlink(n->path);
        }
      } else if (!n->directory) {
        if (!known || (fstatat(AT_FDCWD, n->path, &st, AT_SYMLINK_NOFOLLOW) == 0 && isFile(st, n->dev, n->ino))) {
          unlink(n->path);
        }
      } else if (!known) {
        // Noted, maybe made, not yet looked at: nothing can be in it yet.
        (void)unlinkat(AT_FDCWD, n->path, AT_REMOVEDIR);
      } else {
        const int fd = open(n->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (fstat(fd, &st) == 0 && isFile(st, n->dev, n->ino)) (void)removeDirectory(fd, n->path);
        close(fd);
      }
    }
  }
  errno = savedErrno;
}

}  // namespace crashcleanup
