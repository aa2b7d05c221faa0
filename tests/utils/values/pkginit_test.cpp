/*
 * Checks that MD5 returns lower-case hex text, for empty input too.
 */
#include "pkginit.h"

#include <gtest/gtest.h>

using namespace utils;

namespace {

TEST(PkgInit, Digest) {
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
