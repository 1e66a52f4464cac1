// The system options: defaults, value forms, the order and place of the keys,
// the administrator password store and failed saves.

#include "admin/SysOptionUnit.h"
#include "platform/Exceptions.h"
#include "platform/ProfileFile.h"
#include "platform/ProgramDir.h"
#include "support/Privileges.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder with a program folder set up inside it, so Option.ini is
// missing at the start and the installation's Defaults.ini lies beside it. Tests write the file by
// hand, drive a TSysOption, then check the file bytes and a second, freshly loaded object.
class SysOptionTest : public ::testing::Test {
protected:
    // Builds a new object on each call, so the result shows what the file holds now and nothing
    // kept in memory by another TSysOption.
    TSysOption Loaded() {
        TSysOption options(file);
        options.Load();
        return options;
    }
    // Reads the key straight from the file, past TSysOption. The marker "<absent>" keeps a missing
    // key apart from one with an empty value, a difference the password rules depend on.
    std::string Stored(const char* section, const char* key) {
        return profile::ReadString(file, section, key, "<absent>");
    }

    // Members are built in this order and destroyed in reverse: programFolder and file both need
    // tmp, so it has to stay first.
    TempDir tmp;
    ScopedProgramFolder programFolder{tmp};
    const std::string file = tmp.file("Option.ini");
};

// The keys of a section, in the order the file holds them.
std::vector<std::string> KeysOf(const std::string& content, const std::string& section) {
    std::vector<std::string> keys;
    std::istringstream in(content);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // getline cuts at the line feed alone. With the carriage return left on, "[SysOption]\r"
        // would not equal the section header and no key would be found.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            // Worked out anew at each header, so the next section's header switches collecting off
            // again.
            inside = line == "[" + section + "]";
        } else if (inside && line.find('=') != std::string::npos) {
            // Cuts at the first '=': the stored hash has more of them, yet
            // "Password=$argon2id$v=19..." gives "Password".
            keys.push_back(line.substr(0, line.find('=')));
        }
    }
    return keys;
}

bool LooksLikeStrongHash(const std::string& value) {
    // "$argon2id$v=19$m=<KiB>,t=<passes>,p=1$salt$hash"
    int memoryKiB = 0, passes = 0;
    // sscanf returns 2 when the text before the numbers matched and both were read; a plain
    // password gives 0. The lower bound, 19 * 1024 = 19456 KiB with 2 passes, is just met by the
    // hashes in the table below. Salt and hash are not looked at.
    return std::sscanf(value.c_str(), "$argon2id$v=19$m=%d,t=%d,", &memoryKiB, &passes) == 2 &&
           memoryKiB >= 19 * 1024 && passes >= 2;
}

TEST_F(SysOptionTest, WithoutOptionIniTheDefaultsHoldAndNoFileAppears) {
    TSysOption options = Loaded();
    EXPECT_EQ(options.DoorlockPortNo, 8886);
    EXPECT_EQ(options.PolicePortNo, 8885);
    EXPECT_EQ(options.MemberPortNo, 8883);
    EXPECT_EQ(options.ScanPortNo, 8881);
    EXPECT_EQ(options.DelayMinutes, 0);
    EXPECT_EQ(options.DelayMinutes2, 0);
    EXPECT_FALSE(options.UseNativeDoorlockDb);
    EXPECT_FALSE(options.SaveDoorlockRecord);
    EXPECT_TRUE(options.PasswordMatches("tevrik"));
    EXPECT_FALSE(options.PasswordMatches("Tevrik"));
    EXPECT_FALSE(options.PasswordMatches(""));
    // Load must not create the file it failed to find.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SysOptionTest, ConstructionTouchesNothing) {
    TSysOption options(file);
    EXPECT_EQ(options.FileName, file);
    EXPECT_FALSE(fs::exists(file));
}

// Numbers may be decimal, signed, or hexadecimal with 0x or $: 0x22B6 is 8886 and $10 is 16.
// Negative values are kept as read, with no range check on ports or delays.
TEST_F(SysOptionTest, ReadsTheValueForms) {
    WriteFileBytes(file, "[SysOption]\r\nDoorlockPortNo=0x22B6\r\nPolicePortNo=abc\r\n"
                         "MemberPortNo=\r\nScanPortNo=-1\r\n"
                         "[DoorlockOption]\r\nDelayMinutes=-5\r\nDelayMinutes2=$10\r\n"
                         "UseNativeDoorlockDb=2\r\nSaveDoorlockRecord=yes\r\n");
    TSysOption options = Loaded();
    EXPECT_EQ(options.DoorlockPortNo, 8886);
    // Text that is no number and an empty value both fall back to the field's default.
    EXPECT_EQ(options.PolicePortNo, 8885);
    EXPECT_EQ(options.MemberPortNo, 8883);
    EXPECT_EQ(options.ScanPortNo, -1);
    EXPECT_EQ(options.DelayMinutes, -5);
    EXPECT_EQ(options.DelayMinutes2, 16);
    // A flag is read as a number: 2 is not zero and so true, while "yes" is no number and leaves
    // the default, false.
    EXPECT_TRUE(options.UseNativeDoorlockDb);
    EXPECT_FALSE(options.SaveDoorlockRecord);
}

// ---- The password store -----------------------------------------------------

struct PasswordCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    const char* fileLine; // nullptr: no Password key
    const char* entry;
    bool matches;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PasswordCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const PasswordCase& c, std::ostream* os) {
    *os << c.name;
}

class SysOptionPasswordTest : public SysOptionTest,
                              public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(SysOptionPasswordTest, AnswersWhetherTheEntryMatches) {
    const PasswordCase& c = GetParam();
    // A null fileLine leaves a blank line in the section, so the key is missing; "Password=" gives
    // a key that is present but empty. The two cases answer differently.
    WriteFileBytes(file, std::string("[SysOption]\r\n") + (c.fileLine ? c.fileLine : "") + "\r\n");
    EXPECT_EQ(Loaded().PasswordMatches(c.entry), c.matches);
}

// A plain stored password must equal the entry in full, byte for byte, case included. A missing
// key means the installation's default, but an empty one means the empty password and shuts the
// default out. A stored hash is checked by hashing the entry, so a trailing blank or the hash text
// itself fails.
const PasswordCase kPasswordCases[] = {
    {"PlainExact", "Password=Secret9", "Secret9", true},
    {"PlainWrongCase", "Password=Secret9", "secret9", false},
    {"PlainPrefix", "Password=Secret9", "Secret", false},
    {"PlainLonger", "Password=Secret9", "Secret99", false},
    {"PlainEmptyEntry", "Password=Secret9", "", false},
    {"PresentEmptyIsTheEmptyPassword", "Password=", "", true},
    {"PresentEmptyRejectsTheDefault", "Password=", "tevrik", false},
    {"MissingKeyIsTheInstallationDefault", nullptr, "tevrik", true},
    {"MissingKeyDefaultWrongCase", nullptr, "TEVRIK", false},
    {"GbkPlainPassword", "Password=\xC3\xDC\xC2\xEB", "\xC3\xDC\xC2\xEB", true},
    {"HashOfTevrik",
     "Password=$argon2id$v=19$m=19456,t=2,p=1$jRtYyDD440bl0YLIy6cblQ$"
     "B+hcic3aNEMZJ2bEHfnGjwbMsXpzgikwOph6/mxDxvc",
     "tevrik", true},
    {"HashWrongEntry",
     "Password=$argon2id$v=19$m=19456,t=2,p=1$jRtYyDD440bl0YLIy6cblQ$"
     "B+hcic3aNEMZJ2bEHfnGjwbMsXpzgikwOph6/mxDxvc",
     "tevrik ", false},
    // The hash text itself is no password.
    {"HashTextIsNoEntry",
     "Password=$argon2id$v=19$m=19456,t=2,p=1$jRtYyDD440bl0YLIy6cblQ$"
     "B+hcic3aNEMZJ2bEHfnGjwbMsXpzgikwOph6/mxDxvc",
     "$argon2id$v=19$m=19456,t=2,p=1$jRtYyDD440bl0YLIy6cblQ$"
     "B+hcic3aNEMZJ2bEHfnGjwbMsXpzgikwOph6/mxDxvc",
     false},
};

INSTANTIATE_TEST_SUITE_P(Entries, SysOptionPasswordTest, ::testing::ValuesIn(kPasswordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With neither a Password key nor Defaults.ini there is no password to compare with. That must
// refuse the empty entry too, or a lost file would open the program to anyone.
TEST_F(SysOptionTest, WithoutInstallationDefaultsNoEntryMatches) {
    fs::remove(tmp.file("Defaults.ini"));
    TSysOption options = Loaded();
    EXPECT_FALSE(options.PasswordMatches(""));
    EXPECT_FALSE(options.PasswordMatches("tevrik"));
}

TEST_F(SysOptionTest, PlainDefaultInTheInstallationFileWorks) {
    WriteFileBytes(tmp.file("Defaults.ini"), "[Defaults]\r\nAdminPassword=letmein\r\n");
    EXPECT_TRUE(Loaded().PasswordMatches("letmein"));
}

TEST_F(SysOptionTest, ChangePasswordStoresAStrongHashThatLoadsBack) {
    TSysOption options = Loaded();
    options.ChangePassword("Neu-Pass 1");

    const std::string stored = Stored("SysOption", "Password");
    EXPECT_TRUE(LooksLikeStrongHash(stored)) << stored;
    // Searches the whole file, so the plain text may not turn up under another key or section
    // either.
    EXPECT_EQ(ReadFileBytes(file).find("Neu-Pass 1"), std::string::npos);
    // After the change the field holds the hash, not the typed text, so this object and a reloaded
    // one check entries against the same value.
    EXPECT_EQ(options.Password, stored);
    EXPECT_TRUE(options.PasswordMatches("Neu-Pass 1"));
    EXPECT_FALSE(options.PasswordMatches("tevrik"));

    TSysOption reloaded = Loaded();
    EXPECT_EQ(reloaded.Password, stored); // read as it stands
    EXPECT_TRUE(reloaded.PasswordMatches("Neu-Pass 1"));
    EXPECT_FALSE(reloaded.PasswordMatches("neu-pass 1"));

    // Two saves of one password give two salts.
    options.ChangePassword("Neu-Pass 1");
    EXPECT_NE(Stored("SysOption", "Password"), stored);
}

TEST_F(SysOptionTest, ChangeToTheEmptyPassword) {
    TSysOption options = Loaded();
    options.ChangePassword("");
    // The empty password is hashed like another one. The key is therefore present and not empty,
    // and the installation default no longer applies.
    EXPECT_TRUE(LooksLikeStrongHash(Stored("SysOption", "Password")));
    EXPECT_TRUE(Loaded().PasswordMatches(""));
    EXPECT_FALSE(Loaded().PasswordMatches("tevrik"));
}

TEST_F(SysOptionTest, SavingAPlainPasswordStoresItsHash) {
    WriteFileBytes(file, "[SysOption]\r\nPassword=OldPlain\r\n");
    TSysOption options = Loaded();
    // Load leaves an old plain password as it is; the change to a hash happens in Save.
    EXPECT_EQ(options.Password, "OldPlain");
    options.Save();
    EXPECT_TRUE(LooksLikeStrongHash(Stored("SysOption", "Password")));
    EXPECT_TRUE(Loaded().PasswordMatches("OldPlain"));

    // A stored hash is written back as it is, not hashed again.
    const std::string hash = Stored("SysOption", "Password");
    // Hashing the hash again would lock the administrator out, since "OldPlain" would no longer
    // match what is stored.
    Loaded().Save();
    EXPECT_EQ(Stored("SysOption", "Password"), hash);
}

TEST_F(SysOptionTest, SaveWritesAllNineKeysInOrderAndLeavesTheLockKeys) {
    // The file starts without [SysOption], and its [DoorlockOption] holds one of our keys,
    // DelayMinutes, among keys that are not ours. Password occurs in both sections with unrelated
    // meanings.
    WriteFileBytes(file, "; site settings\r\n"
                         "[DoorlockOption]\r\nPortName=COM3\r\nPassword=12345678\r\n"
                         "DelayMinutes=7\r\nClientID=-1\r\nPubDoor=11110000\r\n"
                         "[Other]\r\nX=1\r\n");
    TSysOption options = Loaded();
    options.ChangePassword("pw");
    const std::string content = ReadFileBytes(file);

    // Five keys here and four in DoorlockOption make the nine. The section is new, so its order is
    // the order in which Save writes.
    EXPECT_EQ(KeysOf(content, "SysOption"),
              (std::vector<std::string>{"Password", "DoorlockPortNo", "PolicePortNo",
                                        "MemberPortNo", "ScanPortNo"}));
    // DelayMinutes keeps its place in the middle; the three keys that were missing go to the end
    // of their section, before [Other].
    EXPECT_EQ(
        KeysOf(content, "DoorlockOption"),
        (std::vector<std::string>{"PortName", "Password", "DelayMinutes", "ClientID", "PubDoor",
                                  "DelayMinutes2", "UseNativeDoorlockDb", "SaveDoorlockRecord"}));
    EXPECT_EQ(Stored("SysOption", "DoorlockPortNo"), "8886");
    EXPECT_EQ(Stored("SysOption", "ScanPortNo"), "8881");
    EXPECT_EQ(Stored("DoorlockOption", "DelayMinutes"), "7");
    EXPECT_EQ(Stored("DoorlockOption", "UseNativeDoorlockDb"), "0");
    // The lock options are the other object's: untouched.
    EXPECT_EQ(Stored("DoorlockOption", "PortName"), "COM3");
    EXPECT_EQ(Stored("DoorlockOption", "Password"), "12345678");
    EXPECT_EQ(Stored("DoorlockOption", "ClientID"), "-1");
    EXPECT_EQ(Stored("DoorlockOption", "PubDoor"), "11110000");
    EXPECT_EQ(Stored("Other", "X"), "1");
    // rfind from position 0 tests whether the content starts with the comment line, so a save must
    // keep text outside the sections.
    EXPECT_EQ(content.rfind("; site settings\r\n", 0), 0u);
}

TEST_F(SysOptionTest, RoundTripOfEveryField) {
    TSysOption options(file);
    options.DoorlockPortNo = 9001;
    options.UseNativeDoorlockDb = true;
    options.SaveDoorlockRecord = true;
    options.PolicePortNo = -2;
    options.MemberPortNo = 0;
    // The largest 32-bit int. With the 0 and the negative values above it shows that Save and Load
    // neither clip a number nor swap it for the default.
    options.ScanPortNo = 2147483647;
    options.DelayMinutes = -5;
    options.DelayMinutes2 = 30;
    options.Password = "x";
    options.Save();

    TSysOption back = Loaded();
    EXPECT_EQ(back.DoorlockPortNo, 9001);
    EXPECT_TRUE(back.UseNativeDoorlockDb);
    EXPECT_TRUE(back.SaveDoorlockRecord);
    EXPECT_EQ(back.PolicePortNo, -2);
    EXPECT_EQ(back.MemberPortNo, 0);
    EXPECT_EQ(back.ScanPortNo, 2147483647);
    EXPECT_EQ(back.DelayMinutes, -5);
    EXPECT_EQ(back.DelayMinutes2, 30);
    // Save has hashed the "x", so the field cannot be compared with the text and is checked
    // through PasswordMatches.
    EXPECT_TRUE(back.PasswordMatches("x"));
    // The flag belongs to DoorlockOption although the other network settings are in SysOption; a
    // key in the wrong section would be missed by Load.
    EXPECT_EQ(Stored("SysOption", "UseNativeDoorlockDb"), "<absent>");
    EXPECT_EQ(Stored("DoorlockOption", "UseNativeDoorlockDb"), "1");
}

// ---- Failed saves -----------------------------------------------------------

TEST_F(SysOptionTest, ReadOnlyFileRaisesAndLeavesFileAndPasswordAsTheyWere) {
    WriteFileBytes(file, "[SysOption]\r\nPassword=OldPlain\r\n");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    TSysOption options = Loaded();
    {
        // Root may write a file whatever its mode bits say, so the saves that have to fail run
        // inside this scope.
        ScopedFilePermissionsObeyed obey;
        // Caught by hand rather than with EXPECT_THROW because the message is checked too: it must
        // name the file.
        try {
            options.ChangePassword("NewOne");
            ADD_FAILURE() << "the save went through";
        } catch (const EIniFileError& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
        options.DoorlockPortNo = 1234;
        EXPECT_THROW(options.Save(), EIniFileError);
    }
    // ChangePassword must not leave "NewOne" in the object when the file refused it, or the
    // running program and the next start would want different passwords.
    EXPECT_EQ(options.Password, "OldPlain");
    EXPECT_TRUE(options.PasswordMatches("OldPlain"));
    EXPECT_FALSE(options.PasswordMatches("NewOne"));
    EXPECT_EQ(ReadFileBytes(file), "[SysOption]\r\nPassword=OldPlain\r\n");
}

// Writes beyond a size fail, as on a full disk: a save then fails at a key in
// the middle, the first keys already written.
class FileSizeLimit {
public:
    // Lowers just the soft limit. The hard limit stays, so a process without privileges can raise
    // the soft one again afterwards.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process. Ignored, the signal lets the write
        // return an error instead, so this must come before the limit is set.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Lifts the limit first, while the signal is still ignored. The limit holds for the whole
    // process, test reports included, so keep the object's scope down to the one call.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(SysOptionTest, FailureInTheMiddleKeepsEarlierKeysAndTheFields) {
    TSysOption options = Loaded();
    options.ChangePassword("first");
    const std::string hash = options.Password;
    // The file now holds all nine keys, and its exact size becomes the limit: rewriting a value at
    // the same length still fits, one byte more does not.
    const auto size = fs::file_size(file);

    // DoorlockPortNo keeps its length, PolicePortNo grows the file past the limit.
    options.Password = "plain now";
    // 8886 to 9999 stays at four digits, 8885 to 18885 adds one. The new password hash is as long
    // as the old one, so the first two keys go through and the third fails.
    options.DoorlockPortNo = 9999;
    options.PolicePortNo = 18885;
    {
        FileSizeLimit limit(size);
        EXPECT_THROW(options.Save(), EIniFileError);
    }
    EXPECT_TRUE(LooksLikeStrongHash(Stored("SysOption", "Password")));
    EXPECT_NE(Stored("SysOption", "Password"), hash); // written: the first key
    EXPECT_EQ(Stored("SysOption", "DoorlockPortNo"), "9999");
    EXPECT_EQ(Stored("SysOption", "PolicePortNo"), "8885"); // the failing key
    // Keys after the failing one keep their old values.
    EXPECT_EQ(Stored("SysOption", "MemberPortNo"), "8883");
    EXPECT_EQ(options.Password, "plain now"); // fields unchanged
    EXPECT_EQ(options.PolicePortNo, 18885);
    // Save is not all or nothing: it raised, yet the new password is already in force for the next
    // load.
    EXPECT_TRUE(Loaded().PasswordMatches("plain now"));
}

// Unlike Save, ChangePassword undoes its password key when a later key fails.
TEST_F(SysOptionTest, FailedChangeAfterThePasswordKeyPutsTheOldPasswordBack) {
    TSysOption options = Loaded();
    options.ChangePassword("first");
    const std::string before = ReadFileBytes(file);
    const auto size = fs::file_size(file);

    options.PolicePortNo = 18885;
    {
        FileSizeLimit limit(size);
        EXPECT_THROW(options.ChangePassword("second"), EIniFileError);
    }
    // The password line carries the old hash again, and DoorlockPortNo was rewritten with the
    // value it already had, so the file is the same byte for byte.
    EXPECT_EQ(ReadFileBytes(file), before);
    EXPECT_TRUE(options.PasswordMatches("first"));
    EXPECT_FALSE(options.PasswordMatches("second"));
    EXPECT_TRUE(Loaded().PasswordMatches("first"));
}

TEST_F(SysOptionTest, FailedChangeWithoutAStoredPasswordLeavesTheKeyAbsent) {
    WriteFileBytes(file, "[SysOption]\r\nDoorlockPortNo=8886\r\nPolicePortNo=8885\r\n"
                         "MemberPortNo=8883\r\nScanPortNo=8881\r\n");
    const std::string before = ReadFileBytes(file);
    // A trial change in another folder shows how long the hash text is. Its salt differs from the
    // later one, but the length is the same.
    TempDir elsewhere;
    TSysOption probe(elsewhere.file("Option.ini"));
    probe.ChangePassword("second");
    // The added 2 is for the line's carriage return and line feed.
    const size_t passwordLine = std::string("Password=").size() + probe.Password.size() + 2;

    TSysOption options = Loaded();
    // One digit longer than 8881. The password line and the three unchanged ports fit the limit,
    // then this key goes one byte over it.
    options.ScanPortNo = 88810;
    {
        // Room for the password line, not for the longer port.
        FileSizeLimit limit(before.size() + passwordLine);
        EXPECT_THROW(options.ChangePassword("second"), EIniFileError);
    }
    // The undo has to remove the key. Putting back an empty "Password=" would make the empty
    // password valid and shut out the installation default.
    EXPECT_EQ(ReadFileBytes(file), before);
    EXPECT_TRUE(Loaded().PasswordMatches("tevrik"));
}

} // namespace
