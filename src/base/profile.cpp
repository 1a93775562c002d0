#include "base/profile.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

ProfileCounter profileStartRecord = {0, 0, 0, 0};

namespace {

uint64_t toMicros(const timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t wallMicros() {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return toMicros(tv);
}

// The map is built on first use so that a counter requested from another module's static
// initialiser still finds it. std::less<std::string> compares as unsigned bytes, which gives
// the report its byte-wise name order ("CramRef::get" before "advance").
std::map<std::string, ProfileCounter>& profileMap() {
  static std::map<std::string, ProfileCounter> map;
  return map;
}

std::mutex profileMutex;  // constant-initialised, so usable from any static initialiser

const bool startRecorded = [] {
  profileStartRecord.real = wallMicros();
  return true;
}();

uint64_t load(const uint64_t& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }

// Writes "<whole seconds>.<milliseconds>" arguments: milliseconds truncated, always 3 digits.
unsigned long long secs(uint64_t us) { return us / 1000000u; }
unsigned long long millis(uint64_t us) { return (us % 1000000u) / 1000u; }

void writeCounterLine(std::ostream& out, const std::string& name, const ProfileCounter& c) {
  char buf[1024];
  const uint64_t user = load(c.user), sys = load(c.sys), real = load(c.real);
  std::snprintf(buf, sizeof buf, "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
                name.c_str(), static_cast<unsigned long long>(load(c.calls)), secs(user), millis(user),
                secs(sys), millis(sys), secs(real), millis(real));
  out.write(buf, static_cast<std::streamsize>(std::strlen(buf)));
}

}  // namespace

ProfileCounter* getProfileCounter(const char* name) {
  std::lock_guard<std::mutex> lock(profileMutex);
  // try_emplace leaves an existing counter untouched and zero-fills a new one.
  return &profileMap().try_emplace(name, ProfileCounter{0, 0, 0, 0}).first->second;
}

void sampleTimes(TimeSample* out) {
  rusage ru;
  if (getrusage(RUSAGE_THREAD, &ru) == 0) {
    out->user = toMicros(ru.ru_utime);
    out->sys = toMicros(ru.ru_stime);
  } else {
    out->user = 0;
    out->sys = 0;
  }
  out->real = wallMicros();
}

ProfileScope::ProfileScope(ProfileCounter* counter)
    : counter_(counter), start_{0, 0, 0}, running_(0), end_{0, 0, 0} {
  if (counter_) {
    sampleTimes(&start_);
    running_ = 1;
  }
}

void ProfileScope::stop() {
  if (!running_ || !counter_) return;
  sampleTimes(&end_);
  // A failed clock read yields 0, which must not wrap into a huge duration.
  auto delta = [](uint64_t end, uint64_t start) { return end > start ? end - start : 0; };
  __atomic_fetch_add(&counter_->user, delta(end_.user, start_.user), __ATOMIC_RELAXED);
  __atomic_fetch_add(&counter_->sys, delta(end_.sys, start_.sys), __ATOMIC_RELAXED);
  __atomic_fetch_add(&counter_->real, delta(end_.real, start_.real), __ATOMIC_RELAXED);
  __atomic_fetch_add(&counter_->calls, 1, __ATOMIC_RELAXED);
  running_ = 0;
}

void printProfileReport(std::ostream& out) {
  std::lock_guard<std::mutex> lock(profileMutex);
  for (const auto& entry : profileMap()) writeCounterLine(out, entry.first, entry.second);
  printProfileOverall(out);
}

void printProfileOverall(std::ostream& out) {
  unsigned long long mem = 0;
  uint64_t user = 0, sys = 0, real = 0;
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    mem = static_cast<unsigned long long>(ru.ru_maxrss) * 1024u;  // ru_maxrss is in kilobytes
    user = toMicros(ru.ru_utime) - profileStartRecord.user;
    sys = toMicros(ru.ru_stime) - profileStartRecord.sys;
  }
  const uint64_t now = wallMicros();
  if (now != 0) real = now - profileStartRecord.real;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
                mem, secs(user), millis(user), secs(sys), millis(sys), secs(real), millis(real));
  out.write(buf, static_cast<std::streamsize>(std::strlen(buf)));
}
