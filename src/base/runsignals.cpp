#include "base/runsignals.h"

#include <errno.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/runoutputs.h"

namespace runsignals {

namespace {

// Every signal whose default ends the process and that may be caught, but those of a fault in
// the process itself (the crash handlers report those): these, and the real-time signals
// SIGRTMIN..SIGRTMAX, whose numbers the C library fixes when the process starts.
const int kSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                        SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

// Written by the handler, so lock-free; never reset: the first signal decides the status.
std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");

// Posted by the handler (sem_post is async-signal-safe), awaited by the watcher. Never
// destroyed, so that a signal during the exit of a finished run still finds it.
sem_t wakeUp;

void onSignal(int sig) {
  const int savedErrno = errno;
  int none = 0;
  firstSignal.compare_exchange_strong(none, sig);
  sem_post(&wakeUp);
  errno = savedErrno;
}

// Detached: it never keeps a finished run alive, and it touches nothing that the exit of the
// process destroys (the semaphore and the registry of outputs outlive it).
void watch() {
  // A handler that runs on this thread ends the wait early with EINTR, before or after its post.
  while (sem_wait(&wakeUp) != 0) {
  }
  // Once the outputs are being moved into place the signal waits for the commit, and the run
  // ends as the commit does.
  runoutputs::abandonUnlessCommitting(128 + firstSignal.load());
}

void installOnce() {
  if (sem_init(&wakeUp, 0, 0) != 0) throw std::system_error(errno, std::generic_category(), "sem_init");
  // The watcher first: a signal caught with nobody to act on it would be lost.
  std::thread(watch).detach();
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Reads and writes that the signal interrupts resume: failing them with EINTR would start an
  // error path of its own, racing the watcher with a message that blames the file.
  action.sa_flags = SA_RESTART;
  auto take = [&action](int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    sigaction(sig, &action, nullptr);
  };
  for (int sig : kSignals) take(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, installOnce);
}

int received() { return firstSignal.load(); }

}  // namespace runsignals
