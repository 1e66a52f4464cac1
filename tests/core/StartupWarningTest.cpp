// Start-up warnings: which settings and which states of the program folder
// are named, and in what words.

#include "admin/SysOptionUnit.h"
#include "driver/OptionUnit.h"
#include "server/StartupWarningUnit.h"
#include "support/Privileges.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const std::string kSoundLock =
    "[DoorlockOption]\r\nPortName=COM3\r\nLockTypeName=RW-41\r\nSectorNo=255\r\n";
const std::string kDefaults = "[Defaults]\r\nAdminPassword=tevrik\r\nLockPassword=52703864\r\n";

class StartupWarningTest : public ::testing::Test {
protected:
    void SetUp() override { WriteFileBytes(tmp.file("Defaults.ini"), kDefaults); }

    // The warnings with Option.ini holding `options`, loaded as at start-up.
    Lines WarningsFor(const std::string& options) {
        WriteFileBytes(tmp.file("Option.ini"), options);
        return Warnings();
    }
    // The warnings with the Option.ini in place.
    Lines Warnings() {
        TOption lock(tmp.file("Option.ini"));
        lock.Load();
        TSysOption system(tmp.file("Option.ini"));
        system.Load();
        return StartupWarnings(tmp.dir(), lock.Snapshot(), system.DoorlockPortNo);
    }

    TempDir tmp;
};

struct SettingsCase {
    const char* name;
    std::string options;
    Lines warnings;
};
void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupSettingsTest : public StartupWarningTest,
                            public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(StartupSettingsTest, NamesEachSettingThatLooksWrongWithWhatIsUsed) {
    EXPECT_EQ(WarningsFor(GetParam().options), GetParam().warnings);
}

const SettingsCase kSettingsCases[] = {
    {"SoundSettings", "[SysOption]\r\nDoorlockPortNo=65535\r\n" + kSoundLock, {}},
    {"LowestPort", "[SysOption]\r\nDoorlockPortNo=1\r\n" + kSoundLock, {}},
    {"PortAboveRange",
     "[SysOption]\r\nDoorlockPortNo=70000\r\n" + kSoundLock,
     {"[SysOption] DoorlockPortNo=70000 is outside 1-65535: the server listens on port 4464"}},
    {"PortZero",
     "[SysOption]\r\nDoorlockPortNo=0\r\n" + kSoundLock,
     {"[SysOption] DoorlockPortNo=0 is outside 1-65535: the server listens on a port the "
      "system picks"}},
    {"PortNegative",
     "[SysOption]\r\nDoorlockPortNo=-5\r\n" + kSoundLock,
     {"[SysOption] DoorlockPortNo=-5 is outside 1-65535: the server listens on port 65531"}},
    {"DeviceNameAsPortName",
     "[DoorlockOption]\r\nPortName=/dev/ttyUSB0\r\nLockTypeName=RW-21\r\n",
     {"[DoorlockOption] PortName=/dev/ttyUSB0 is not COM1 to COM6: the encoder library is "
      "given port 0"}},
    {"LowerCasePortName",
     "[DoorlockOption]\r\nPortName=com2\r\nLockTypeName=RW-21\r\n",
     {"[DoorlockOption] PortName=com2 is not COM1 to COM6: the encoder library is given port 0"}},
    {"DefaultLockType",
     "[DoorlockOption]\r\nPortName=COM1\r\n",
     {"[DoorlockOption] LockTypeName=IC (the default) is not RW-21, RW-33, RW-26D, RW-41 or "
      "RW-Z49A: the encoder library is given lock type 0"}},
    {"SectorAboveRange",
     "[DoorlockOption]\r\nLockTypeName=RW-21\r\nSectorNo=999\r\n",
     {"[DoorlockOption] SectorNo=999 is outside 0-255: the encoder library is given sector 231"}},
    {"SectorNegative",
     "[DoorlockOption]\r\nLockTypeName=RW-21\r\nSectorNo=-1\r\n",
     {"[DoorlockOption] SectorNo=-1 is outside 0-255: the encoder library is given sector 255"}},
    // Numbers and switches that are no whole number read as their
    // defaults: each is named with what is used.
    {"WaitWithAUnit",
     "[SysOption]\r\nCardWaitTimeout=5s\r\n" + kSoundLock,
     {"[SysOption] CardWaitTimeout=5s is not a whole number: a card operation waits at most 20 "
      "seconds for the encoder, the default"}},
    {"WaitNoNumber",
     "[SysOption]\r\nCardWaitTimeout=abc\r\n" + kSoundLock,
     {"[SysOption] CardWaitTimeout=abc is not a whole number: a card operation waits at most 20 "
      "seconds for the encoder, the default"}},
    {"PortNoNumber",
     "[SysOption]\r\nDoorlockPortNo=8886a\r\n" + kSoundLock,
     {"[SysOption] DoorlockPortNo=8886a is not a whole number: the server listens on port 8886, "
      "the default"}},
    {"SwitchAsAWord",
     kSoundLock + "SaveDoorlockRecord=yes\r\nUseNativeDoorlockDb=true\r\n",
     {"[DoorlockOption] UseNativeDoorlockDb=true is not a whole number: the switch is off (0 is "
      "off, any other number on)",
      "[DoorlockOption] SaveDoorlockRecord=yes is not a whole number: the switch is off (0 is "
      "off, any other number on)"}},
    {"ClientIdAbove32BitsSigned",
     kSoundLock + "ClientID=4294967295\r\nDelayMinutes=30min\r\n",
     {"[DoorlockOption] ClientID=4294967295 is not a whole number: the encoder library is given "
      "client 0, the default (a number above 2147483647 is written less 4294967296: 4294967295 "
      "as -1)",
      "[DoorlockOption] DelayMinutes=30min is not a whole number: check-in times are not moved, "
      "the default"}},
    {"TimeOutsOfTheBridgeAndTheStore",
     kSoundLock + "[Encoder]\r\nCallTimeout=fast\r\n[RecordStore]\r\nRoomLockTimeout=5s\r\n",
     {"[Encoder] CallTimeout=fast is not a whole number: a call of the bridge may take 20 seconds, "
      "the default",
      "[RecordStore] RoomLockTimeout=5s is not a whole number: a card waits at most 5 seconds for "
      "its room, the default"}},
    {"TimeOutsOutOfRange",
     "[SysOption]\r\nMaxClientConnections=0\r\n" + kSoundLock +
         "[Encoder]\r\nCallTimeout=0\r\n[RecordStore]\r\nRoomLockTimeout=900\r\n",
     {"[SysOption] MaxClientConnections=0 is below 1: one address may hold at most 64 "
      "connections at once, the default",
      "[Encoder] CallTimeout=0 is outside 1-600: a call of the bridge may take at most 1 second",
      "[RecordStore] RoomLockTimeout=900 is outside 1-600: a card waits at most 600 seconds for "
      "its room"}},
    // The number forms the reader takes, and an empty value, are no warning.
    {"HexadecimalBlankAndQuoted",
     "[SysOption]\r\nCardWaitTimeout=0x1E\r\nMaxConnections=\r\nDoorlockPortNo=\"8886\"\r\n" +
         kSoundLock + "ClientID=-1\r\nDelayMinutes=$10\r\n",
     {}},
    // Values the option dialog and the console refuse, written by hand: used
    // as they stand and named; the lock-system password's value is not shown.
    {"ValuesTheFormsRefuse",
     kSoundLock +
         "PubDoor=123456789\r\nPassword=12 34\r\nDelayMinutes=600000\r\n"
         "[RecordStore]\r\nDesk=" +
         std::string(101, 'd') + "\r\n",
     {"[DoorlockOption] Password (its value not shown) holds characters other than ASCII letters "
      "and digits: it is used as it stands, but the option dialog and the console refuse such a "
      "value",
      "[DoorlockOption] PubDoor=123456789 is longer than 8 bytes (9): it is used as it stands, "
      "but the option dialog and the console refuse such a value",
      "[DoorlockOption] DelayMinutes=600000 is outside -527040 to 527040: it is used as it "
      "stands, but the option dialog and the console refuse such a value",
      "[RecordStore] Desk=" + std::string(101, 'd') +
          " is longer than 100 bytes (101): it is used as it stands, but the option dialog and "
          "the console refuse such a value"}},
    {"ValuesTheFormsTake",
     kSoundLock + "PubDoor=12345678\r\nPassword=Ab12\r\nDelayMinutes=-30\r\nClientID=-1\r\n",
     {}},
    // What `printf ... >> Option.ini` makes of a file that has the section.
    {"SectionTwice",
     kSoundLock + "\r\n[doorlockoption]\r\nSaveDoorlockRecord=1\r\n",
     {"Option.ini has [doorlockoption] at line 1 and again at line 6: the keys under line 6 "
      "are not read"}},
};

INSTANTIATE_TEST_SUITE_P(Options, StartupSettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Of the lock options, only the lock type matters to a real encoder alone
// (--check counts it only then); every other warning counts always.
TEST_F(StartupWarningTest, OnlyTheLockTypeIsMarkedAsMatteringToARealEncoder) {
    WriteFileBytes(tmp.file("Option.ini"),
                   "[SysOption]\r\nDoorlockPortNo=70000\r\n[DoorlockOption]\r\nPortName=COM9\r\n"
                   "SectorNo=300\r\n[SysOption]\r\n");
    TOption lock(tmp.file("Option.ini"));
    lock.Load();
    TSysOption system(tmp.file("Option.ini"));
    system.Load();
    const std::vector<TStartupWarning> list =
        StartupWarningList(tmp.dir(), lock.Snapshot(), system.DoorlockPortNo);
    Lines texts, forRealEncoder;
    for (const TStartupWarning& warning : list) {
        texts.push_back(warning.Text);
        if (warning.ForRealEncoder) {
            forRealEncoder.push_back(warning.Text);
        }
    }
    EXPECT_EQ(texts.size(), 5u) << testing::PrintToString(texts);
    EXPECT_EQ(texts, Warnings());
    EXPECT_EQ(forRealEncoder,
              Lines{"[DoorlockOption] LockTypeName=IC (the default) is not RW-21, RW-33, RW-26D, "
                    "RW-41 or RW-Z49A: the encoder library is given lock type 0"});
}

TEST_F(StartupWarningTest, DefaultsIniMissingSpellsOutTheConsequence) {
    ASSERT_EQ(unlink(tmp.file("Defaults.ini").c_str()), 0);
    const std::string name = tmp.file("Defaults.ini");
    EXPECT_EQ(WarningsFor(kSoundLock),
              Lines{name + " cannot be read (No such file or directory): the lock-system password "
                           "is empty and no administrator password is accepted"});
    // Only what Option.ini does not hold itself is missed.
    EXPECT_EQ(WarningsFor(kSoundLock + "Password=1234\r\n"),
              Lines{name + " cannot be read (No such file or directory): no administrator "
                           "password is accepted"});
    EXPECT_EQ(WarningsFor(kSoundLock + "Password=1234\r\n[SysOption]\r\nPassword=x\r\n"), Lines{});
}

TEST_F(StartupWarningTest, DefaultsIniUnreadableOrWithoutTheKeySpellsOutTheConsequence) {
    const std::string name = tmp.file("Defaults.ini");
    ASSERT_EQ(chmod(name.c_str(), 0), 0);
    {
        ScopedFilePermissionsObeyed obey;
        EXPECT_EQ(WarningsFor(kSoundLock + "[SysOption]\r\nPassword=x\r\n"),
                  Lines{name + " cannot be read (Permission denied): the lock-system password "
                               "is empty"});
    }
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    WriteFileBytes(name, "[Defaults]\r\nAdminPassword=tevrik\r\n");
    EXPECT_EQ(WarningsFor(kSoundLock),
              Lines{name + " has no LockPassword: the lock-system password is empty"});
}

TEST_F(StartupWarningTest, AFolderOrDatabaseItCannotWriteIsNamed) {
    WriteFileBytes(tmp.file("Option.ini"), kSoundLock);
    WriteFileBytes(tmp.file("Client.mdb"), "");
    ASSERT_EQ(chmod(tmp.file("Client.mdb").c_str(), 0444), 0);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0555), 0);
    Lines warnings;
    {
        ScopedFilePermissionsObeyed obey;
        warnings = Warnings();
    }
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    EXPECT_EQ(warnings, (Lines{"the data folder " + tmp.dir() +
                                   " cannot be written (Permission denied): the day's log, the "
                                   "database's side files and Option.ini cannot be made there",
                               tmp.file("Client.mdb") +
                                   " cannot be written (Permission denied): card records and "
                                   "room times cannot be stored"}));
}

// Option.ini names a command the server runs ([Encoder] Wine), and the
// program folder holds the libraries it loads: a folder or a file any
// account may write is named.
TEST_F(StartupWarningTest, AFolderOrOptionIniAnyAccountMayWriteIsNamed) {
    WriteFileBytes(tmp.file("Option.ini"), kSoundLock);
    TempDir programs;
    const std::string me = getpwuid(geteuid())->pw_name;
    const auto warnings = [&](mode_t folder, mode_t options, mode_t program) {
        EXPECT_EQ(chmod(tmp.path().c_str(), folder), 0);
        EXPECT_EQ(chmod(tmp.file("Option.ini").c_str(), options), 0);
        EXPECT_EQ(chmod(programs.path().c_str(), program), 0);
        TOption lock(tmp.file("Option.ini"));
        lock.Load();
        Lines lines = StartupWarnings(tmp.dir(), lock.Snapshot(), 8886, programs.dir());
        chmod(tmp.path().c_str(), 0700);
        chmod(programs.path().c_str(), 0700);
        return lines;
    };
    EXPECT_EQ(warnings(0775, 0664, 0755), Lines{});
    EXPECT_EQ(warnings(0777, 0600, 0700),
              Lines{"the data folder " + tmp.dir() +
                    " can be written by any account (mode 0777): another account can replace "
                    "Option.ini, whose [Encoder] Wine names a command the server runs as " +
                    me + "; remove the others' write permission (chmod o-w)"});
    EXPECT_EQ(warnings(01777, 0666, 0700),
              (Lines{"the data folder " + tmp.dir() +
                         " can be written by any account (mode 1777): another account can add "
                         "an Option.ini where there is none, whose [Encoder] Wine names a command "
                         "the server runs as " +
                         me + "; remove the others' write permission (chmod o-w)",
                     tmp.file("Option.ini") +
                         " can be written by any account (mode 0666): its [Encoder] Wine names a "
                         "command the server runs as " +
                         me + "; make it 0600"}));
    EXPECT_EQ(warnings(0700, 0600, 0777),
              Lines{"the program folder " + programs.dir() +
                    " can be written by any account (mode 0777): another account can put its own "
                    "encoder library or bridge there, which the server loads and runs as " +
                    me + "; remove the others' write permission (chmod o-w)"});
    // One folder for both: one line that says so.
    EXPECT_EQ(chmod(tmp.path().c_str(), 0777), 0);
    TOption lock(tmp.file("Option.ini"));
    lock.Load();
    const Lines same = StartupWarnings(tmp.dir(), lock.Snapshot(), 8886, tmp.dir());
    chmod(tmp.path().c_str(), 0700);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_NE(same[0].find(", and the encoder libraries and the bridge lie there too;"),
              std::string::npos)
        << same[0];
}

TEST_F(StartupWarningTest, AnUnwritableClientMdbIsNotNamedWhenTheRecordsAreOnAServer) {
    WriteFileBytes(tmp.file("Option.ini"),
                   kSoundLock + "[RecordStore]\r\nConnection=host=/nonexistent dbname=x\r\n");
    WriteFileBytes(tmp.file("Client.mdb"), "");
    ASSERT_EQ(chmod(tmp.file("Client.mdb").c_str(), 0444), 0);
    ScopedFilePermissionsObeyed obey;
    EXPECT_EQ(Warnings(), Lines{});
}

// A trial run as root leaves files the service account cannot write; a run
// as root in the service's folder is about to.
TEST_F(StartupWarningTest, DataFilesOfAnotherAccountAreNamed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to another account needs root";
    }
    const uid_t other = 65534;
    const passwd* entry = getpwuid(other);
    const std::string otherName = entry != nullptr ? entry->pw_name : "account 65534";
    ASSERT_EQ(mkdir(tmp.file("win32").c_str(), 0755), 0);
    for (const char* name : {"20261215.LOG", "Bt73Card.ini", "Bt73Serial.ini", "Client.mdb",
                             "Defaults.ini", "win32/Bt73Sim.log"}) {
        WriteFileBytes(tmp.file(name), kDefaults);
        ASSERT_EQ(chown(tmp.file(name).c_str(), other, other), 0);
        ASSERT_EQ(chmod(tmp.file(name).c_str(), name == std::string("Client.mdb") ? 0666 : 0644),
                  0);
    }
    WriteFileBytes(tmp.file("Option.ini"), kSoundLock); // root's, like the run
    const std::string owners =
        "files in the data folder belong to " + otherName +
        ", not to root, which runs the program: 20261215.LOG, Bt73Card.ini, Bt73Serial.ini, "
        "Client.mdb, win32/Bt73Sim.log";
    EXPECT_EQ(WarningsFor(kSoundLock),
              Lines{owners + "; files this run makes will belong to root, and " + otherName +
                    " may then be unable to write them"});
    {
        ScopedFilePermissionsObeyed obey; // root as any account: the other's 0644 files are shut
        EXPECT_EQ(WarningsFor(kSoundLock),
                  Lines{owners + "; root cannot write 20261215.LOG, Bt73Card.ini, Bt73Serial.ini, "
                                 "win32/Bt73Sim.log"});
    }
}

} // namespace
