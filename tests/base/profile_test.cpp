/*
 * Checks the profiling counters from lookup by name, through the scopes that add to them, to the
 * printed report. Counters outlive the test that made them and show up in later reports. The tests
 * therefore use names of their own, compare call counts with a value read beforehand, and search
 * the report for their lines instead of expecting an exact listing.
 */
#include "base/profile.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> reportLines() {
  std::ostringstream out;
  printProfileReport(out);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Index of the counter line of `name`, or -1.
int findLine(const std::vector<std::string>& lines, const std::string& name) {
  // The ": " is part of the match, so looking for "fetch" does not stop at the line of
  // "fetch_ref".
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].compare(0, name.size() + 2, name + ": ") == 0) return static_cast<int>(i);
  return -1;
}

// Two functions give two separate call sites that name the same counter.
void timedA() { PROFILE_SCOPE("test_profile_shared"); }
void timedB() { PROFILE_SCOPE("test_profile_shared"); }

// The times are microseconds in the order user, sys, real, followed by the calls. Digits below a
// millisecond are cut off, not rounded: 2999999 prints as 2.999, where rounding would give 3.000.
TEST(Profile, CounterLinesFormatSecondsAndTruncatedMilliseconds) {
  struct Case {
    const char* name;
    ProfileCounter value;
    const char* line;
  } cases[] = {
      {"test_fmt_zero", {0, 0, 0, 0}, "test_fmt_zero: 0 calls 0.000 user 0.000 sys 0.000 real"},
      {"test_fmt_999us", {999, 999, 999, 1}, "test_fmt_999us: 1 calls 0.000 user 0.000 sys 0.000 real"},
      {"test_fmt_1s", {1000000, 1000000, 1000000, 2}, "test_fmt_1s: 2 calls 1.000 user 1.000 sys 1.000 real"},
      {"test_fmt_mixed", {1004211, 12345678, 2999999, 7},
       "test_fmt_mixed: 7 calls 1.004 user 12.345 sys 2.999 real"},
      {"test_fmt_large", {18000000000000ull, 42000, 60000001, 123456789012ull},
       "test_fmt_large: 123456789012 calls 18000000.000 user 0.042 sys 60.000 real"},
  };
  for (const Case& c : cases) *getProfileCounter(c.name) = c.value;
  const std::vector<std::string> lines = reportLines();
  for (const Case& c : cases) {
    const int i = findLine(lines, c.name);
    // Stops the test here, since -1 must not be used as an index below.
    ASSERT_GE(i, 0) << c.name;
    EXPECT_EQ(lines[i], c.line);
  }
}

TEST(Profile, ReportListsCountersInByteOrderThenOverallLine) {
  const char* names[] = {"fetch_ref", "advance", "fetch", "CramRef::get", "Zeta", "_under"};
  // The lookup alone registers a counter, so a name that was never timed is listed too.
  for (const char* n : names) getProfileCounter(n);
  const std::vector<std::string> lines = reportLines();
  ASSERT_FALSE(lines.empty());

  // Every line but the last is a counter line, and the names ascend byte-wise.
  const std::regex counter(R"((.*): \d+ calls \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real)");
  // The empty string sorts before every other name, so the first line passes. The strict
  // comparison also rejects a name listed twice.
  std::string previous;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, counter)) << lines[i];
    EXPECT_LT(previous, m[1].str());
    previous = m[1].str();
  }
  // In byte order capitals come before the underscore and the underscore before small letters,
  // which an order that ignores case would not give.
  EXPECT_LT(findLine(lines, "CramRef::get"), findLine(lines, "Zeta"));
  EXPECT_LT(findLine(lines, "Zeta"), findLine(lines, "_under"));
  EXPECT_LT(findLine(lines, "_under"), findLine(lines, "advance"));
  EXPECT_LT(findLine(lines, "fetch"), findLine(lines, "fetch_ref"));
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex(R"(overall: \d+ mem \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real)")))
      << lines.back();
}

TEST(Profile, OverallLineStandsAloneAndReportsMemoryInBytes) {
  std::ostringstream out;
  printProfileOverall(out);
  const std::string text = out.str();
  std::smatch m;
  // The pattern has to match the whole text, newline included, so a counter line before or after
  // it would fail.
  ASSERT_TRUE(std::regex_match(
      text, m, std::regex(R"(overall: (\d+) mem \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real\n)")))
      << text;
  // A running test binary has at least a megabyte resident; kilobytes would be a thousandfold less.
  EXPECT_GT(std::stoull(m[1].str()), 1000000ull);
  EXPECT_NE(profileStartRecord.real, 0u);
}

TEST(Profile, CallSitesNamingOneCounterShareIt) {
  ProfileCounter* c = getProfileCounter("test_profile_shared");
  EXPECT_EQ(c, getProfileCounter("test_profile_shared"));
  const uint64_t before = c->calls;
  timedA();
  timedB();
  timedA();
  EXPECT_EQ(c->calls, before + 3);
  const std::vector<std::string> lines = reportLines();
  int seen = 0;
  // rfind with position 0 tests for a prefix only, and each match adds one.
  for (const std::string& l : lines) seen += l.rfind("test_profile_shared: ", 0) == 0;
  EXPECT_EQ(seen, 1);
}

TEST(Profile, NullOrStoppedScopeChangesNothing) {
  {
    // Both the explicit stop and the destructor have to cope with a null counter.
    ProfileScope none(nullptr);
    none.stop();
  }
  ProfileCounter* c = getProfileCounter("test_profile_stop");
  const uint64_t callsBefore = c->calls;
  ProfileScope scope(c);
  // Burn a little CPU so that a second, wrongly counted stop would show in the times too.
  volatile uint64_t sink = 0;
  for (int i = 0; i < 2000000; ++i) sink = sink + i;
  scope.stop();
  // A copy, not the pointer, so that the state after the first stop can be compared with the
  // counter after the second.
  const ProfileCounter once = *c;
  EXPECT_EQ(once.calls, callsBefore + 1);
  for (int i = 0; i < 2000000; ++i) sink = sink + i;
  scope.stop();
  EXPECT_EQ(c->calls, once.calls);
  EXPECT_EQ(c->user, once.user);
  EXPECT_EQ(c->sys, once.sys);
  EXPECT_EQ(c->real, once.real);
}

// Unwinding destroys the scope before the exception is caught, so the call is already counted at
// the check below.
TEST(Profile, ScopeLeftByExceptionIsCounted) {
  ProfileCounter* c = getProfileCounter("test_profile_throw");
  const uint64_t before = c->calls;
  EXPECT_THROW(
      {
        ProfileScope scope(c);
        throw 1;
      },
      int);
  EXPECT_EQ(c->calls, before + 1);
}

TEST(Profile, ConcurrentScopesLoseNoUpdates) {
  constexpr int kThreads = 8, kScopes = 5000;
  ProfileCounter* c = getProfileCounter("test_profile_concurrent");
  const uint64_t before = c->calls;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      // Every hundredth pass also looks up another name, 50 times per thread, so that lookups run
      // while other threads update their counter.
      for (int i = 0; i < kScopes; ++i) {
        PROFILE_SCOPE("test_profile_concurrent");
        if (i % 100 == 0) getProfileCounter("test_profile_concurrent_lookup");
      }
    });
  // The count is read only after all threads have ended; 8 threads of 5000 scopes must add exactly
  // 40000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->calls - before, static_cast<uint64_t>(kThreads * kScopes));
}

}  // namespace
