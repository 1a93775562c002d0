#include "base/runsignals.h"

#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

namespace {

// The running command's process group (its leader's pid), 0 when none; and whether the run has
// stopped its commands. Under commandMutex, which fork() is called under, so that a command is
// either registered before the run stops them or never started.
std::mutex commandMutex;
pid_t commandGroup = 0;
std::atomic<bool> stopped{false};

// Whether any process of group `group` is left; reaps its leader when nobody else has.
bool groupLeft(pid_t group) {
  int status;
  (void)waitpid(group, &status, WNOHANG);
  return kill(-group, 0) == 0 || errno != ESRCH;
}

// Waits up to `ms` milliseconds for group `group` to end.
bool awaitGroup(pid_t group, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (!groupLeft(group)) return true;
    struct timespec pause = {0, 10 * 1000000L};
    nanosleep(&pause, nullptr);
  }
  return !groupLeft(group);
}

}  // namespace

int forkCommand() {
  commandMutex.lock();
  if (stopped.load()) {
    commandMutex.unlock();
    errno = ECANCELED;
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The child: its own group, so that signals meant for the run's group (Ctrl-C) reach it
    // through the run, which waits for it. The copy of the mutex is never touched again.
    setpgid(0, 0);
    return 0;
  }
  const int err = errno;
  if (pid > 0) {
    // Also here, so that the group exists before the run could signal it.
    setpgid(pid, pid);
    commandGroup = pid;
  }
  commandMutex.unlock();
  errno = err;
  return pid;
}

void commandEnded(int pid) {
  std::lock_guard<std::mutex> lock(commandMutex);
  if (commandGroup == pid) commandGroup = 0;
}

bool commandsStopped() { return stopped.load(); }

void stopCommands() {
  pid_t group;
  {
    std::lock_guard<std::mutex> lock(commandMutex);
    stopped.store(true);
    group = commandGroup;
  }
  if (group <= 0) return;
  // A stopped group would never see the SIGTERM.
  kill(-group, SIGTERM);
  kill(-group, SIGCONT);
  if (awaitGroup(group, 2000)) return;
  kill(-group, SIGKILL);
  (void)awaitGroup(group, 1000);
}

}  // namespace runsignals
