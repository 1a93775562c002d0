#include "base/threadstart.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

#include "base/runoutputs.h"

ThreadStartError::ThreadStartError(int error) : std::system_error(error, std::generic_category()) {}

ThreadStartError::ThreadStartError(const std::system_error& e) : std::system_error(e) {}

namespace threadstart {

namespace {

std::atomic<int32_t> threadCount{0};

// What the crash handlers take on a signal stack beyond the kernel's signal frame: the clean-up
// lists a directory with a 4 KiB buffer at each level of the unfinished trees (up to nine), and the
// abort handler unwinds the stack for its backtrace first.
constexpr size_t kHandlerBytes = 64 * 1024;

// One thread's signal stack: a guard page below `bytes - page` usable bytes, so that a handler that
// overran it would fault rather than write into whatever memory lies below.
struct SignalStack {
  void* base = nullptr;
  size_t bytes = 0;
};

size_t pageBytes() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The kernel's signal frame grows with the processor's register state, which _SC_SIGSTKSZ
// accounts for.
size_t signalStackBytes() {
  static const size_t bytes = [] {
    const long frame = sysconf(_SC_SIGSTKSZ);
    const size_t page = pageBytes();
    const size_t usable = kHandlerBytes + static_cast<size_t>(frame > 0 ? frame : SIGSTKSZ);
    return (usable + page - 1) / page * page + page;
  }();
  return bytes;
}

SignalStack mapSignalStack() {
  SignalStack s;
  s.bytes = signalStackBytes();
  s.base = mmap(nullptr, s.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (s.base == MAP_FAILED) throw ThreadStartError(errno);
  if (mprotect(s.base, pageBytes(), PROT_NONE) != 0) {
    const int err = errno;
    munmap(s.base, s.bytes);
    throw ThreadStartError(err);
  }
  return s;
}

// Makes `s` the calling thread's signal stack, keeping the one it had in *previous. It fails only
// on a thread already running on a signal stack, or for a size below the system's minimum, neither
// of which a starting thread meets; the thread would then crash on its own stack, as without one.
bool install(const SignalStack& s, stack_t* previous) {
  stack_t mine = {};
  mine.ss_sp = static_cast<char*>(s.base) + pageBytes();
  mine.ss_size = s.bytes - pageBytes();
  return sigaltstack(&mine, previous) == 0;
}

// `s` installed on the calling thread for the lifetime of the object, which then gives the thread
// back the signal stack it had (a sanitizer's, which frees its own) and unmaps `s`.
class SignalStackInUse {
 public:
  explicit SignalStackInUse(const SignalStack& s) : s_(s), installed_(install(s, &previous_)) {}
  ~SignalStackInUse() {
    if (installed_) sigaltstack(&previous_, nullptr);
    munmap(s_.base, s_.bytes);
  }
  SignalStackInUse(const SignalStackInUse&) = delete;
  SignalStackInUse& operator=(const SignalStackInUse&) = delete;

 private:
  SignalStack s_;
  stack_t previous_ = {};
  bool installed_;
};

struct PthreadStart {
  void* (*body)(void*);
  void* arg;
  SignalStack stack;
};

void* startPthread(void* p) {
  const PthreadStart start = *static_cast<PthreadStart*>(p);
  delete static_cast<PthreadStart*>(p);
  SignalStackInUse stack(start.stack);
  return start.body(start.arg);
}

}  // namespace

void setRunThreadCount(int32_t count) { threadCount = count; }

int32_t runThreadCount() { return threadCount.load(); }

std::string message(const std::system_error& e, int32_t count) {
  return "Cannot start the threads of the run (-t " + std::to_string(count) + "): " + e.what();
}

void endRun(const std::system_error& e, int32_t count) {
  fprintf(stderr, "%s\n", message(e, count).c_str());
  fflush(stderr);
  runoutputs::abandonRun(1);
}

void create(pthread_t* thread, void* (*body)(void*), void* arg) {
  const SignalStack stack = mapSignalStack();
  std::unique_ptr<PthreadStart> start(new (std::nothrow) PthreadStart{body, arg, stack});
  const int rc = start ? pthread_create(thread, nullptr, startPthread, start.get()) : ENOMEM;
  if (rc != 0) {
    munmap(stack.base, stack.bytes);
    throw ThreadStartError(rc);
  }
  // The thread owns it now.
  start.release();
}

std::thread start(std::function<void()> body) {
  const SignalStack stack = mapSignalStack();
  try {
    return std::thread([stack, body = std::move(body)] {
      SignalStackInUse inUse(stack);
      body();
    });
  } catch (const std::system_error& e) {
    munmap(stack.base, stack.bytes);
    throw ThreadStartError(e);
  } catch (...) {
    munmap(stack.base, stack.bytes);
    throw;
  }
}

void giveSignalStack() {
  // Never taken back: main's thread ends with the process.
  (void)install(mapSignalStack(), nullptr);
}

}  // namespace threadstart
