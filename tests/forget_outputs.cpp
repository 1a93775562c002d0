// Linked into every test binary. A test that builds an algorithm registers its outputs with the
// run and may never run or commit it; when its suite ends (a suite may share one algorithm among
// its tests) its outputs are forgotten, as a failed run's clean-up forgets them, so that a later
// suite's commit in the same process never looks for the unfinished files of a directory the
// first has removed.
#include <gtest/gtest.h>

#include "base/runoutputs.h"

namespace {

class ForgetOutputs : public ::testing::EmptyTestEventListener {
  void OnTestSuiteEnd(const ::testing::TestSuite&) override {
    runoutputs::removeAll();
    runoutputs::commit();
  }
};

const bool kInstalled = (::testing::UnitTest::GetInstance()->listeners().Append(new ForgetOutputs), true);

}  // namespace
