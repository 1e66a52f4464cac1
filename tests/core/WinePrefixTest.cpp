// The bridge's wine prefix as the server reads it: whose it is, whether wine
// has filled it, where COMn leads (the link) and what the registry says.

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

TEST(WinePrefixTest, TheRegistrysPortValueIsReadFromSystemReg) {
    TempDir temp;
    const std::string reg = "WINE REGISTRY Version 2\n"
                            ";; All keys relative to \\\\Machine\n\n"
                            "[Software\\\\Wine\\\\Drives] 1702000000\n"
                            "\"COM1\"=\"/dev/wrong\"\n\n"
                            "[Software\\\\Wine\\\\Ports] 1702000001\n"
                            "#time=1da000000000000\n"
                            "\"com1\"=\"/dev/ttyUSB0\"\n"
                            "\"COM2\"=\"/dev/serial/by-id/usb-\\\"odd\\\"\"\n\n"
                            "[Software\\\\Wine\\\\Ports\\\\Other] 1702000002\n"
                            "\"COM3\"=\"/dev/ttyUSB9\"\n";
    WriteFileBytes(temp.file("system.reg"), reg);
    const struct {
        int port;
        std::string device;
    } cases[] = {
        {1, "/dev/ttyUSB0"}, // names in any letter case
        {2, "/dev/serial/by-id/usb-\"odd\""},
        {3, ""}, // another key's value
        {4, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegistryDevice(temp.dir(), c.port), c.device) << c.port;
    }
    EXPECT_EQ(RegistryDevice(temp.file("none"), 1), "");
}

TEST(WinePrefixTest, ThePortLeadsWhereItsLinkInDosdevicesPoints) {
    TempDir temp;
    std::filesystem::create_directory(temp.file("dosdevices"));
    std::filesystem::create_symlink("/dev/ttyS0", temp.file("dosdevices/com1"));
    EXPECT_EQ(MappedDevice(temp.dir(), 1), "/dev/ttyS0");
    EXPECT_EQ(MappedDevice(temp.dir(), 2), "");
}

} // namespace
