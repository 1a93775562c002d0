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

}  // namespace runsignals
