#include "base/threadstart.h"

#include <atomic>
#include <cstdio>

#include "base/runoutputs.h"

ThreadStartError::ThreadStartError(int error) : std::system_error(error, std::generic_category()) {}

ThreadStartError::ThreadStartError(const std::system_error& e) : std::system_error(e) {}

namespace threadstart {

namespace {
std::atomic<int32_t> threadCount{0};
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
  const int rc = pthread_create(thread, nullptr, body, arg);
  if (rc != 0) throw ThreadStartError(rc);
}

}  // namespace threadstart
