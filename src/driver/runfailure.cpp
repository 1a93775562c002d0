/*
 * Keeps one failure for the whole process, shared by its threads. The mutex makes test, store and
 * print one step in record, while failed polls the atomic flag without locking and endRun reads
 * the status back.
 */
#include "driver/runfailure.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "algo/algo.h"
#include "base/runoutputs.h"
#include "base/threadstart.h"

namespace runfailure {

namespace {

std::mutex recordMutex;
std::atomic<bool> recorded{false};
int recordedStatus = 0;  // under recordMutex

}  // namespace

int statusOf(const std::exception& e) {
  if (dynamic_cast<const InputError*>(&e) || dynamic_cast<const ThreadStartError*>(&e)) return 1;
  return 255;
}

bool record(const std::exception& e, int status) {
  std::lock_guard<std::mutex> lock(recordMutex);
  // Tested under the lock, so of two threads failing together one gets past here and the status is
  // written once.
  if (recorded.load()) return false;
  recordedStatus = status;
  recorded.store(true);
  if (const auto* start = dynamic_cast<const ThreadStartError*>(&e)) {
    fprintf(stderr, "%s\n", threadstart::message(*start).c_str());
  } else {
    fprintf(stderr, "%s\n", e.what());
  }
  fflush(stderr);
  return true;
}

bool record(const std::exception& e) { return record(e, statusOf(e)); }

bool failed() { return recorded.load(); }

void endRun() {
  // Copied out so that the lock is released before abandonRun; still 0 if nothing was recorded.
  int status;
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    status = recordedStatus;
  }
  fflush(stderr);
  runoutputs::abandonRun(status);
}

}  // namespace runfailure
