// The base driver: a lock system without an encoder. The port and every
// card operation answer false and leave the caller's card number as it was;
// the beep and the settings dialog do nothing: no call reaches the encoder
// library, nothing is logged, nothing is said on standard error.

#include "driver/BaseDoorlockUnit.h"
#include "platform/LogFileUnit.h"
#include "support/FakeBtlock73L.h"
#include "support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace {

TEST(BaseDoorlockTest, AnswersFalseKeepsTheCardNumberAndDoesNothingElse) {
    fake_btlock73l::Reset();
    TempDir dir;
    gLogFile = std::make_unique<TLogFile>(dir.file("20261215.LOG"));
    testing::internal::CaptureStderr();

    TBaseDoorlock driver;
    driver.ShowOptionDialog();
    driver.Beep();
    EXPECT_FALSE(driver.OpenPort());
    EXPECT_FALSE(driver.ClosePort());
    EXPECT_FALSE(driver.EraseCard());
    for (const std::int64_t callers :
         {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
          std::int64_t{42}, std::numeric_limits<std::int64_t>::max()}) {
        std::int64_t cardNo = callers;
        EXPECT_FALSE(driver.WriteCard("R1", "00", "01", "0101", "Test", 39000.5, 39000.5, 39001.5,
                                      39001.5, false, cardNo));
        EXPECT_EQ(cardNo, callers);
        EXPECT_FALSE(driver.ReadCard(cardNo));
        EXPECT_EQ(cardNo, callers);
    }

    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fake_btlock73l::Calls().empty());
    EXPECT_FALSE(std::filesystem::exists(gLogFile->LogFileName()));
    gLogFile.reset();
}

} // namespace
