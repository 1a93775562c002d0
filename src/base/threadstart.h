// Threads that a run cannot start. The pool's threads, the merger and every thread that library
// code starts on its own (the CRAM checksum threads, a writer's output thread) turn a failure to
// start into ThreadStartError; the driver reports it as
//   Cannot start the threads of the run (-t N): <cause>
// and ends the run with status 1, taking back what it wrote (runoutputs::abandonRun). Library
// code never ends the process itself.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <system_error>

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

}  // namespace threadstart
