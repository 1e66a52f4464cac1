// The program's files going wrong under it while it serves: the log made
// unwritable, the database locked by another program, the database file
// deleted. The service keeps answering, the failures it can report are
// logged, and it takes up its files again once they are usable.

#include "ServiceFixture.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "platform/CodePage.h"
#include "support/ClientDb.h"
#include "support/LogReader.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

bool Contains(const std::vector<std::string>& entries, const std::string& text) {
    return std::find(entries.begin(), entries.end(), text) != entries.end();
}

// ---- The log made unwritable ----

// Makes a file unwritable in a way that root obeys as well, and writable
// again. The program runs as the same user as the tests, often root, so
// plain permissions would not stop it.
class LogBlocker {
public:
    virtual ~LogBlocker() = default;
    // False when this way is not available here.
    virtual bool Block(const std::string& fileName) = 0;
    virtual void Unblock() = 0;
};

// The file taken away and a folder of the same name put in its place:
// opening it for writing fails for everyone.
class FolderInItsPlace : public LogBlocker {
public:
    bool Block(const std::string& fileName) override {
        fileName_ = fileName;
        std::filesystem::rename(fileName_, fileName_ + ".kept");
        std::filesystem::create_directory(fileName_);
        blocked_ = true;
        return true;
    }
    void Unblock() override {
        if (blocked_) {
            std::filesystem::remove(fileName_);
            std::filesystem::rename(fileName_ + ".kept", fileName_);
            blocked_ = false;
        }
    }
    ~FolderInItsPlace() override { Unblock(); }

private:
    std::string fileName_;
    bool blocked_ = false;
};

// The file's immutable attribute (chattr +i): not even root may write it.
// Needs CAP_LINUX_IMMUTABLE and a file system that has the attribute.
class ImmutableFile : public LogBlocker {
public:
    bool Block(const std::string& fileName) override {
        fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ >= 0 && SetImmutable(true);
    }
    void Unblock() override {
        if (blocked_) {
            SetImmutable(false);
        }
    }
    ~ImmutableFile() override {
        Unblock();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

private:
    bool SetImmutable(bool on) {
        int flags = 0;
        if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
            return false;
        }
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
            return false;
        }
        blocked_ = on;
        return true;
    }

    int fd_ = -1;
    bool blocked_ = false;
};

struct LogBlockCase {
    const char* name;
    std::unique_ptr<LogBlocker> (*make)();
};

class UnwritableLogTest : public ServiceFixture,
                          public ::testing::WithParamInterface<LogBlockCase> {};

TEST_P(UnwritableLogTest, TheServiceAnswersMeanwhileAndLogsAgainOnceWritable) {
    StartProgram(kSaveRecordsOnly);
    ASSERT_TRUE(IsAnswer(Send(ReadCardWire())));
    const std::string log = LogFileName();
    ASSERT_FALSE(log.empty());
    const std::string before = ReadFileBytes(log);

    const std::unique_ptr<LogBlocker> blocker = GetParam().make();
    if (!blocker->Block(log)) {
        GTEST_SKIP() << "this way of blocking the file is not available here";
    }
    const auto issued = SendAndParse(IssueCardWire("while-blocked", "301"));
    ASSERT_TRUE(issued.has_value());
    EXPECT_EQ(issued->ResultCode, "200");
    for (int i = 0; i < 3; ++i) {
        const auto read = SendAndParse(ReadCardWire());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->ResultCode, "200");
        EXPECT_EQ(read->CardNo, issued->CardNo);
    }
    blocker->Unblock();
    // Every entry of the blocked time was dropped; none was held back.
    EXPECT_EQ(ReadFileBytes(log), before);
    // Standard error has them, each with the reason.
    EXPECT_NE(program_->StandardError().find("完成一次操作 (not written to the log " + log + ": "),
              std::string::npos)
        << program_->StandardError();
    // The record store did not depend on the log.
    EXPECT_EQ(SqliteFile(folder_.file("Client.mdb"))
                  .Value("SELECT CardNo FROM T_IssueCardRecord WHERE RegisterId='while-blocked'"),
              std::to_string(issued->CardNo));

    ASSERT_TRUE(IsAnswer(Send(ReadCardWire())));
    const std::string after = ReadFileBytes(log);
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_TRUE(LogIsWellFormed(log));
    const std::vector<std::string> entries = ReadLogEntries(log);
    EXPECT_EQ(entries.back(), GBK("完成一次操作"));
    EXPECT_EQ(entries[entries.size() - 2],
              GBK("读卡成功，卡号为：") + std::to_string(issued->CardNo));
    StopAndExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UnwritableLogTest,
    ::testing::Values(LogBlockCase{"FolderInItsPlace",
                                   [] {
                                       return std::unique_ptr<LogBlocker>(new FolderInItsPlace);
                                   }},
                      LogBlockCase{"ImmutableFile",
                                   [] { return std::unique_ptr<LogBlocker>(new ImmutableFile); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The database ----

class DatabaseFaultTest : public ServiceFixture {
protected:
    // Issues a card and expects it written: returns its number.
    std::int64_t Issue(const std::string& registerId, const std::string& room = "401") {
        const auto response = SendAndParse(IssueCardWire(registerId, room));
        EXPECT_TRUE(response.has_value()) << registerId;
        if (!response) {
            return 0;
        }
        EXPECT_EQ(response->ResultCode, "200") << registerId;
        return response->CardNo;
    }

    // RegisterId and CardNo of every stored record, in the order stored.
    std::vector<std::vector<std::string>> Records() {
        SqliteFile db(folder_.file("Client.mdb"));
        EXPECT_EQ(db.Value("PRAGMA integrity_check"), "ok");
        return db.Rows("SELECT RegisterId, CardNo FROM T_IssueCardRecord ORDER BY Id");
    }

    std::vector<std::string> LogEntries() { return ReadLogEntries(LogFileName()); }
};

// A card whose books cannot be kept is not written: with the store locked
// by another program past the lock time-out the answer is "500", the card
// on the encoder stays the last one written, and the log says why.
TEST_F(DatabaseFaultTest, ALockHeldByAnotherProgramWritesNoCardAndIsLogged) {
    StartProgram(kUseStoreOptions + "[RecordStore]\r\nRoomLockTimeout=1\r\n");
    const std::int64_t first = Issue("before-1");
    const std::int64_t second = Issue("before-2");
    const std::vector<std::vector<std::string>> stored = {{"before-1", std::to_string(first)},
                                                          {"before-2", std::to_string(second)}};
    ASSERT_EQ(Records(), stored);

    {
        // Another program's write transaction, held until the answer has
        // come: longer than the program waits for a lock.
        SqliteFile other(folder_.file("Client.mdb"));
        other.Exec("BEGIN IMMEDIATE");
        other.Exec("INSERT INTO T_Room(RoomNo, LastCheckInTime) VALUES('other', NULL)");
        for (const bool copy : {false, true}) {
            const auto response = SendAndParse(IssueCardWire("while-locked", "401", copy));
            ASSERT_TRUE(response.has_value());
            EXPECT_EQ(response->ResultCode, "500");
        }
        const auto read = SendAndParse(ReadCardWire());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->CardNo, second) << "a card was written without its records";
        other.Exec("ROLLBACK");
    }
    const auto entries = LogEntries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "database is locked"), 2);
    EXPECT_NE(program_->StandardError().find("\ndatabase is locked\n"), std::string::npos)
        << program_->StandardError();
    EXPECT_EQ(Records(), stored);

    // Once the lock is gone, cards and records are stored again.
    const std::int64_t third = Issue("after");
    auto expected = stored;
    expected.push_back({"after", std::to_string(third)});
    EXPECT_EQ(Records(), expected);
    StopAndExpectCleanExit();
}

// The message the record store logs for a database file that is not there.
std::string MissingDatabaseMessage() {
    TempDir elsewhere;
    TDoorlockRecordManager store;
    store.SetDatabaseFileName(elsewhere.file("Client.mdb"));
    try {
        store.Open();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(DatabaseFaultTest, ADeletedDatabaseIsLoggedAndOnePutBackIsUsedWithoutRestart) {
    const std::string missing = MissingDatabaseMessage();
    ASSERT_FALSE(missing.empty());
    StartProgram(kUseStoreOptions);
    Issue("before-1");
    Issue("before-2");
    ASSERT_EQ(Records().size(), 2u);

    std::filesystem::remove(folder_.file("Client.mdb"));
    // Every request is answered, but no card is written that the books
    // cannot keep; the store says why.
    const auto refused = SendAndParse(IssueCardWire("while-deleted", "401"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->ResultCode, "500");
    EXPECT_TRUE(IsAnswer(Send(ReadCardWire())));
    EXPECT_TRUE(Contains(LogEntries(), missing));
    EXPECT_FALSE(std::filesystem::exists(folder_.file("Client.mdb")));

    // An empty database put back is taken up by the next request.
    std::filesystem::copy_file(std::string(DOORLOCK_PROGRAM_DIR) + "/Client.mdb",
                               folder_.file("Client.mdb"));
    const std::int64_t back = Issue("back");
    EXPECT_EQ(Records(), (std::vector<std::vector<std::string>>{{"back", std::to_string(back)}}));
    EXPECT_EQ(SqliteFile(folder_.file("Client.mdb"))
                  .Value("SELECT COUNT(*) FROM T_Room WHERE RoomNo='0102401'"),
              "1");
    StopAndExpectCleanExit();
    EXPECT_EQ(Records().size(), 1u);
}

} // namespace
