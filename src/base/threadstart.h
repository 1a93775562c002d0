// Threads that a run cannot start. The pool's threads, the merger and every thread that library
// code starts on its own (the CRAM checksum threads, a writer's output thread) turn a failure to
// start into ThreadStartError; the driver reports it as
//   Cannot start the threads of the run (-t N): <cause>
// and ends the run with status 1, taking back what it wrote (runoutputs::abandonRun). Library
// code never ends the process itself.
//
// Every thread started here, and main's through giveSignalStack, has a signal stack of its own
// (sigaltstack), on which the crash handlers run: a thread whose stack overflowed has no room left
// on it to run them, and its crash would leave the run's unfinished files behind. The stack is
// mapped by the starting thread, so that memory refused for it is a thread that cannot start, and
// unmapped as the thread ends.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

class ThreadStartError : public std::system_error {
 public:
  // `error` is the errno value that pthread_create returned (EAGAIN at the process limit).
  explicit ThreadStartError(int error);
  // The failure that std::thread reported.
  explicit ThreadStartError(const std::system_error& e);
};

namespace threadstart {

// The run's thread count (-t), named in the report; 0 until the driver sets it.
void setRunThreadCount(int32_t count);
int32_t runThreadCount();

// "Cannot start the threads of the run (-t N): <cause>".
std::string message(const std::system_error& e, int32_t threadCount = runThreadCount());

// Prints message() and ends the run with status 1 (runoutputs::abandonRun).
[[noreturn]] void endRun(const std::system_error& e, int32_t threadCount = runThreadCount());

// pthread_create with default attributes; ThreadStartError when the thread cannot start.
void create(pthread_t* thread, void* (*body)(void*), void* arg);
// A std::thread running `body`; ThreadStartError when the thread cannot start.
std::thread start(std::function<void()> body);

// Gives the calling thread (main's) a signal stack for the rest of the process. Throws
// ThreadStartError when the memory for it is refused.
void giveSignalStack();

}  // namespace threadstart
