// The lock options: defaults, the client identifier's 32 bits, the number
// tables, keys of the system options left alone, failed saves and the
// consistent snapshot.

#include "admin/SysOptionUnit.h"
#include "driver/OptionUnit.h"
#include "platform/Exceptions.h"
#include "platform/ProfileFile.h"
#include "platform/ProgramDir.h"
#include "support/Privileges.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

class OptionTest : public ::testing::Test {
protected:
    TOptionValues Loaded() {
        TOption options(file);
        options.Load();
        return options.Snapshot();
    }
    std::string Stored(const char* key) {
        return profile::ReadString(file, "DoorlockOption", key, "<absent>");
    }

    TempDir tmp;
    ScopedProgramFolder programFolder{tmp};
    const std::string file = tmp.file("Option.ini");
};

TEST_F(OptionTest, WithoutOptionIniTheDefaultsHoldAndNoFileAppears) {
    const TOptionValues v = Loaded();
    EXPECT_EQ(v.PortName, "COM1");
    EXPECT_EQ(v.Password, "52703864");
    EXPECT_EQ(v.LockTypeName, "IC");
    EXPECT_EQ(v.SectorNo, 0);
    EXPECT_EQ(v.ClientID, 0u);
    EXPECT_EQ(v.PubDoor, "00000000");
    EXPECT_EQ(v.GetPortNo(), 1);
    EXPECT_EQ(v.GetLockTypeNo(), 0);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(OptionTest, WithoutInstallationDefaultsTheLockPasswordIsEmpty) {
    fs::remove(tmp.file("Defaults.ini"));
    EXPECT_EQ(Loaded().Password, "");
}

TEST_F(OptionTest, PresentKeysWinOverDefaults) {
    WriteFileBytes(file, "[DoorlockOption]\r\nPortName=com2\r\nPassword=\r\nLockTypeName=RW-33\r\n"
                         "SectorNo=0x10\r\nClientID=$FF\r\nPubDoor=\r\n");
    const TOptionValues v = Loaded();
    EXPECT_EQ(v.PortName, "com2");
    EXPECT_EQ(v.GetPortNo(), 0); // exact comparison
    EXPECT_EQ(v.Password, "");   // present and empty: the empty text
    EXPECT_EQ(v.GetLockTypeNo(), 2);
    EXPECT_EQ(v.SectorNo, 16);
    EXPECT_EQ(v.ClientID, 255u);
    EXPECT_EQ(v.PubDoor, "");
}

TEST_F(OptionTest, NumbersThatAreNoNumbersGiveZero) {
    WriteFileBytes(file, "[DoorlockOption]\r\nSectorNo=abc\r\nClientID=4294967296\r\n");
    const TOptionValues v = Loaded();
    EXPECT_EQ(v.SectorNo, 0);
    EXPECT_EQ(v.ClientID, 0u);
}

struct ClientIdCase {
    const char* name;
    std::uint32_t value;
    const char* stored;
};
void PrintTo(const ClientIdCase& c, std::ostream* os) {
    *os << c.name;
}

class OptionClientIdTest : public OptionTest, public ::testing::WithParamInterface<ClientIdCase> {};

TEST_P(OptionClientIdTest, IsStoredAsTheSignedReadingOfItsBits) {
    const ClientIdCase& c = GetParam();
    TOption options(file);
    TOptionValues v;
    v.ClientID = c.value;
    options.Assign(v);
    options.Save();
    EXPECT_EQ(Stored("ClientID"), c.stored);
    EXPECT_EQ(Loaded().ClientID, c.value);
}

const ClientIdCase kClientIdCases[] = {
    {"Zero", 0u, "0"},
    {"Small", 123u, "123"},
    {"SignedMax", 2147483647u, "2147483647"},
    {"HighBit", 2147483648u, "-2147483648"},
    {"AllBits", 4294967295u, "-1"},
};

INSTANTIATE_TEST_SUITE_P(Values, OptionClientIdTest, ::testing::ValuesIn(kClientIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NumberCase {
    const char* name;
    bool port; // PortName, or LockTypeName
    const char* text;
    int number;
};
void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class OptionNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(OptionNumberTest, NamesGiveTheirNumbers) {
    const NumberCase& c = GetParam();
    TOptionValues v;
    if (c.port) {
        v.PortName = c.text;
        EXPECT_EQ(v.GetPortNo(), c.number);
    } else {
        v.LockTypeName = c.text;
        EXPECT_EQ(v.GetLockTypeNo(), c.number);
    }
}

const NumberCase kNumberCases[] = {
    {"Com1", true, "COM1", 1},
    {"Com6", true, "COM6", 6},
    {"Com7", true, "COM7", 0},
    {"LowerCaseCom2", true, "com2", 0},
    {"EmptyPort", true, "", 0},
    {"PortWithBlank", true, "COM1 ", 0},
    {"Rw21", false, "RW-21", 1},
    {"Rw33", false, "RW-33", 2},
    {"Rw26D", false, "RW-26D", 3},
    {"Rw41", false, "RW-41", 4},
    {"RwZ49A", false, "RW-Z49A", 5},
    {"DefaultIc", false, "IC", 0},
    {"LowerCaseType", false, "rw-21", 0},
    {"EmptyType", false, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Tables, OptionNumberTest, ::testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OptionTest, SaveRoundTripsAndLeavesTheSystemOptionsAlone) {
    WriteFileBytes(file, "[SysOption]\r\nPassword=admin\r\nDoorlockPortNo=9000\r\n"
                         "[DoorlockOption]\r\nDelayMinutes=-5\r\n; keep me\r\nPortName=COM1\r\n"
                         "UseNativeDoorlockDb=1\r\n");
    TOption options(file);
    options.Load();
    TOptionValues v = options.Snapshot();
    v.PortName = "COM4";
    v.Password = "87654321";
    v.LockTypeName = "RW-Z49A";
    v.SectorNo = 300;
    v.ClientID = 4294967295u;
    v.PubDoor = "\xB9\xAB\xB9\xB2"; // GBK text
    options.Assign(v);
    options.Save();

    const TOptionValues back = Loaded();
    EXPECT_EQ(back.PortName, "COM4");
    EXPECT_EQ(back.Password, "87654321");
    EXPECT_EQ(back.LockTypeName, "RW-Z49A");
    EXPECT_EQ(back.SectorNo, 300);
    EXPECT_EQ(back.ClientID, 4294967295u);
    EXPECT_EQ(back.PubDoor, "\xB9\xAB\xB9\xB2");
    EXPECT_EQ(Stored("Password"), "87654321"); // the encoder library needs the text

    TSysOption system(file);
    system.Load();
    EXPECT_TRUE(system.PasswordMatches("admin"));
    EXPECT_EQ(system.DoorlockPortNo, 9000);
    EXPECT_EQ(system.DelayMinutes, -5);
    EXPECT_TRUE(system.UseNativeDoorlockDb);
    EXPECT_NE(ReadFileBytes(file).find("; keep me\r\n"), std::string::npos);
}

TEST_F(OptionTest, NewFileIsReadableByItsOwnerOnly) {
    TOption options(file);
    options.Load();
    options.Save();
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OptionTest, ReadOnlyFileRaisesNamingTheFileAndKeepsTheNewValues) {
    WriteFileBytes(file, "[DoorlockOption]\r\nPortName=COM1\r\n");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    TOption options(file);
    options.Load();
    TOptionValues v = options.Snapshot();
    v.PortName = "COM2";
    options.Assign(v);
    {
        ScopedFilePermissionsObeyed obey;
        try {
            options.Save();
            ADD_FAILURE() << "the save went through";
        } catch (const EIniFileError& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(options.Snapshot().PortName, "COM2");
    EXPECT_EQ(Stored("PortName"), "COM1");
}

// An administrator's change (the option dialog's, a console's): in effect at
// once and saved; another program on the file (the service) reads it only
// when it loads again, at its start. A failed save keeps what was in force.
TEST_F(OptionTest, AChangeIsInEffectAtOnceAndSavedAndAFailedOneKeepsTheOld) {
    WriteFileBytes(file, "[DoorlockOption]\r\nLockTypeName=RW-21\r\n");
    TOption window(file), service(file);
    window.Load();
    service.Load();
    TOptionValues v = window.Snapshot();
    v.LockTypeName = "RW-33";
    window.Change(v);
    EXPECT_EQ(window.Snapshot().LockTypeName, "RW-33");
    EXPECT_EQ(Stored("LockTypeName"), "RW-33");
    EXPECT_EQ(service.Snapshot().LockTypeName, "RW-21");
    service.Load(); // its next start
    EXPECT_EQ(service.Snapshot().LockTypeName, "RW-33");

    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    v.LockTypeName = "RW-41";
    {
        ScopedFilePermissionsObeyed obey;
        EXPECT_THROW(window.Change(v), EIniFileError);
    }
    EXPECT_EQ(window.Snapshot().LockTypeName, "RW-33");
    EXPECT_EQ(Stored("LockTypeName"), "RW-33");
}

// The dialog replaces all six values while the driver takes snapshots: a
// snapshot never mixes the old values with the new.
TEST_F(OptionTest, SnapshotsNeverMixTwoAssignments) {
    TOption options(file);
    TOptionValues a;
    a.PortName = "COM1";
    a.Password = "11111111";
    a.LockTypeName = "RW-21";
    a.SectorNo = 1;
    a.ClientID = 1;
    a.PubDoor = "11111111";
    TOptionValues b;
    b.PortName = "COM2";
    b.Password = "22222222";
    b.LockTypeName = "RW-33";
    b.SectorNo = 2;
    b.ClientID = 2;
    b.PubDoor = "22222222";
    options.Assign(a);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            options.Assign(i % 2 == 0 ? b : a);
        }
        done = true;
    });
    int mixed = 0;
    while (!done) {
        const TOptionValues s = options.Snapshot();
        const bool isA = s.PortName == a.PortName && s.Password == a.Password &&
                         s.LockTypeName == a.LockTypeName && s.SectorNo == a.SectorNo &&
                         s.ClientID == a.ClientID && s.PubDoor == a.PubDoor;
        const bool isB = s.PortName == b.PortName && s.Password == b.Password &&
                         s.LockTypeName == b.LockTypeName && s.SectorNo == b.SectorNo &&
                         s.ClientID == b.ClientID && s.PubDoor == b.PubDoor;
        if (!isA && !isB) {
            ++mixed;
        }
    }
    writer.join();
    EXPECT_EQ(mixed, 0);
}

} // namespace
