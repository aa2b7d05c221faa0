/*
 * Covers the error value, the guard that turns anything thrown into a recorded failure, and the
 * clamping number cast. The guard tests share a fixture that swaps in a failure handler collecting
 * into a vector, so a test runs guarded code first and then reads the records in order.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "numconv.h"

using utils::CaughtFailure;
using utils::Error;
using utils::Guarded;
using utils::Panic;

namespace {

// Kept out of line so that it has a frame of its own, whose name the trace test looks for.
[[gnu::noinline]] void ThrowingFunctionForTrace() { throw Panic("boom 42"); }

TEST(Error, EmptyMeansNone) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "");
  Error e = utils::Errorf("bad %s %d", "x", 3);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Text(), "bad x 3");
  Error copy = e;
  EXPECT_TRUE(copy == e);
  EXPECT_FALSE(Error("bad x 3") == e);  // identity, not text
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this, so TearDown must put the old one back before the fixture is
    // destroyed.
    old_ = utils::SetFailureHandler([this](const CaughtFailure& f) { caught_.push_back(f); });
  }
  void TearDown() override { utils::SetFailureHandler(old_); }
  utils::FailureHandler old_;
  std::vector<CaughtFailure> caught_;
};

TEST_F(GuardTest, PanicYieldsTextAndTraceNamingThrower) {
  EXPECT_FALSE(Guarded([] { ThrowingFunctionForTrace(); }, "ctx"));
  ASSERT_EQ(caught_.size(), 1u);
  EXPECT_EQ(caught_[0].text, "boom 42");
  EXPECT_EQ(caught_[0].debugText, "ctx");
  EXPECT_NE(caught_[0].trace.find("ThrowingFunctionForTrace"), std::string::npos)
      << caught_[0].trace;
}

TEST_F(GuardTest, CatchesEveryKind) {
  EXPECT_TRUE(Guarded([] {}));
  EXPECT_FALSE(Guarded([] { throw std::runtime_error("std one"); }));
  EXPECT_FALSE(Guarded([] { throw 7; }));
  // Three guarded calls but two records: the one that throws nothing returns true and leaves none.
  ASSERT_EQ(caught_.size(), 2u);
  EXPECT_EQ(caught_[0].text, "std one");
  EXPECT_EQ(caught_[1].text, "unknown failure");
}

TEST(SaturatingCast, Table) {
  using utils::SaturatingCast;
  EXPECT_EQ((SaturatingCast<int64_t>(std::nan(""))), 0);
  EXPECT_EQ((SaturatingCast<int64_t>(1e300)), INT64_MAX);
  EXPECT_EQ((SaturatingCast<int64_t>(-1e300)), INT64_MIN);
  // As a double this literal rounds up to 2^63, one past INT64_MAX, so it must be clamped and not
  // cast.
  EXPECT_EQ((SaturatingCast<int64_t>(9223372036854775807.0)), INT64_MAX);
  EXPECT_EQ((SaturatingCast<int32_t>(-2.9)), -2);
  EXPECT_EQ((SaturatingCast<uint8_t>(300.0)), 255);
  EXPECT_EQ((SaturatingCast<uint64_t>(-5.0)), 0u);
  EXPECT_EQ((SaturatingCast<int32_t>(2147483647.5)), INT32_MAX);
}

}  // namespace
