// The daily operation log: its name, the entry format, files it cannot write,
// another process holding the file, many threads writing at once, and the
// echo of failures and of entries the file could not take; what the file
// shows of bytes that are no GBK text, the cut of a received request, the
// free-space rule, and the cut of the values a request gave.

#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/LogFileUnit.h"
#include "support/Privileges.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iconv.h>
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
    // Whatever iconv's GBK would stop at is written as \xNN, and so is every
    // control character but the TAB.
    {"ControlCharactersAreEscaped",
     "a\x1B[2Jb\x07"
     "c\x7F\td",
     "2024-03-05 07:08:09 a\\x1B[2Jb\\x07c\\x7F\td\r\n"},
    {"BytesBeginningNoGbkCharacterAreEscaped", "\xFF \x81 \x81\x7F \xA1\r\nx\xA1",
     "2024-03-05 07:08:09 \\xFF \\x81 \\x81\\x7F \\xA1\r\n\tx\\xA1\r\n"},
    // 0x80 is the euro sign to iconv's GBK.
    {"EuroSignStays", "\x80 5", "2024-03-05 07:08:09 \x80 5\r\n"},
    // A pair iconv's GBK has no character for (the user-defined area).
    {"UnmappedPairIsEscapedByteByByte", "\xAA\xA1z", "2024-03-05 07:08:09 \\xAA\\xA1z\r\n"},
    // "\x" in the file always begins an escape; a GBK character whose
    // trail byte is a backslash is a character.
    {"BackslashBeforeXIsEscaped", "C:\\dir \\x41 \\\\ \x95\\x",
     "2024-03-05 07:08:09 C:\\dir \\x5Cx41 \\\\ \x95\\x\r\n"},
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

// ---- What the file takes of a received request ----

// The whole file converted as `iconv -f GBK -t UTF-8` converts it; nullopt
// when iconv stops before its end.
std::optional<std::string> IconvGbkToUtf8(const std::string& bytes) {
    const iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string in = bytes;
    std::string out(bytes.size() * 3 + 16, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    std::size_t inLeft = in.size(), outLeft = out.size();
    const bool whole =
        iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
    iconv_close(cd);
    if (!whole) {
        return std::nullopt;
    }
    out.resize(out.size() - outLeft);
    return out;
}

// The request handler logs the request it receives; a request it cannot
// load ends there.
void Receive(const std::string& request) {
    try {
        TDoorlockMessageHandler().CheckMessage(request);
    } catch (const std::exception&) {
        // not a request: only its entry is of interest
    }
}

struct CutCase {
    const char* name;
    std::string request;
    std::string logged; // the request's lines as the file shows them
    std::size_t leftOut;
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceivedRequestCutTest : public LogFileTest, public ::testing::WithParamInterface<CutCase> {};

// The request's text takes at most 4096 bytes of the file, line breaks and
// escapes as written; the note counts the request's bytes not written.
TEST_P(ReceivedRequestCutTest, TakesAtMost4096BytesOfTheFile) {
    gLogFile = std::make_unique<TLogFile>(logName);
    Receive(GetParam().request);
    std::string entry = "2024-03-05 07:08:09 " + GBK("收到消息: ") + "\r\n\t" + GetParam().logged;
    if (GetParam().leftOut > 0) {
        entry +=
            "\r\n\t" + GBK("（以下 ") + std::to_string(GetParam().leftOut) + GBK(" 字节未记录）");
    }
    entry += "\r\n";
    const std::string file = ReadFileBytes(logName);
    EXPECT_EQ(file.substr(0, entry.size()), entry);
    EXPECT_LE(GetParam().logged.size(), kLoggedRequestBytes);
}

std::string Repeat(const std::string& unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

const CutCase kCutCases[] = {
    {"Short", "<a/>", "<a/>", 0},
    {"LongPlainText", std::string(5000, 'A'), std::string(4096, 'A'), 904},
    // Each break is written as three bytes: 1365 of them fit.
    {"LineFeeds", std::string(16384, '\n'), Repeat("\r\n\t", 1365), 16384 - 1365},
    {"CrLfPairs", Repeat("\r\n", 3000), Repeat("\r\n\t", 1365), 6000 - 2 * 1365},
    // Each ESC is written as four bytes: 1024 of them fit.
    {"Escapes", std::string(2000, '\x1B'), Repeat("\\x1B", 1024), 2000 - 1024},
    // Neither a character nor an escape is split at the cut.
    {"CharacterAtTheCut", std::string(4095, 'A') + GBK("中") + "B", std::string(4095, 'A'), 3},
    {"EscapeAtTheCut", std::string(4094, 'A') + "\x1B", std::string(4094, 'A'), 1},
};

INSTANTIATE_TEST_SUITE_P(Requests, ReceivedRequestCutTest, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogFileTest, SixteenKilobytesOfLineBreaksGrowTheLogByAtMost4KiBAndTheEntrysFrame) {
    gLogFile = std::make_unique<TLogFile>(logName);
    Receive(std::string(16384, '\n'));
    const std::size_t frame = std::string("2024-03-05 07:08:09 ").size() +
                              GBK("收到消息: ").size() + 3 + 3 +
                              GBK("（以下 16384 字节未记录）").size() + 2;
    EXPECT_LE(ReadFileBytes(logName).size(), 4096 + frame);
}

// Bytes that numeric references put into a request's values reach later
// entries as they are; iconv still converts the whole file.
TEST_F(LogFileTest, TheWholeFileConvertsWithIconv) {
    log.WriteLog(GBK("收到消息: ") + "\r\n<RoomNo>01&#129;&#27;</RoomNo>");
    log.WriteLog(GBK("房间(01") + "\x81\x1B" + GBK(")发卡成功"));
    log.WriteLog(std::string("\xFF\x80\0\x7F", 4) + "\\x41");
    log.WriteLog(GBK("完成一次操作"));
    const std::optional<std::string> utf8 = IconvGbkToUtf8(ReadFileBytes(logName));
    ASSERT_TRUE(utf8.has_value()) << "iconv stopped in the file";
    EXPECT_NE(utf8->find("房间(01\\x81\\x1B)发卡成功"), std::string::npos) << *utf8;
    EXPECT_NE(utf8->find("\\xFF€\\x00\\x7F\\x5Cx41"), std::string::npos) << *utf8;
    EXPECT_NE(utf8->find("完成一次操作\r\n"), std::string::npos);
}

// ---- Free space ----

class LogFreeSpaceTest : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        SetClockForTesting([this] { return clock_; });
        echoFd_ = ::open(echoName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(echoFd_, 0);
        SetErrorEcho(echoFd_);
        gLogFile = std::make_unique<TLogFile>(logName);
        gLogFile->SetFreeSpaceSourceForTesting([this](const std::string& folder) {
            ++looks_;
            folder_ = folder;
            return std::optional<TFreeSpace>(TFreeSpace{available_, size_});
        });
    }
    void TearDown() override {
        SetErrorEcho(-1);
        ::close(echoFd_);
        LogFileTest::TearDown();
    }
    void NextSecond() { clock_ += 1.0 / 86400; }
    std::size_t Count(const std::string& text, const std::string& in) const {
        std::size_t n = 0;
        for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    static constexpr std::uint64_t kMiB = 1 << 20;
    double clock_ = EncodeDateTime(2024, 3, 5, 7, 8, 9);
    std::uint64_t available_ = 500 * kMiB;
    std::uint64_t size_ = 100000 * kMiB;
    int looks_ = 0;
    std::string folder_;
    TempDir echoDir_;
    const std::string echoName_ = echoDir_.file("stderr");
    int echoFd_ = -1;
};

TEST_F(LogFreeSpaceTest, RequestTextsAreLeftOutWhileSpaceIsLowAndOutcomesAreNot) {
    gLogFile->SetMinFreeSpace(100 * kMiB);
    Receive("<one/>");
    EXPECT_EQ(looks_, 1);
    EXPECT_EQ(folder_, tmp.dir());

    // Within the second nobody looks again, however many entries come.
    available_ = 50 * kMiB;
    for (int i = 0; i < 50; ++i) {
        Receive("<two/>");
    }
    EXPECT_EQ(looks_, 1);

    NextSecond();
    Receive("<three/>");
    WriteLog(GBK("房间(01)发卡成功"));
    NextSecond();
    available_ = 105 * kMiB; // above the minimum, not yet a tenth above it
    Receive("<four/>");
    NextSecond();
    available_ = 111 * kMiB;
    Receive("<five/>");
    EXPECT_EQ(looks_, 4);

    const std::string file = ReadFileBytes(logName);
    const std::string leftOut = GBK("收到消息: ") + "\r\n\t" + GBK("（磁盘剩余空间不足，以下 ");
    EXPECT_NE(file.find("<one/>"), std::string::npos);
    EXPECT_EQ(Count("<two/>", file), 50u);
    EXPECT_EQ(file.find("<three/>"), std::string::npos);
    EXPECT_EQ(file.find("<four/>"), std::string::npos);
    EXPECT_EQ(Count(leftOut + "8" + GBK(" 字节未记录）"), file), 1u) << "<three/>";
    EXPECT_EQ(Count(leftOut + "7" + GBK(" 字节未记录）"), file), 1u) << "<four/>";
    EXPECT_NE(file.find("<five/>"), std::string::npos);
    EXPECT_NE(file.find(GBK("房间(01)发卡成功")), std::string::npos);

    // One warning when it starts, one notice when it ends: in the file,
    // before the entry that found it, and echoed.
    const std::string warning = "日志所在磁盘的剩余空间不足：剩余 50 MiB，低于 100 MiB；收到的请求"
                                "内容不再记入日志，直到剩余空间回到 110 MiB 以上";
    const std::string notice = "日志所在磁盘的剩余空间已回到 111 MiB；收到的请求内容重新记入日志";
    EXPECT_EQ(Count(Utf8ToGbk(warning), file), 1u);
    EXPECT_LT(file.find(Utf8ToGbk(warning)), file.find(leftOut));
    EXPECT_EQ(Count(Utf8ToGbk(notice), file), 1u);
    EXPECT_LT(file.find(Utf8ToGbk(notice)), file.find("<five/>"));
    EXPECT_EQ(ReadFileBytes(echoName_), warning + "\n" + notice + "\n");
}

// While space is low, a value a request gave is cut after 32 bytes of the
// file instead of 256; a room number of ordinary length stays whole.
TEST_F(LogFreeSpaceTest, ValuesARequestGaveAreCutShorterWhileSpaceIsLow) {
    gLogFile->SetMinFreeSpace(100 * kMiB);
    available_ = 50 * kMiB;
    WriteLog(TLogEntry{GBK("新建房间"), RequestValue("0101")});
    WriteErrorLog(TLogEntry{GBK("房间("), RequestValue(std::string(40, 'A')), GBK(")发卡失败")});
    const std::string file = ReadFileBytes(logName);
    const std::string cut = GBK("房间(") + std::string(32, 'A') +
                            GBK("（磁盘剩余空间不足，以下 8 字节未记录）)发卡失败");
    EXPECT_NE(file.find("07:08:09 " + GBK("新建房间0101") + "\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("07:08:09 " + cut + "\r\n"), std::string::npos) << file;
    EXPECT_NE(ReadFileBytes(echoName_).find(GbkToUtf8(cut) + "\n"), std::string::npos);
}

TEST_F(LogFreeSpaceTest, TheDefaultMinimumIs256MiBOr5PercentWhenLess) {
    struct Case {
        std::uint64_t size, available;
        bool low;
    };
    const Case cases[] = {
        {1024 * kMiB, 52 * kMiB, false}, // 5 % is 51.2 MiB
        {1024 * kMiB, 51 * kMiB, true},
        {102400 * kMiB, 257 * kMiB, false},
        {102400 * kMiB, 255 * kMiB, true},
    };
    for (const Case& c : cases) {
        NextSecond();
        size_ = c.size;
        available_ = c.available;
        gLogFile->SetMinFreeSpace(std::nullopt); // starts afresh
        const auto before = ReadFileBytes(logName).size();
        Receive("<r/>");
        const std::string entry = ReadFileBytes(logName).substr(before);
        EXPECT_EQ(entry.find("<r/>") == std::string::npos, c.low)
            << c.size / kMiB << " MiB, " << c.available / kMiB << " MiB free";
    }
}

TEST_F(LogFreeSpaceTest, NoMinimumNeverLooks) {
    gLogFile->SetMinFreeSpace(0);
    available_ = 0;
    Receive("<r/>");
    NextSecond();
    Receive("<r/>");
    EXPECT_EQ(looks_, 0);
    EXPECT_EQ(Count("<r/>", ReadFileBytes(logName)), 2u);
}

struct SpaceSettingCase {
    const char* name;
    const char* lines; // of Option.ini
    std::optional<std::uint64_t> bytes;
    bool warned;
};
void PrintTo(const SpaceSettingCase& c, std::ostream* os) {
    *os << c.name;
}

class LogSpaceSettingTest : public ::testing::TestWithParam<SpaceSettingCase> {};

TEST_P(LogSpaceSettingTest, ReadsMiBOrWarnsAndKeepsTheDefault) {
    TempDir dir;
    WriteFileBytes(dir.file("Option.ini"), GetParam().lines);
    const TLogSpaceSetting setting = ReadLogSpaceSetting(dir.file("Option.ini"));
    EXPECT_EQ(setting.MinFreeBytes, GetParam().bytes);
    EXPECT_EQ(!setting.Warning.empty(), GetParam().warned) << setting.Warning;
    if (GetParam().warned) {
        EXPECT_EQ(setting.Warning.rfind("[SysOption] LogMinFreeMB=", 0), 0u) << setting.Warning;
    }
}

const SpaceSettingCase kSpaceSettingCases[] = {
    {"Missing", "[SysOption]\r\nDoorlockPortNo=8886\r\n", std::nullopt, false},
    {"Empty", "[SysOption]\r\nLogMinFreeMB=\r\n", std::nullopt, false},
    {"Number", "[SysOption]\r\nLogMinFreeMB=1024\r\n", 1024ull << 20, false},
    {"Hexadecimal", "[sysoption]\r\nlogminfreemb=0x10\r\n", 16ull << 20, false},
    {"Off", "[SysOption]\r\nLogMinFreeMB=0\r\n", 0, false},
    {"Negative", "[SysOption]\r\nLogMinFreeMB=-1\r\n", std::nullopt, true},
    {"NotANumber", "[SysOption]\r\nLogMinFreeMB=lots\r\n", std::nullopt, true},
    {"TooMuch", "[SysOption]\r\nLogMinFreeMB=2000000\r\n", std::nullopt, true},
};

INSTANTIATE_TEST_SUITE_P(Values, LogSpaceSettingTest, ::testing::ValuesIn(kSpaceSettingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Values a request gave ----

// A value a request gave (a room number) is quoted up to 256 bytes of the
// file, as written, and cut with a note after; the echo shows the same.
struct ValueCase {
    const char* name;
    std::string room;
    std::string shown; // what the file shows between the parentheses
};
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestValueTest : public ErrorEchoTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RequestValueTest, IsCutAfter256BytesOfTheFileWithANote) {
    gLogFile = std::make_unique<TLogFile>(logName);
    WriteErrorLog(TLogEntry{GBK("客户端已断开，请求未执行：房间("), RequestValue(GetParam().room),
                            GBK(")发卡")});
    EXPECT_EQ(ReadFileBytes(logName), "2024-03-05 07:08:09 " +
                                          GBK("客户端已断开，请求未执行：房间(") +
                                          GetParam().shown + GBK(")发卡") + "\r\n");
    // The echo: the same part of the value, as its one line of UTF-8 shows it.
    EXPECT_EQ(Echoed(),
              "客户端已断开，请求未执行：房间(" + GbkToUtf8(GetParam().shown) + ")发卡\n");
}

const ValueCase kValueCases[] = {
    {"Ordinary", "0101", "0101"},
    {"Chinese", GBK("甲楼0101"), GBK("甲楼0101")},
    {"ExactlyTheBound", std::string(256, 'A'), std::string(256, 'A')},
    {"OneByteMore", std::string(257, 'A'), std::string(256, 'A') + GBK("（以下 1 字节未记录）")},
    // A character is never split.
    {"CharacterAtTheBound", std::string(255, 'A') + GBK("甲"),
     std::string(255, 'A') + GBK("（以下 2 字节未记录）")},
    // 15,500 numeric references &#1;: 64 of them take the 256 bytes as \x01.
    {"ControlCharacters", std::string(15500, '\x01'),
     [] {
         std::string shown;
         for (int i = 0; i < 64; ++i) {
             shown += "\\x01";
         }
         return shown + GBK("（以下 15436 字节未记录）");
     }()},
};

INSTANTIATE_TEST_SUITE_P(Rooms, RequestValueTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An entry the file cannot take is echoed cut as well, and so is a failure
// echoed without a log.
TEST_F(ErrorEchoTest, AValueARequestGaveIsCutAlsoWhereOnlyTheEchoShowsIt) {
    const std::string room(4000, 'R');
    const std::string echoed =
        "房间(" + std::string(256, 'R') + "（以下 3744 字节未记录）)发卡失败";
    WriteErrorLog(TLogEntry{GBK("房间("), RequestValue(room), GBK(")发卡失败")});
    TLogFile nowhere(tmp.file("gone/20240305.LOG"));
    nowhere.WriteLog(TLogEntry{GBK("新建房间"), RequestValue(room)});
    EXPECT_EQ(Echoed(), echoed + "\n" + "新建房间" + std::string(256, 'R') +
                            "（以下 3744 字节未记录） (not written to the log " +
                            tmp.file("gone/20240305.LOG") + ": No such file or directory)\n");
}

// Nothing is hidden in an entry: a room number, a card number or a date that
// holds the database password's characters is written as it is.
TEST_F(ErrorEchoTest, EveryTextIsWrittenAsItIs) {
    gLogFile = std::make_unique<TLogFile>(logName);
    WriteLog(TLogEntry{GBK("房间("), RequestValue("01"), GBK(")发卡成功")});
    WriteErrorLog(GBK("发卡成功,卡号为: CardNo = 850829601"));
    EXPECT_EQ(ReadFileBytes(logName), "2024-03-05 07:08:09 " + GBK("房间(01)发卡成功") + "\r\n" +
                                          "2024-03-05 07:08:09 " +
                                          GBK("发卡成功,卡号为: CardNo = 850829601") + "\r\n");
    EXPECT_EQ(Echoed(), "发卡成功,卡号为: CardNo = 850829601\n");
}

// The failure entries a thread makes while a catch lasts, kept aside or
// written, are what the console's live list gives as a request's reason: as
// the file shows them, and no more than a kibibyte, cut between characters.
TEST_F(LogFileTest, AFailureCatchTakesTheFailureEntriesOfItsThreadOnly) {
    gLogFile = std::make_unique<TLogFile>(logName);
    std::string caught;
    std::string other;
    {
        const TLogFailureCatch catching(caught);
        WriteLog(GBK("读卡成功"));
        WriteErrorLog(TLogEntry{GBK("房间("), RequestValue(std::string(300, 'R')), GBK(")忙")});
        TLogHeld held;
        {
            const TLogHold hold(held);
            WriteErrorLog(GBK("读卡失败2"));
        }
        std::thread([] { WriteErrorLog(GBK("另一个线程")); }).join();
        {
            const TLogFailureCatch inner(other);
            WriteErrorLog(GBK("里面"));
        }
    }
    WriteErrorLog(GBK("之后"));
    EXPECT_EQ(caught, GBK("房间(") + std::string(256, 'R') + GBK("（以下 44 字节未记录）)忙") +
                          "; " + GBK("读卡失败2"));
    EXPECT_EQ(other, GBK("里面"));

    std::string cut;
    {
        const TLogFailureCatch catching(cut);
        WriteErrorLog("x" + std::string(1100, '\xB0'));
    }
    // One byte of ASCII, then two-byte characters up to the kibibyte.
    EXPECT_EQ(cut, "x" + std::string(1022, '\xB0'));
}

} // namespace
