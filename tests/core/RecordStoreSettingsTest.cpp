// The [RecordStore] settings around the records: the desk's name, where the
// database password is kept (PasswordFile, pgpass in the data folder), the
// start-up warnings about both, and what start-up says when the database
// refuses the desk for want of its password.

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"
#include "server/StartupWarningUnit.h"
#include "support/LogReader.h"
#include "support/PgCluster.h"
#include "support/Privileges.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

std::string HostName() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

TEST(RecordStoreOptionTest, NamesTheDeskAndThePasswordFile) {
    struct Case {
        const char* name;
        std::string options;
        bool pgpass; // a pgpass file in the folder
        std::string desk;
        std::string passwordFile; // "DIR/" stands for the folder
        bool named;
    };
    const Case cases[] = {
        {"Nothing", "", false, HostName() + ":8886", "DIR/pgpass", false},
        {"Port", "[SysOption]\r\nDoorlockPortNo=9001\r\n", false, HostName() + ":9001",
         "DIR/pgpass", false},
        {"PortAsListened", "[SysOption]\r\nDoorlockPortNo=70000\r\n", false, HostName() + ":4464",
         "DIR/pgpass", false},
        {"Desk", "[RecordStore]\r\nDesk=" + GBK("东楼前台") + "\r\n", false, GBK("东楼前台"),
         "DIR/pgpass", false},
        {"EmptyDesk", "[RecordStore]\r\nDesk=\r\n", false, HostName() + ":8886", "DIR/pgpass",
         false},
        {"PgpassThere", "", true, HostName() + ":8886", "DIR/pgpass", false},
        {"RelativeFile", "[RecordStore]\r\nPasswordFile=secret/pg.pass\r\n", true,
         HostName() + ":8886", "DIR/secret/pg.pass", true},
        {"AbsoluteFile", "[RecordStore]\r\nPasswordFile=/etc/doorlock/pgpass\r\n", false,
         HostName() + ":8886", "/etc/doorlock/pgpass", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.options.empty()) {
            WriteFileBytes(dir.file("Option.ini"), c.options);
        }
        if (c.pgpass) {
            WriteFileBytes(dir.file("pgpass"), "*:*:*:*:x\n");
        }
        TRecordStoreOption option;
        option.Load(dir.file("Option.ini"));
        EXPECT_EQ(option.Desk, c.desk);
        std::string expected = c.passwordFile;
        if (expected.rfind("DIR/", 0) == 0) {
            expected = dir.dir() + expected.substr(4);
        }
        EXPECT_EQ(option.PasswordFile, expected);
        EXPECT_EQ(option.PasswordFileNamed, c.named);
    }
}

// ---- Start-up warnings ----

const std::string kSoundLock =
    "[DoorlockOption]\r\nPortName=COM3\r\nLockTypeName=RW-41\r\nSectorNo=255\r\n";
const std::string kSee = "see the guide's section \"Several front desks\"";

class CredentialWarningTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFileBytes(tmp.file("Defaults.ini"),
                       "[Defaults]\r\nAdminPassword=tevrik\r\nLockPassword=52703864\r\n");
    }
    // The warnings with Option.ini holding `recordStore` (mode `mode`).
    Lines Warnings(const std::string& recordStore, mode_t mode = 0600) {
        WriteFileBytes(tmp.file("Option.ini"), kSoundLock + "[RecordStore]\r\n" + recordStore);
        chmod(tmp.file("Option.ini").c_str(), mode);
        TOption lock(tmp.file("Option.ini"));
        lock.Load();
        return StartupWarnings(tmp.dir(), lock.Snapshot(), 8886);
    }
    void Pgpass(mode_t mode, const std::string& name = "pgpass") {
        WriteFileBytes(tmp.file(name), "*:*:*:doorlock:secret\n");
        chmod(tmp.file(name).c_str(), mode);
    }

    TempDir tmp;
};

TEST_F(CredentialWarningTest, APasswordInAnOptionIniOthersCanReadIsNamed) {
    const std::string withPassword = "Connection=postgresql://doorlock:secret@pms-db/doorlock\r\n";
    EXPECT_EQ(Warnings(withPassword, 0644),
              Lines{tmp.dir() +
                    "Option.ini can be read by other accounts (mode 0644) and its [RecordStore] "
                    "Connection holds the database password: make the file 0600, or put the "
                    "password in the password file ([RecordStore] PasswordFile, by default pgpass "
                    "in the data folder; " +
                    kSee + ")"});
    EXPECT_EQ(Warnings(withPassword, 0640).size(), 1u);
    EXPECT_EQ(Warnings(withPassword, 0600), Lines{});
    EXPECT_EQ(Warnings("Connection=host=pms-db user=doorlock password=secret\r\n", 0604).size(),
              1u);
    // No password there, or no database at all: nothing to say.
    EXPECT_EQ(Warnings("Connection=postgresql://doorlock@pms-db/doorlock\r\n", 0644), Lines{});
    EXPECT_EQ(Warnings("Connection=\r\n", 0644), Lines{});
}

TEST_F(CredentialWarningTest, APasswordFileLibpqWouldNotTakeIsNamed) {
    const std::string database = "Connection=postgresql://doorlock@pms-db/doorlock\r\n";
    EXPECT_EQ(Warnings(database), Lines{}); // no pgpass: libpq looks elsewhere
    Pgpass(0600);
    EXPECT_EQ(Warnings(database), Lines{});
    Pgpass(0644);
    EXPECT_EQ(Warnings(database),
              Lines{"the password file " + tmp.dir() +
                    "pgpass may be used by other accounts (mode 0644): libpq ignores it and takes "
                    "no password from it; make it 0600 and the program's account its owner; " +
                    kSee});
    Pgpass(0660);
    EXPECT_EQ(Warnings(database).size(), 1u);
    EXPECT_EQ(Warnings(""), Lines{}) << "Client.mdb needs no password";

    EXPECT_EQ(Warnings(database + "PasswordFile=secret/pg.pass\r\n"),
              Lines{"the password file " + tmp.dir() +
                    "secret/pg.pass ([RecordStore] PasswordFile) cannot be read (No such file or "
                    "directory): no password is taken from it; " +
                    kSee});
    std::filesystem::create_directory(tmp.file("secret"));
    Pgpass(0600, "secret/pg.pass");
    EXPECT_EQ(Warnings(database + "PasswordFile=secret/pg.pass\r\n"), Lines{});
    EXPECT_EQ(Warnings(database + "PasswordFile=secret\r\n"),
              Lines{"the password file " + tmp.dir() +
                    "secret ([RecordStore] PasswordFile) is not a regular file: no password is "
                    "taken from it"});
}

TEST_F(CredentialWarningTest, APasswordFileOfAnotherAccountIsNamed) {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root to hand the file to another account";
    }
    Pgpass(0600);
    ASSERT_EQ(chown(tmp.file("pgpass").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ScopedFilePermissionsObeyed obeyed;
    EXPECT_EQ(Warnings("Connection=postgresql://doorlock@pms-db/doorlock\r\n"),
              Lines{"the password file " + tmp.dir() +
                    "pgpass cannot be read (Permission denied): no password is taken from it; it "
                    "must belong to root, which runs the program; " +
                    kSee});
}

// ---- A database that asks for the password ----

constexpr const char* kRole = "doorlock_pw";
constexpr const char* kPassword = "s3cret-pw";

class PasswordStartUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLogFile = std::make_unique<TLogFile>(dir_.file("20261215.LOG"));
        const std::string connection = SharedPgCluster().NewDatabase();
        const std::string database = connection.substr(connection.rfind('=') + 1);
        static bool roleMade = false;
        if (!roleMade) {
            SharedPgCluster().AddPasswordRole(kRole, kPassword, database);
            roleMade = true;
        }
        connection_ =
            "host=" + SharedPgCluster().SocketDir() + " user=" + kRole + " dbname=" + database;
    }
    void TearDown() override {
        StopRecordManager();
        gLogFile.reset();
    }

    void StartUp(const std::string& moreOptions = "") {
        WriteFileBytes(dir_.file("Option.ini"), "[RecordStore]\r\nConnection=" + connection_ +
                                                    "\r\nDesk=desk-1\r\n" + moreOptions);
        StartRecordManager(dir_.dir());
        ASSERT_NE(gRecordManager, nullptr);
    }
    void PasswordFile(const std::string& password, mode_t mode,
                      const std::string& name = "pgpass") {
        WriteFileBytes(dir_.file(name), std::string("*:*:*:") + kRole + ":" + password + "\n");
        chmod(dir_.file(name).c_str(), mode);
    }
    bool CardRecorded(const std::string& registerId) {
        TCardTransaction card(*gRecordManager, "0208");
        return card.Ok() &&
               card.AddIssueCardRecord(registerId, "1", "0208", 1, EncodeDateTime(2026, 12, 15),
                                       EncodeDateTime(2026, 12, 15), EncodeDateTime(2026, 12, 16),
                                       false, "Test", EncodeDateTime(2026, 12, 15)) &&
               card.Commit();
    }
    std::vector<std::string> Log() { return ReadLogEntries(gLogFile->LogFileName()); }

    TempDir dir_;
    std::string connection_;
};

// A refusal that the password explains is a warning that says where the
// password belongs; libpq's own words stay in it.
TEST_F(PasswordStartUpTest, ARefusalForWantOfThePasswordSaysWhereItBelongs) {
    struct Case {
        const char* name;
        const char* password; // in pgpass; nullptr: no file
        mode_t mode;
        const char* refusal; // nullptr: connected
    };
    const Case cases[] = {
        {"NoPasswordFile", nullptr, 0, "no password supplied"},
        {"WrongPassword", "wrong", 0600, "password authentication failed"},
        {"FileOthersMayRead", kPassword, 0644, "no password supplied"},
        {"RightPassword", kPassword, 0600, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_.file("pgpass"));
        std::filesystem::remove(gLogFile->LogFileName());
        if (c.password != nullptr) {
            PasswordFile(c.password, c.mode);
        }
        StartUp();
        const auto log = Log();
        if (c.refusal == nullptr) {
            EXPECT_TRUE(log.empty()) << log.front();
            EXPECT_TRUE(CardRecorded(c.name));
            EXPECT_NE(gRecordManager->Describe().find(
                          " user=doorlock_pw passfile=" + dir_.file("pgpass") + " Desk=desk-1"),
                      std::string::npos)
                << gRecordManager->Describe();
        } else {
            ASSERT_EQ(log.size(), 1u);
            for (const std::string& text :
                 {GBK("警告："), std::string(c.refusal), std::string("[RecordStore] PasswordFile"),
                  GBK("数据文件夹里的 pgpass"), std::string("Several front desks")}) {
                EXPECT_NE(log[0].find(text), std::string::npos) << GbkToUtf8(log[0]);
            }
            EXPECT_FALSE(CardRecorded(c.name));
        }
        StopRecordManager();
    }
}

// The password file read when the desk connects: one written after
// start-up serves the next card, without a restart; one named by the
// setting is taken in the data folder.
TEST_F(PasswordStartUpTest, APasswordFileWrittenLaterServesTheNextCard) {
    StartUp();
    EXPECT_EQ(Log().size(), 1u);
    EXPECT_FALSE(CardRecorded("before"));
    PasswordFile(kPassword, 0600);
    EXPECT_TRUE(CardRecorded("after"));
    StopRecordManager();

    std::filesystem::remove(dir_.file("pgpass"));
    PasswordFile(kPassword, 0600, "desk.pass");
    StartUp("PasswordFile=desk.pass\r\n");
    EXPECT_TRUE(CardRecorded("named"));
    EXPECT_EQ(PgDatabase(connection_ + " password=" + kPassword)
                  .Rows("select RegisterId, Desk from T_IssueCardRecord order by Id"),
              (std::vector<std::vector<std::string>>{{"after", "desk-1"}, {"named", "desk-1"}}));
}

} // namespace
