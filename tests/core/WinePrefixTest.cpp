// The bridge's wine prefix as the server reads it: whose it is, whether wine
// has filled it, and where COMn leads (the link).

#include "driver/WinePrefixUnit.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(WinePrefixTest, APrefixIsMissingEmptyReadyOrNoFolder) {
    TempDir temp;
    EXPECT_EQ(LookAtPrefix(temp.file("none")).State, TPrefixState::kMissing);
    std::filesystem::create_directory(temp.file("empty"));
    EXPECT_EQ(LookAtPrefix(temp.file("empty")).State, TPrefixState::kEmpty);
    std::filesystem::create_directory(temp.file("ready"));
    WriteFileBytes(temp.file("ready/system.reg"), "WINE REGISTRY Version 2\n");
    EXPECT_EQ(LookAtPrefix(temp.file("ready")).State, TPrefixState::kReady);
    // Made, its registry not yet written by a wine server still running.
    std::filesystem::create_directories(temp.file("booted/drive_c/windows"));
    EXPECT_EQ(LookAtPrefix(temp.file("booted")).State, TPrefixState::kReady);
    WriteFileBytes(temp.file("file"), "");
    EXPECT_EQ(LookAtPrefix(temp.file("file")).State, TPrefixState::kNotFolder);
    // A link in the prefix's place is not followed.
    std::filesystem::create_directory_symlink(temp.file("ready"), temp.file("link"));
    EXPECT_EQ(LookAtPrefix(temp.file("link")).State, TPrefixState::kNotFolder);
}

TEST(WinePrefixTest, AnotherAccountsPrefixIsNamedWithItsOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another account";
    }
    TempDir temp;
    std::filesystem::create_directory(temp.file("theirs"));
    ASSERT_EQ(chown(temp.file("theirs").c_str(), 65534, 65534), 0);
    const TPrefixInfo info = LookAtPrefix(temp.file("theirs"));
    EXPECT_EQ(info.State, TPrefixState::kOtherOwner);
    EXPECT_FALSE(info.Owner.empty());
}

TEST(WinePrefixTest, ThePortLeadsWhereItsLinkInDosdevicesPoints) {
    TempDir temp;
    std::filesystem::create_directory(temp.file("dosdevices"));
    std::filesystem::create_symlink("/dev/ttyS0", temp.file("dosdevices/com1"));
    EXPECT_EQ(MappedDevice(temp.dir(), 1), "/dev/ttyS0");
    EXPECT_EQ(MappedDevice(temp.dir(), 2), "");
}

} // namespace
