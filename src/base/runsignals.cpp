#include "base/runsignals.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/threadstart.h"

namespace runsignals {

namespace {

// Every signal whose default ends the process and that may be caught, but those of a fault in
// the process itself (the crash handlers take those, as a faulting thread cannot wait for the
// watcher): these, and the real-time signals SIGRTMIN..SIGRTMAX, whose numbers the C library
// fixes when the process starts.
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
  threadstart::start(watch).detach();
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

// Field `field` (numbered from 1, as proc(5) numbers them; 3 or later) of the text of a
// /proc/PID/stat file, empty where the text has none. The fields after the command name, which
// ends at the last ')', are separated by single spaces.
std::string_view statField(const char* stat, int field) {
  const char* at = strrchr(stat, ')');
  if (!at || at[1] != ' ') return {};
  at += 2;
  for (int f = 3; f < field; ++f) {
    at = strchr(at, ' ');
    if (!at) return {};
    ++at;
  }
  const size_t length = strcspn(at, " \n");
  return std::string_view(at, length);
}

// Whether a process of `stat` (the text of /proc/PID/stat) is in group `group` and still runs.
bool runsIn(const char* stat, pid_t group) {
  const std::string_view state = statField(stat, 3);
  int64_t pgrp = 0;
  return state.size() == 1 && state[0] != 'Z' && strictparse::parse_int64(statField(stat, 5), pgrp) && pgrp == group;
}

// Whether any process of group `group` still runs; reaps its leader when nobody else has. A
// process of the group whose parent died is the init process's, which may never reap it: such a
// zombie is in the group, and runs no more.
bool groupLeft(pid_t group) {
  int status;
  (void)waitpid(group, &status, WNOHANG);
  if (kill(-group, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = opendir("/proc");
  if (!proc) return true;
  bool runs = false;
  while (const struct dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[300], stat[1024];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    if ((runs = runsIn(stat, group))) break;
  }
  closedir(proc);
  return runs;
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

namespace {

// How long the command has to end on SIGTERM before its group is killed, by the run or by the
// group's leader.
constexpr int kStopGraceMs = 2000;

// Ends this process as the command ended (`status` from waitpid): its exit status, or its
// signal, without a core of its own.
[[noreturn]] void endAs(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

// SIGTERM to group `group`, and SIGKILL once the grace has passed with any of it left.
void stopGroup(pid_t group) {
  kill(-group, SIGTERM);
  // A stopped group would never see the SIGTERM.
  kill(-group, SIGCONT);
  if (awaitGroup(group, kStopGraceMs)) return;
  kill(-group, SIGKILL);
  (void)awaitGroup(group, 1000);
}

long long monotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Where the kernel finds the process's command line (/proc/PID/cmdline shows those bytes),
// read from /proc/self/stat before the fork; null when it cannot be told.
struct ArgumentArea {
  char* start = nullptr;
  size_t size = 0;
};

ArgumentArea argumentArea() {
  ArgumentArea area;
  FILE* f = fopen("/proc/self/stat", "re");
  if (!f) return area;
  char text[4096];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  // Fields 48 and 49: arg_start and arg_end.
  uint64_t begin = 0, end = 0;
  if (strictparse::parse_uint64(statField(text, 48), begin) && strictparse::parse_uint64(statField(text, 49), end) &&
      begin > 0 && end > begin) {
    area.start = reinterpret_cast<char*>(static_cast<uintptr_t>(begin));
    area.size = static_cast<size_t>(end - begin);
  }
  return area;
}

// The leader's name in ps and top: its own command line over its copy of the run's, and its
// process name. Only memory writes and prctl, which a forked child may make.
void showName(const ArgumentArea& args) {
  static const char kName[] = "driver-command-leader";
  (void)prctl(PR_SET_NAME, "command-leader", 0, 0, 0);
  if (!args.start || args.size < 2) return;
  memset(args.start, 0, args.size);
  memcpy(args.start, kName, std::min(sizeof kName - 1, args.size - 1));
}

// The forked child of forkCommand, leader of the command's group, with only async-signal-safe
// calls: a process group cannot be made to die with the process that started it, so this small
// process stays between the run and the command. It gets SIGTERM from the kernel when the run's
// thread that started it is gone (the run ended, however: a crash, SIGKILL), and then stops the
// group as stopCommands does: SIGTERM, and SIGKILL after the grace. The run stopping the group
// itself comes to the same. Otherwise it waits for the command and ends as the command ended,
// so that the run's wait reads the command's status. Returns in the command's process, which
// then execs.
void superviseCommand(pid_t run, const ArgumentArea& args) {
  // Told apart from the run by its name: it holds a copy of the run's memory, the run's command
  // line included, which ps would show (one who kills it by that name means the run).
  showName(args);
  // The run's handlers would act for the run in this copy of it: every caught signal gets its
  // default action back, as an exec would give it.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
  }
  // Waited for below, even by a run started with it ignored (whose children would vanish unseen).
  signal(SIGCHLD, SIG_DFL);
  sigset_t awaited, original;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGCHLD);
  sigaddset(&awaited, SIGTERM);
  sigprocmask(SIG_BLOCK, &awaited, &original);
  // The run may be gone already, before the kernel was asked to tell: then nothing is started.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != run) _exit(126);
  const pid_t command = fork();
  if (command == 0) {
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return;
  }
  if (command < 0) _exit(126);
  // It holds nothing of the run: a reader of the run's output sees its end when the run ends.
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 0U, ~0U, 0U) != 0)
#endif
  {
    struct rlimit files;
    const int maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur)
                                                                                    : 65536;
    for (int fd = 0; fd < maxFd; ++fd) close(fd);
  }
  long long killAt = -1;  // once stopping: when the grace ends
  for (;;) {
    int status;
    if (waitpid(command, &status, WNOHANG) == command) {
      // The rest of the group goes with the command: what its shell started outlives a shell that
      // was killed. The run waits for them once it has this process's status.
      kill(0, SIGTERM);
      kill(0, SIGCONT);
      endAs(status);
    }
    if (killAt < 0) {
      if (sigwaitinfo(&awaited, nullptr) != SIGTERM) continue;
      // SIGTERM reaches this process too, blocked: it stays pending and is taken as a wake-up.
      kill(0, SIGTERM);
      // A stopped group would never see it.
      kill(0, SIGCONT);
      killAt = monotonicMs() + kStopGraceMs;
      continue;
    }
    const long long left = killAt - monotonicMs();
    if (left <= 0) {
      // The group, this process included.
      kill(0, SIGKILL);
      _exit(137);
    }
    const struct timespec wait = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    (void)sigtimedwait(&awaited, nullptr, &wait);
  }
}

}  // namespace

int forkCommand() {
  commandMutex.lock();
  if (stopped.load()) {
    commandMutex.unlock();
    errno = ECANCELED;
    return -1;
  }
  const pid_t run = getpid();
  static const ArgumentArea args = argumentArea();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child: its own group, so that signals meant for the run's group (Ctrl-C) reach it
    // through the run, which waits for it. The copy of the mutex is never touched again.
    setpgid(0, 0);
    superviseCommand(run, args);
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
  {
    std::lock_guard<std::mutex> lock(commandMutex);
    if (commandGroup != pid) return;
  }
  // Its leader is gone, killed or done: whatever is left of the group (an aligner whose shell
  // was killed) is stopped now, as the run would stop it, before the run goes on or ends.
  if (groupLeft(pid)) stopGroup(pid);
  // Forgotten only now: a run stopped meanwhile stops the group too, whose number no other group
  // can take while any process of it is left.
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
  if (group > 0) stopGroup(group);
}

}  // namespace runsignals
