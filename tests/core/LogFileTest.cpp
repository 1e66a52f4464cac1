// The daily operation log: its name, the entry format, files it cannot write,
// another process holding the file, many threads writing at once, and the
// echo of failures and of entries the file could not take.

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "shell/LogFileUnit.h"
#include "support/Privileges.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetClockForTesting([] { return EncodeDateTime(2024, 3, 5, 7, 8, 9); });
    }
    void TearDown() override {
        SetClockForTesting({});
        gLogFile.reset();
    }

    TempDir tmp;
    const std::string logName = TLogFile::MakeLogFileName(tmp.dir(), EncodeDateTime(2024, 3, 5));
    TLogFile log{logName};
};

TEST_F(LogFileTest, NameIsTheFolderTheDateAndLog) {
    EXPECT_EQ(logName, tmp.dir() + "20240305.LOG");
    EXPECT_EQ(TLogFile::MakeLogFileName("/opt/d/", EncodeDateTime(1999, 12, 31, 23, 59, 59)),
              "/opt/d/19991231.LOG");
    EXPECT_EQ(log.LogFileName(), logName);
    EXPECT_FALSE(fs::exists(logName)); // nothing is opened at creation
}

struct EntryCase {
    const char* name;
    const char* text;
    const char* line;
};
void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

class LogEntryTest : public LogFileTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(LogEntryTest, IsTheTimeStampTheTextAndCrLf) {
    log.WriteLog(GetParam().text);
    EXPECT_EQ(ReadFileBytes(logName), GetParam().line);
}

const EntryCase kEntryCases[] = {
    {"Plain", "Card written", "2024-03-05 07:08:09 Card written\r\n"},
    {"Empty", "", "2024-03-05 07:08:09 \r\n"},
    // A line break in the text continues the entry on a line that begins
    // with a TAB, whichever form the break has.
    {"SeveralLines", "<a>\r\n<b/>\r\n</a>", "2024-03-05 07:08:09 <a>\r\n\t<b/>\r\n\t</a>\r\n"},
    {"LoneLineFeedAndCarriageReturn", "a\nb\rc\n\rd",
     "2024-03-05 07:08:09 a\r\n\tb\r\n\tc\r\n\t\r\n\td\r\n"},
    {"BreakAtTheEnds", "\r\nx\r\n", "2024-03-05 07:08:09 \r\n\tx\r\n\t\r\n"},
    {"ForgedEntry", "x\r\n2026-12-15 09:00:00 forged",
     "2024-03-05 07:08:09 x\r\n\t2026-12-15 09:00:00 forged\r\n"},
    {"GbkBytesUnchanged", "\xCA\xD5\xB5\xBD\xCF\xFB\xCF\xA2: x",
     "2024-03-05 07:08:09 \xCA\xD5\xB5\xBD\xCF\xFB\xCF\xA2: x\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Texts, LogEntryTest, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogFileTest, EntriesAppendAlsoFromALaterRun) {
    WriteFileBytes(logName, "2024-03-05 06:00:00 earlier run\r\n");
    log.WriteLog("one");
    SetClockForTesting([] { return EncodeDateTime(2024, 3, 6, 0, 0, 1); });
    log.WriteLog("after midnight"); // the start day's file still
    EXPECT_EQ(ReadFileBytes(logName), "2024-03-05 06:00:00 earlier run\r\n"
                                      "2024-03-05 07:08:09 one\r\n"
                                      "2024-03-06 00:00:01 after midnight\r\n");
    EXPECT_FALSE(fs::exists(tmp.file("20240306.LOG")));
}

TEST_F(LogFileTest, ReadOnlyFileDropsEntriesUntilItIsWritableAgain) {
    log.WriteLog("before");
    ASSERT_EQ(chmod(logName.c_str(), 0444), 0);
    {
        ScopedFilePermissionsObeyed obey;
        log.WriteLog("dropped");
    }
    ASSERT_EQ(chmod(logName.c_str(), 0644), 0);
    {
        ScopedFilePermissionsObeyed obey;
        log.WriteLog("after");
    }
    EXPECT_EQ(ReadFileBytes(logName),
              "2024-03-05 07:08:09 before\r\n2024-03-05 07:08:09 after\r\n");
}

TEST_F(LogFileTest, ReadOnlyOrMissingFolderDropsTheEntry) {
    ASSERT_EQ(chmod(tmp.path().c_str(), 0555), 0);
    {
        ScopedFilePermissionsObeyed obey;
        log.WriteLog("dropped");
    }
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    EXPECT_FALSE(fs::exists(logName));

    TLogFile nowhere(tmp.file("gone/20240305.LOG"));
    nowhere.WriteLog("dropped");
    EXPECT_FALSE(fs::exists(tmp.file("gone")));
}

TEST_F(LogFileTest, NewFileIsForItsOwnerOnly) {
    const mode_t before = umask(022);
    log.WriteLog("first");
    umask(before);
    struct stat st {};
    ASSERT_EQ(stat(logName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whatever stands in the file's place that is not a plain file takes no
// entry: a link is never followed (neither to a file nor to nowhere), and a
// FIFO does not hold the writer.
TEST_F(LogFileTest, ALinkOrAFifoInTheFilesPlaceDropsTheEntry) {
    const std::string target = tmp.file("other.txt");
    WriteFileBytes(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), logName.c_str()), 0);
    log.WriteLog("through a link");
    EXPECT_EQ(ReadFileBytes(target), "keep\n");

    ASSERT_EQ(unlink(logName.c_str()), 0);
    const std::string nowhere = tmp.file("nowhere.txt");
    ASSERT_EQ(symlink(nowhere.c_str(), logName.c_str()), 0);
    log.WriteLog("through a dangling link");
    EXPECT_FALSE(fs::exists(nowhere));

    ASSERT_EQ(unlink(logName.c_str()), 0);
    ASSERT_EQ(mkfifo(logName.c_str(), 0600), 0);
    log.WriteLog("into a fifo"); // returns at once, with no reader
    const int reader = open(logName.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    log.WriteLog("into a fifo with a reader");
    char buffer[64];
    EXPECT_LE(read(reader, buffer, sizeof buffer), 0);
    close(reader);

    ASSERT_EQ(unlink(logName.c_str()), 0);
    log.WriteLog("back");
    EXPECT_EQ(ReadFileBytes(logName), "2024-03-05 07:08:09 back\r\n");
}

// Another process's writer shuts the file for one entry; this one holds it
// for longer: the entry is dropped after a short wait, the next goes in.
TEST_F(LogFileTest, EntryMeetingAWriterThatHoldsTheFileIsDropped) {
    log.WriteLog("first");
    const int other = open(logName.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    log.WriteLog("dropped");
    close(other);
    log.WriteLog("second");
    EXPECT_EQ(ReadFileBytes(logName),
              "2024-03-05 07:08:09 first\r\n2024-03-05 07:08:09 second\r\n");
}

TEST_F(LogFileTest, FreeWriteLogGoesToTheProcessLogAndIsHarmlessWithoutOne) {
    gLogFile.reset();
    WriteLog("nobody hears");
    gLogFile = std::make_unique<TLogFile>(logName);
    WriteLog("heard");
    EXPECT_EQ(ReadFileBytes(logName), "2024-03-05 07:08:09 heard\r\n");
}

// Entries of this program's threads are neither dropped nor mixed.
TEST_F(LogFileTest, ManyThreadsAtOnceLoseAndMixNothing) {
    SetClockForTesting({}); // the real clock
    constexpr int kThreads = 8;
    constexpr int kEntries = 150;
    const std::string padding(700, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int e = 0; e < kEntries; ++e) {
                log.WriteLog("t" + std::to_string(t) + " e" + std::to_string(e) + " " + padding);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    std::istringstream in(ReadFileBytes(logName));
    std::set<std::string> seen;
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        ASSERT_TRUE(line.size() > 21 && line.back() == '\r') << "line " << lines;
        line.pop_back();
        TDateTime stamp = 0;
        ASSERT_TRUE(TryStrToDateTime(line.substr(0, 19), stamp)) << line.substr(0, 30);
        ASSERT_EQ(line[19], ' ');
        const std::string text = line.substr(20);
        const size_t blank = text.rfind(' ');
        ASSERT_NE(blank, std::string::npos);
        ASSERT_EQ(text.substr(blank + 1), padding) << "a mixed entry at line " << lines;
        EXPECT_TRUE(seen.insert(text.substr(0, blank)).second) << "twice: " << text.substr(0, 12);
    }
    EXPECT_EQ(lines, kThreads * kEntries);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
}

// ---- The error echo ----

struct EchoLineCase {
    const char* name;
    std::string text; // GBK
    std::string why;
    std::string line; // UTF-8
};
void PrintTo(const EchoLineCase& c, std::ostream* os) {
    *os << c.name;
}

class ErrorEchoLineTest : public ::testing::TestWithParam<EchoLineCase> {};

TEST_P(ErrorEchoLineTest, IsOneLineOfUtf8) {
    EXPECT_EQ(ErrorEchoLine(GetParam().text, "/srv/d/20240305.LOG", GetParam().why),
              GetParam().line);
}

const EchoLineCase kEchoLineCases[] = {
    {"GbkBecomesUtf8", GBK("发卡失败7"), "", "发卡失败7\n"},
    {"LineBreaksAreShown", GBK("收到消息: ") + "\r\n<a>\n</a>", "", "收到消息: \\r\\n<a>\\n</a>\n"},
    {"OtherControlCharactersAreShown", std::string("a\tb\x1B[2Jc\x7F\0", 10), "",
     "a\\x09b\\x1B[2Jc\\x7F\\x00\n"},
    {"WithTheReasonTheLogDidNotTakeIt", GBK("完成一次操作"), "Permission denied",
     "完成一次操作 (not written to the log /srv/d/20240305.LOG: Permission denied)\n"},
};

INSTANTIATE_TEST_SUITE_P(Texts, ErrorEchoLineTest, ::testing::ValuesIn(kEchoLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The echo goes to a file standing in for standard error.
class ErrorEchoTest : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        echoFd_ = ::open(echoName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(echoFd_, 0);
        SetErrorEcho(echoFd_);
    }
    void TearDown() override {
        SetErrorEcho(-1);
        ::close(echoFd_);
        LogFileTest::TearDown();
    }
    std::string Echoed() const { return ReadFileBytes(echoName_); }

    TempDir echoDir_;
    const std::string echoName_ = echoDir_.file("stderr");
    int echoFd_ = -1;
};

TEST_F(ErrorEchoTest, FailuresAreEchoedOnceAndOtherEntriesNot) {
    gLogFile = std::make_unique<TLogFile>(logName);
    WriteLog(GBK("完成一次操作"));
    WriteErrorLog(GBK("发卡失败7"));
    log.WriteErrorLog("database is locked");
    EXPECT_EQ(Echoed(), "发卡失败7\ndatabase is locked\n");
    // The file has every entry, failures included.
    EXPECT_EQ(ReadFileBytes(logName), "2024-03-05 07:08:09 " + GBK("完成一次操作") +
                                          "\r\n2024-03-05 07:08:09 " + GBK("发卡失败7") +
                                          "\r\n2024-03-05 07:08:09 database is locked\r\n");
}

TEST_F(ErrorEchoTest, AnEntryTheFileCannotTakeIsEchoedWithWhy) {
    TLogFile nowhere(tmp.file("gone/20240305.LOG"));
    nowhere.WriteLog(GBK("完成一次操作"));
    nowhere.WriteErrorLog(GBK("读卡失败2")); // once, with the reason
    EXPECT_EQ(Echoed(), "完成一次操作 (not written to the log " + tmp.file("gone/20240305.LOG") +
                            ": No such file or directory)\n"
                            "读卡失败2 (not written to the log " +
                            tmp.file("gone/20240305.LOG") + ": No such file or directory)\n");
}

TEST_F(ErrorEchoTest, AnEntryMeetingAWriterThatHoldsTheFileIsEchoedWithWhy) {
    log.WriteLog("first");
    const int other = open(logName.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    log.WriteLog("dropped");
    close(other);
    EXPECT_EQ(Echoed(),
              "dropped (not written to the log " + logName + ": another program holds the file)\n");
}

TEST_F(ErrorEchoTest, AReadOnlyFileIsNamedWithItsReason) {
    log.WriteLog("before");
    ASSERT_EQ(chmod(logName.c_str(), 0444), 0);
    {
        ScopedFilePermissionsObeyed obey;
        log.WriteLog("dropped");
    }
    EXPECT_EQ(Echoed(), "dropped (not written to the log " + logName + ": Permission denied)\n");
}

TEST_F(ErrorEchoTest, ALinkOrAFifoInTheFilesPlaceIsNamedAsTheReason) {
    ASSERT_EQ(symlink(tmp.file("elsewhere").c_str(), logName.c_str()), 0);
    log.WriteLog("through a link");
    ASSERT_EQ(unlink(logName.c_str()), 0);
    ASSERT_EQ(mkfifo(logName.c_str(), 0600), 0);
    log.WriteLog("into a fifo");
    EXPECT_EQ(Echoed(), "through a link (not written to the log " + logName +
                            ": a symbolic link stands in its place)\n"
                            "into a fifo (not written to the log " +
                            logName + ": it is not a regular file)\n");
}

TEST_F(ErrorEchoTest, FailuresWithoutALogAreStillEchoed) {
    gLogFile.reset();
    WriteLog("nobody hears");
    WriteErrorLog("unable to open database file");
    EXPECT_EQ(Echoed(), "unable to open database file\n");
}

TEST_F(ErrorEchoTest, NothingIsEchoedWhileTheEchoIsOff) {
    SetErrorEcho(-1);
    TLogFile nowhere(tmp.file("gone/20240305.LOG"));
    nowhere.WriteErrorLog("dropped");
    log.WriteErrorLog("written");
    EXPECT_EQ(Echoed(), "");
}

} // namespace
