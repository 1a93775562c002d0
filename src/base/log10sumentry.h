// Entry k of the log10 sum tables, log10(1 + 10^(-k / 10000)), in one place for the program
// that writes the tables into the build and for the tests that check them against this
// process's own library.
#pragma once

#include <cmath>

namespace log10_detail {

// Formed from the integer -k scaled once, not by repeated addition, so that entry 80000 sits
// exactly at the cut-off without accumulated drift.
inline double sumEntry(int k) { return std::log10(1.0 + std::pow(10.0, static_cast<double>(-k) * 0.0001)); }

}  // namespace log10_detail
