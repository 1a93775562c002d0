// Named profiling counters: per-thread CPU and wall time accumulated by scopes, reported at exit.
#pragma once

#include <cstdint>
#include <ostream>

// Four times in microseconds-and-calls, updated only with atomic additions.
struct ProfileCounter {
  uint64_t user;   // user CPU time, microseconds
  uint64_t sys;    // system CPU time, microseconds
  uint64_t real;   // wall-clock time, microseconds
  uint64_t calls;  // completed scopes
};

struct TimeSample {
  uint64_t user;
  uint64_t sys;
  uint64_t real;
};

// Wall clock at start-up; the "overall:" line reports time since then.
extern ProfileCounter profileStartRecord;

// Returns the process-wide counter of this name, creating it on first use. Never null; the
// address stays valid for the life of the process.
ProfileCounter* getProfileCounter(const char* name);

// Fills the calling thread's user and system CPU time and the wall clock (zeros on failure).
void sampleTimes(TimeSample* out);

// Measures one execution of a block on the calling thread and adds it to a counter.
class ProfileScope {
 public:
  explicit ProfileScope(ProfileCounter* counter);
  ~ProfileScope() { stop(); }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;
  void stop();

 private:
  ProfileCounter* counter_;
  TimeSample start_;
  uint64_t running_;
  TimeSample end_;
};

// One line per counter in name order, then the overall line.
void printProfileReport(std::ostream& out);
void printProfileOverall(std::ostream& out);

// Resolves a counter once per call site and times the rest of the enclosing block. The pointer
// is a function-local static so that threads entering the block together for the first time
// fill it without a data race; afterwards the check is one load and takes no lock.
#define KORV_PROFILE_CONCAT2(a, b) a##b
#define KORV_PROFILE_CONCAT(a, b) KORV_PROFILE_CONCAT2(a, b)
#define PROFILE_SCOPE(name)                                                                   \
  static ProfileCounter* const KORV_PROFILE_CONCAT(profileCounter_, __LINE__) =               \
      getProfileCounter(name);                                                                \
  ProfileScope KORV_PROFILE_CONCAT(profileScope_, __LINE__)(KORV_PROFILE_CONCAT(profileCounter_, __LINE__))
