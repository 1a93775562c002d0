// An interrupted run ends as a failed run does: SIGINT, SIGTERM, SIGHUP, SIGPIPE and every other
// catchable signal whose default ends the process (SIGQUIT, SIGUSR1, SIGXFSZ, SIGSTKFLT, the
// real-time signals SIGRTMIN..SIGRTMAX, ...) take back what the run has written
// (runoutputs::abandonRun) and end the process with 128 + the signal's number, the status a shell
// gives a process that the signal killed. A signal that arrives once the outputs are being moved
// into place waits for that to end, and the run ends as it does.
//
// The clean-up locks, allocates and walks directories, none of which a signal handler may do.
// The handler only records the signal and wakes a watcher thread, which does the rest.
#pragma once

namespace runsignals {

// Starts the watcher, then catches the signals; a signal that the process was started
// with ignored (nohup, a background job of a script) stays ignored. Once per process: later
// calls do nothing. Throws std::system_error when the watcher cannot be started, and the
// signals keep the action they had.
void install();

// The first of those signals to arrive, 0 while none has. Safe to call from any thread, also
// while the watcher is ending the process.
int received();

// A command the run starts and waits for (the re-alignment command) runs in a process group of
// its own, which the run stops with itself: a run that fails or is interrupted signals the group
// and waits for it (stopCommands) before it takes back its files, so that no command outlives the
// run, writing into them or holding the run's files open.
//
// The group dies with the run also where the run has no say, a crash or SIGKILL: its leader is a
// small process of the run's (named "driver-command-leader" in ps, "command-leader" in top) that
// the kernel tells when the run is gone, and that then stops the group as stopCommands does.
// Nor does any of the group outlive its leader: whether the command ended, or the leader or the
// command's shell was killed, what is left of the group is stopped before the run goes on.
//
// Forks the command's process: 0 in the command's process, which may then only make
// async-signal-safe calls before it execs; in the run, the pid of the group's leader, whose status
// is the command's; -1 with errno when fork fails, or with ECANCELED once the run is being
// stopped. A command that cannot be started behind its leader ends with status 126.
int forkCommand();
// The caller has reaped command `pid`: stops what is left of its group (SIGTERM, SIGKILL after
// a grace), and from then on the run no longer stops it.
void commandEnded(int pid);
// Whether the run is ending and has stopped its commands: a caller whose command was stopped
// leaves the run's end to whoever stops it (runoutputs::abandonRun) instead of reporting the
// command's death.
bool commandsStopped();
// Sends SIGTERM to the running command's process group and waits for the group, a few seconds at
// most before SIGKILL; from then on forkCommand refuses. For the end of a run: called with the
// run's files about to be removed.
void stopCommands();

}  // namespace runsignals
