// The choice of the encoder library at start-up ([Encoder] in Option.ini) and
// what the driver does with each: the linked library (here the recording
// fake), the bridge library (here with a Linux stand-in for wine and the
// bridge), or none, when the setting or the bridge library is wrong.

#include "driver/Btlock73Bridge.h"
#include "driver/Dediru73DArudiverUnit.h"
#include "driver/EncoderLibraryUnit.h"
#include "driver/OptionUnit.h"
#include "driver/WinePrefixUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/LogFileUnit.h"
#include "platform/Machine32Bit.h"
#include "support/FakeBtlock73L.h"
#include "support/Pty.h"
#include "support/TempDir.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) {
        all += GbkToUtf8(line) + "\n";
    }
    return all;
}

class EncoderLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_btlock73l::Reset();
        gLogFile = std::make_unique<TLogFile>(temp_.file("20260101.LOG"));
        gOption = std::make_unique<TOption>(temp_.file("Option.ini"));
    }
    void TearDown() override {
        StopEncoderLibrary();
        gLogFile.reset();
        gOption.reset();
        fake_btlock73l::Reset();
    }

    void Options(const std::string& encoderLines) {
        WriteFileBytes(temp_.file("Option.ini"), "[Encoder]\r\n" + encoderLines);
    }
    std::string Log() const { return GbkToUtf8(ReadFileBytes(gLogFile->LogFileName())); }

    // The bridge library and a bridge program beside it in the program's
    // folder, the fake bridge standing for wine and the bridge.
    void BridgeInProgramFolder() {
        std::filesystem::copy_file(DOORLOCK_PROGRAM_DIR "/libbtlock73L-bridge.so",
                                   temp_.file("libbtlock73L-bridge.so"));
        std::filesystem::create_directory(temp_.file("win32"));
        WriteFileBytes(temp_.file("win32/btlock73-bridge.exe"), "");
        setenv("FAKE_BRIDGE_LOG", temp_.file("bridge.log").c_str(), 1);
        unsetenv("FAKE_BRIDGE_CONTROL");
    }
    // A prefix wine has made.
    void MadePrefix(const std::string& prefix) {
        std::filesystem::create_directories(prefix + "/dosdevices");
        WriteFileBytes(prefix + "/system.reg", "WINE REGISTRY Version 2\n");
    }

    bool WriteCard(std::int64_t& cardNo) {
        const TDateTime in = EncodeDateTime(2026, 1, 1, 12, 0);
        const TDateTime out = EncodeDateTime(2026, 1, 2, 12, 0);
        return driver_.WriteCard("R1", "A", "3", "0208", "Guest", in, in, out, out, false, cardNo);
    }

    TempDir temp_;
    TDediru73DArudiver driver_;
};

TEST_F(EncoderLibraryTest, SettingsReadWithTheirDefaultsAndPathsFromTheProgramsFolder) {
    struct Case {
        std::string lines;
        std::string library, bridge, dll, wine;
        int timeout;
    };
    const std::string dir = temp_.dir();
    const Case cases[] = {
        {"", "simulator", dir + "win32/btlock73-bridge.exe", dir + "win32/btlock73L.dll", "wine",
         20},
        {"Library=Bridge\r\nBridge=x64/b.exe\r\nWine=/usr/lib/wine/wine64\r\nCallTimeout=5\r\n",
         "Bridge", dir + "x64/b.exe", dir + "x64/btlock73L.dll", "/usr/lib/wine/wine64", 5},
        {"Bridge=/opt/b/b.exe\r\nDll=vendor/btlock73L.dll\r\nWine=\r\nCallTimeout=0\r\n",
         "simulator", "/opt/b/b.exe", dir + "vendor/btlock73L.dll", "wine", 1},
        {"Dll=/srv/v.dll\r\nCallTimeout=100000\r\n", "simulator", dir + "win32/btlock73-bridge.exe",
         "/srv/v.dll", "wine", 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Options(c.lines);
        TEncoderOption option;
        option.Load(dir);
        EXPECT_EQ(option.Library, c.library);
        EXPECT_EQ(option.Bridge, c.bridge);
        EXPECT_EQ(option.Dll, c.dll);
        EXPECT_EQ(option.Wine, c.wine);
        EXPECT_EQ(option.CallTimeout, c.timeout);
    }
}

TEST_F(EncoderLibraryTest, TheWinePrefixAndTheSerialPortAreReadWithTheirDefaults) {
    struct Case {
        std::string lines;
        std::string prefix, device;
        int port;
    };
    const std::string dir = temp_.dir();
    const Case cases[] = {
        // Never the caller's WINEPREFIX or home folder.
        {"", DefaultWinePrefix(), "", 1},
        {"WinePrefix=/srv/wine/\r\nSerialDevice=/dev/"
         "ttyUSB0\r\n[DoorlockOption]\r\nPortName=COM3\r\n",
         "/srv/wine", "/dev/ttyUSB0", 3},
        {"WinePrefix=wine\r\n[DoorlockOption]\r\nPortName=/dev/ttyUSB0\r\n", dir + "wine", "", 0},
    };
    setenv("WINEPREFIX", "/nonexistent/caller", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Options(c.lines);
        TEncoderOption option;
        option.Load(dir);
        EXPECT_EQ(option.WinePrefix, c.prefix);
        EXPECT_EQ(option.SerialDevice, c.device);
        EXPECT_EQ(option.Port, c.port);
    }
    unsetenv("WINEPREFIX");
    EXPECT_EQ(DefaultWinePrefix(), "/var/lib/quorvelzunari-doorlock/.wine");
}

TEST_F(EncoderLibraryTest, TheSimulatorIsTheLinkedLibrary) {
    const std::string lines = Joined(StartEncoderLibrary(temp_.dir()));
    EXPECT_NE(lines.find("编码器库: 模拟器 " + temp_.dir() + "libbtlock73L.so"), std::string::npos)
        << lines;
    std::int64_t cardNo = 0;
    EXPECT_TRUE(WriteCard(cardNo));
    EXPECT_EQ(fake_btlock73l::CallsOf(fake_btlock73l::Function::WriteGuestCard).size(), 1u);
}

// A wrong setting or a missing bridge library must not fall back to the
// simulator: a card "written" there would be answered as issued while no
// encoder wrote it.
TEST_F(EncoderLibraryTest, NoLibraryThatCanServeFailsEveryCardWithoutTouchingAnEncoder) {
    struct Case {
        std::string lines;
        std::string said;
    };
    const Case cases[] = {
        {"Library=brigde\r\n", "[Encoder] Library=brigde 既不是 simulator 也不是 bridge"},
        {"Library=bridge\r\n", "不能载入桥接库 " + temp_.dir() + "libbtlock73L-bridge.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Options(c.lines);
        const std::string lines = Joined(StartEncoderLibrary(temp_.dir()));
        EXPECT_NE(lines.find(c.said), std::string::npos) << lines;
        EXPECT_NE(Log().find(c.said), std::string::npos) << "the log names it too";

        std::int64_t cardNo = 0;
        EXPECT_FALSE(WriteCard(cardNo));
        EXPECT_FALSE(driver_.ReadCard(cardNo));
        EXPECT_FALSE(driver_.EraseCard());
        EXPECT_TRUE(fake_btlock73l::Calls().empty());
        EXPECT_NE(Log().find("发卡失败9001"), std::string::npos);
        EXPECT_NE(Log().find("读卡失败9001"), std::string::npos);
        EXPECT_NE(Log().find("注销失败9001"), std::string::npos);
    }
}

TEST_F(EncoderLibraryTest, TheBridgeLibraryIsStartedAndServesTheDriver) {
    BridgeInProgramFolder();
    // A made prefix of this account; the caller's WINEPREFIX is not the one.
    MadePrefix(temp_.file("prefix"));
    setenv("WINEPREFIX", "/nonexistent/caller", 1);
    Options("Library=bridge\r\nWine=" DOORLOCK_FAKE_BRIDGE "\r\nWinePrefix=prefix\r\n");

    const std::string lines = Joined(StartEncoderLibrary(temp_.dir()));
    EXPECT_NE(lines.find("编码器库: 桥接 " + temp_.dir() + "libbtlock73L-bridge.so"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("编码器桥接程序已就绪"), std::string::npos) << lines;
    // The bridge was given the DLL beside it, as wine names it.
    std::string windowsDir = "Z:" + temp_.dir();
    std::replace(windowsDir.begin(), windowsDir.end(), '/', '\\');
    EXPECT_NE(lines.find(windowsDir + "win32\\btlock73L.dll"), std::string::npos) << lines;
    // In the prefix of the settings (a relative one from the data folder).
    EXPECT_NE(ReadFileBytes(temp_.file("bridge.log")).find("prefix " + temp_.file("prefix") + "\n"),
              std::string::npos)
        << ReadFileBytes(temp_.file("bridge.log"));
    unsetenv("WINEPREFIX");

    std::int64_t cardNo = 0;
    EXPECT_TRUE(WriteCard(cardNo));
    EXPECT_EQ(cardNo, 123456789);
    EXPECT_NE(Log().find("发卡成功,卡号为: CardNo = 123456789"), std::string::npos) << Log();
    EXPECT_TRUE(fake_btlock73l::Calls().empty()) << "nothing reached the linked library";
}

// Two desks started at once, one prefix, one COM port, each desk naming its
// own device: one maps the port and drives its encoder; the other finds the
// port mapped to a device that is held, and is refused. Round after round.
TEST_F(EncoderLibraryTest, OfTwoDesksMappingOnePortOfOnePrefixAtOnceOnlyOneMapsIt) {
    BridgeInProgramFolder();
    PtyPair devices[2];
    ASSERT_TRUE(devices[0].Open() && devices[1].Open());
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string prefix = temp_.file("prefix" + std::to_string(round));
        MadePrefix(prefix);
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        struct Desk {
            pid_t pid = -1;
            int result = -1, end = -1;
        } desks[2];
        for (int d = 0; d < 2; ++d) {
            const std::string dir = temp_.file("desk" + std::to_string(d)) + "/";
            std::filesystem::create_directories(dir);
            WriteFileBytes(dir + "Option.ini",
                           "[DoorlockOption]\r\nPortName=COM1\r\n[Encoder]\r\nLibrary=bridge\r\n"
                           "Wine=" DOORLOCK_FAKE_BRIDGE "\r\nWinePrefix=" +
                               prefix + "\r\nSerialDevice=" + devices[d].Device() + "\r\n");
            int result[2], end[2];
            ASSERT_EQ(pipe(result), 0);
            ASSERT_EQ(pipe(end), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                close(start[1]);
                close(result[0]);
                close(end[1]);
                char go = 0;
                [[maybe_unused]] const ssize_t started = read(start[0], &go, 1);
                const std::string lines = Joined(StartEncoderLibrary(dir, temp_.dir()));
                const bool mapped =
                    EncoderLibraryStarted() &&
                    lines.find("串口映射: COM1 -> " + devices[d].Device()) != std::string::npos;
                const char said = mapped ? 'M' : EncoderInUseElsewhere() ? 'R' : 'F';
                if (said == 'F') {
                    std::fprintf(stderr, "%s", lines.c_str());
                }
                [[maybe_unused]] const ssize_t told = write(result[1], &said, 1);
                char ended = 0;
                [[maybe_unused]] const ssize_t waited = read(end[0], &ended, 1);
                StopEncoderLibrary();
                _exit(0);
            }
            close(result[1]);
            close(end[0]);
            desks[d] = {pid, result[0], end[1]};
        }
        ASSERT_EQ(write(start[1], "gg", 2), 2); // both desks start now
        close(start[0]);
        close(start[1]);
        std::string said;
        for (const Desk& desk : desks) {
            ASSERT_GT(desk.pid, 0);
            char c = '?';
            EXPECT_EQ(read(desk.result, &c, 1), 1);
            said += c;
        }
        const std::string mapped = MappedDevice(prefix, 1);
        for (const Desk& desk : desks) {
            // A byte, not the end of the pipe: the other desk holds a copy.
            EXPECT_EQ(write(desk.end, "e", 1), 1);
            close(desk.end);
            waitpid(desk.pid, nullptr, 0);
            close(desk.result);
        }
        if (said == "MR") {
            EXPECT_EQ(mapped, devices[0].Device());
        } else if (said == "RM") {
            EXPECT_EQ(mapped, devices[1].Device());
        } else {
            FAIL() << "the desks said " << said << " (M mapped, R refused); COM1 -> " << mapped;
        }
    }
}

// A kernel without 32-bit support refuses wine's 32-bit half ("Exec format
// error"; the wine script ends with exit code 126): the lines and the log
// say that this machine runs no 32-bit programs, whether wine failed to
// make the prefix or to start the bridge, not an exit code alone. (On a
// machine that does run them, they must not say so.)
TEST_F(EncoderLibraryTest, AWineThatCannotRunIsNamedAsAMachineWithout32BitPrograms) {
    BridgeInProgramFolder();
    const std::string wine = temp_.file("wine");
    WriteFileBytes(wine, "#!/bin/sh\n"
                         "echo \"$0: 40: exec: /usr/lib/wine/wine: Exec format error\" >&2\n"
                         "exit 126\n");
    ASSERT_EQ(chmod(wine.c_str(), 0755), 0);
    const bool no32Bit = Machine32Bit() == TMachine32Bit::kNo;
    struct Case {
        bool prefixMade;
        std::string said;
    };
    const Case cases[] = {
        {false, "不能建立 wine 前缀 " + temp_.file("prefix-new") + ": wine wineboot -i 退出码 126"},
        {true, "没有应答就结束了（退出码 126）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const std::string prefix = temp_.file(c.prefixMade ? "prefix-made" : "prefix-new");
        if (c.prefixMade) {
            MadePrefix(prefix);
        }
        Options("Library=bridge\r\nWine=" + wine + "\r\nWinePrefix=" + prefix + "\r\n");
        const std::size_t logged = Log().size();
        const std::string lines = Joined(StartEncoderLibrary(temp_.dir()));
        const std::string log = Log().substr(logged);
        EXPECT_FALSE(EncoderLibraryStarted());
        EXPECT_NE(lines.find(c.said), std::string::npos) << lines;
        const std::string note = "本机不能运行 32 位程序";
        EXPECT_EQ(lines.find(note) != std::string::npos, no32Bit) << lines;
        EXPECT_EQ(log.find(note) != std::string::npos, no32Bit) << log;
        if (no32Bit) {
            EXPECT_NE(lines.find("厂商的 32 位库 btlock73L.dll 需要一台能运行 32 位程序的机器"),
                      std::string::npos)
                << lines;
        }
    }
}

} // namespace
