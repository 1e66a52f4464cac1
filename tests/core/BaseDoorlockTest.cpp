#include "driver/BaseDoorlockUnit.h"

#include <gtest/gtest.h>

namespace {

TEST(BaseDoorlockTest, EveryOperationFailsAndLeavesTheCardNumber) {
    TBaseDoorlock driver;
    EXPECT_FALSE(driver.OpenPort());
    EXPECT_FALSE(driver.ClosePort());
    std::int64_t cardNo = 42;
    EXPECT_FALSE(driver.WriteCard("R", "00", "01", "01", "G", 1, 1, 2, 2, false, cardNo));
    EXPECT_EQ(cardNo, 42);
    EXPECT_FALSE(driver.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 42);
    EXPECT_FALSE(driver.EraseCard());
    driver.Beep();
    driver.ShowOptionDialog();
}

// A driver that overrides only WriteCard still fails the other operations.
class WriteOnlyDoorlock : public TBaseDoorlock {
public:
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   std::int64_t& CardNo) override {
        CardNo = 7;
        return true;
    }
};

TEST(BaseDoorlockTest, OverridingOneOperationLeavesTheOthersFailing) {
    WriteOnlyDoorlock driver;
    TBaseDoorlock& base = driver;
    std::int64_t cardNo = 0;
    EXPECT_TRUE(base.WriteCard("", "", "", "", "", 0, 0, 0, 0, false, cardNo));
    EXPECT_EQ(cardNo, 7);
    std::int64_t read = 3;
    EXPECT_FALSE(base.ReadCard(read));
    EXPECT_EQ(read, 3);
    EXPECT_FALSE(base.EraseCard());
}

} // namespace
