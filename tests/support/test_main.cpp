// Shared main of every test program: a fixed zone (UTC+8, "CST") so that
// time texts are the same on every machine, without zone data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  setenv("TZ", "CST-8", 1);
  tzset();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
