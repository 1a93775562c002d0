// The first error of a run whose work is spread over threads. A walker, the merger or a phase
// that fails records its error here and stops the others (the scheduler and the pool); the main
// thread ends the run with that error once every thread has stopped, so that nothing a pool job
// still uses is freed under it and no thread is cut off by the exit half-way through what it
// prints.
#pragma once

#include <exception>

namespace runfailure {

// The exit status of an error met while the run works: 1 for an input error and for threads
// that cannot start, 255 for any other.
int statusOf(const std::exception& e);

// Records `e` as the run's failure with `status` and prints its message on one line, unless a
// failure was recorded before (later errors, mostly the same bad input met by another thread or
// the consequence of the first, are not told). Returns whether it was the first.
bool record(const std::exception& e, int status);
bool record(const std::exception& e);  // with statusOf(e)

bool failed();

// Ends the process with the recorded failure's status, taking back what the run wrote. Call
// only once every thread that could touch the run's data has stopped.
[[noreturn]] void endRun();

}  // namespace runfailure
