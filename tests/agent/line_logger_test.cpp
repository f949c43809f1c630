#include "agent/line_logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace agent {
namespace {

class LineLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LineLoggerTest, DateTimeSpaceMessageLineFeed) {
  // 2024-03-05 07:08:09 UTC.
  EXPECT_EQ(FormatLine(1709622489, "Exiting..."), "2024/03/05 07:08:09 Exiting...\n");
}

TEST_F(LineLoggerTest, NoSecondLineFeedAndEmptyMessage) {
  EXPECT_EQ(FormatLine(0, "copy err x\n"), "1970/01/01 00:00:00 copy err x\n");
  EXPECT_EQ(FormatLine(0, ""), "1970/01/01 00:00:00 \n");
}

TEST_F(LineLoggerTest, FourDigitYearFarAhead) {
  EXPECT_EQ(FormatLine(253402300799, "m"), "9999/12/31 23:59:59 m\n");
}

TEST_F(LineLoggerTest, FatalExitsOneAfterOneLine) {
  EXPECT_EXIT(Fatal("Missing QUARLEN_ENV environment variable"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Missing QUARLEN_ENV "
              "environment variable\n$");
}

}  // namespace
}  // namespace agent
