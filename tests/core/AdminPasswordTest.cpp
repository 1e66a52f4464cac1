// The administrator password's rules below every front end: which new
// passwords a change refuses and with which words, entries with characters
// GBK cannot hold, and the console's sessions ended by a change made
// anywhere (the window's dialog comes here too).

#include "admin/AdminCommandsUnit.h"
#include "admin/SysOptionUnit.h"
#include "platform/CodePage.h"
#include "server/console/ConsoleSessionUnit.h"
#include "support/Privileges.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

class AdminPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No Option.ini: the password is the installation's default, from
        // Defaults.ini (the hash of "tevrik").
        gSysOption = std::make_unique<TSysOption>(file);
        gSysOption->Load();
    }
    void TearDown() override { gSysOption.reset(); }

    static TPasswordChange Change(const char* entry, const char* confirmation) {
        return ChangeAdminPassword(PasswordEntryFromUtf8(entry),
                                   PasswordEntryFromUtf8(confirmation));
    }

    TempDir tmp;
    ScopedProgramFolder programFolder{tmp};
    const std::string file = tmp.file("Option.ini");
};

struct RefusedCase {
    const char* name;
    const char* entry;
    const char* confirmation;
    TPasswordChange outcome;
    const char* message; // UTF-8
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedPasswordTest : public AdminPasswordTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPasswordTest, ChangesNothingAndSaysWhy) {
    const RefusedCase& c = GetParam();
    const std::string before = gSysOption->Password;
    const std::uint64_t generation = AdminPasswordGeneration();

    EXPECT_EQ(Change(c.entry, c.confirmation), c.outcome);
    EXPECT_EQ(PasswordChangeMessage(c.outcome, PasswordEntryFromUtf8(c.entry)),
              Utf8ToGbk(c.message));
    EXPECT_EQ(gSysOption->Password, before);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(AdminPasswordGeneration(), generation);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, RefusedPasswordTest,
    ::testing::Values(
        RefusedCase{"Empty", "", "", TPasswordChange::Empty, "管理员密码不能为空，请重新输入！"},
        RefusedCase{"Blank", "  \t", " ", TPasswordChange::Empty,
                    "管理员密码不能为空，请重新输入！"},
        RefusedCase{"ControlCharactersOnly", "\x01\x1f", "", TPasswordChange::Empty,
                    "管理员密码不能为空，请重新输入！"},
        RefusedCase{"TheInstallationDefault", "tevrik", "tevrik", TPasswordChange::Default,
                    "新密码不能是安装时的默认密码，请重新输入！"},
        RefusedCase{"TheInstallationDefaultWithBlanks", " tevrik\t", "tevrik",
                    TPasswordChange::Default, "新密码不能是安装时的默认密码，请重新输入！"},
        RefusedCase{"Emoji", "😀😀😀😀", "😀😀😀😀", TPasswordChange::Unconvertible,
                    "密码中有无法保存的字符：U+1F600（只能使用 GBK 字符），请重新输入！"},
        RefusedCase{"ChineseWithEmoji", "前台😀1🔑😀", "前台😀1🔑😀", TPasswordChange::Unconvertible,
                    "密码中有无法保存的字符：U+1F600、U+1F511（只能使用 GBK 字符），请重新输入！"},
        RefusedCase{"ABrokenUtf8Byte", "ab\xff", "ab\xff", TPasswordChange::Unconvertible,
                    "密码中有无法保存的字符：0xFF（只能使用 GBK 字符），请重新输入！"},
        // The dialog's rule comes first, as it always did.
        RefusedCase{"Different", "new1", "New1", TPasswordChange::Mismatch,
                    "您两次输入的密码不一致，请重新输入！"},
        RefusedCase{"DifferentOnlyWhereGbkHasNoCode", "a😀", "a😁", TPasswordChange::Mismatch,
                    "您两次输入的密码不一致，请重新输入！"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(AdminPasswordTest, AcceptedPasswordsAreInForceAndCountAsAChange) {
    // GBK's own characters, question marks typed as such, and the default's
    // letters in another case are passwords like any other.
    for (const char* password : {"前台 一号", "????", "Tevrik"}) {
        const std::uint64_t generation = AdminPasswordGeneration();
        std::uint64_t changed = 0;
        ASSERT_EQ(ChangeAdminPassword(PasswordEntryFromUtf8(password),
                                      PasswordEntryFromUtf8(password), &changed),
                  TPasswordChange::Changed)
            << password;
        EXPECT_EQ(changed, generation + 1);
        EXPECT_EQ(AdminPasswordGeneration(), changed);
        std::uint64_t checked = 0;
        EXPECT_TRUE(CheckAdminPassword(PasswordEntryFromUtf8(password), &checked)) << password;
        EXPECT_EQ(checked, changed);
    }
}

TEST_F(AdminPasswordTest, AnEntryGbkCannotHoldMatchesNoStoredQuestionMarks) {
    // What the program stored for a password of four emoji before they were
    // refused: any four characters GBK cannot hold read as "????".
    gSysOption->Password = "????";
    EXPECT_FALSE(CheckAdminPassword(PasswordEntryFromUtf8("😀😀😀😀")));
    EXPECT_FALSE(CheckAdminPassword(PasswordEntryFromUtf8("🔑🔑🔑🔑")));
    EXPECT_FALSE(CheckAdminPassword(PasswordEntryFromUtf8("\xff\xff\xff\xff")));
    EXPECT_TRUE(CheckAdminPassword(PasswordEntryFromUtf8("????")));
    gSysOption->Password = Utf8ToGbk("前台");
    EXPECT_TRUE(CheckAdminPassword(PasswordEntryFromUtf8(" 前台 ")));
}

TEST_F(AdminPasswordTest, AChangeEndsTheConsolesSessionsAndAFailedOneDoesNot) {
    TConsoleSessions sessions(15min);
    const TConsoleSessions::Clock::time_point now{};
    std::uint64_t checked = 0;
    ASSERT_TRUE(CheckAdminPassword(PasswordEntryFromUtf8("tevrik"), &checked));
    const auto session = sessions.Open("198.18.0.7", false, checked, now);
    ASSERT_TRUE(session);

    // A save that fails changes nothing: the session goes on.
    WriteFileBytes(file, "");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    {
        ScopedFilePermissionsObeyed obey;
        EXPECT_ANY_THROW(Change("Front desk 1", "Front desk 1"));
    }
    EXPECT_TRUE(sessions.Find(session->Token, now));

    // The change the window's dialog makes ends it, and a login checked
    // before the change opens none.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(Change("Front desk 1", "Front desk 1"), TPasswordChange::Changed);
    EXPECT_FALSE(sessions.Find(session->Token, now));
    EXPECT_FALSE(sessions.Open("198.18.0.7", false, checked, now));
}

} // namespace
