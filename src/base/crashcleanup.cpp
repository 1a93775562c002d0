#include "base/crashcleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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

void note(const std::string& path, bool directory) {
  const std::string full = absolute(path);
  Node* n = new Node;
  n->directory = directory;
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

// Removes directory `name` (in directory `at`) with everything in it. A worker may still create
// a file in it while the crash is handled, so one that is not empty yet is emptied again a few
// times.
void removeTree(int at, const char* name, int depth) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buffer[4096];
    long n;
    while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
      for (long offset = 0; offset < n;) {
        const DirEntry* e = reinterpret_cast<const DirEntry*>(buffer + offset);
        offset += e->reclen;
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
        // A file system that does not say what an entry is says so when it is unlinked.
        if (e->type != DT_DIR && (unlinkat(fd, e->name, 0) == 0 || errno != EISDIR)) continue;
        if (depth < kMaxDepth) removeTree(fd, e->name, depth + 1);
      }
    }
    close(fd);
    if (unlinkat(at, name, AT_REMOVEDIR) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) return;
  }
}

}  // namespace

void noteDirectory(const std::string& path) { note(path, true); }

void noteFile(const std::string& path) { note(path, false); }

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
      if (n->directory) {
        removeTree(AT_FDCWD, n->path, 0);
      } else {
        unlink(n->path);
      }
    }
  }
  errno = savedErrno;
}

}  // namespace crashcleanup
