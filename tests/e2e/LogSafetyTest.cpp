// The running program's log stays bounded and readable, and no message of
// the program shows the database password: a request of line breaks takes
// at most 4 KiB of the file, a room of any length at most 256 bytes of each
// entry that quotes it, bytes that numeric references make are written so
// that iconv converts the whole file, a connection URI that libpq cannot
// parse is quoted with its password as ***, and nothing else is hidden.
// Standard error shows control characters as the log does.

#include "CommandRunner.h"
#include "ServiceFixture.h"
#include "platform/CodePage.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

class LogSafetyTest : public ServiceFixture {
protected:
    std::string Log() const { return folder_.Log(); }
    bool LogHolds(const std::string& gbk, std::chrono::milliseconds limit = 10s) const {
        return WaitUntil([&] { return Log().find(gbk) != std::string::npos; }, limit);
    }
};

TEST_F(LogSafetyTest, SixteenKilobytesOfLineBreaksTakeAtMost4KiBOfTheFile) {
    StartProgram();
    const std::size_t before = Log().size();
    Send(std::string(16384, '\n') + std::string(1, '\0'), 5s);
    const std::string note = GBK(" 字节未记录）") + "\r\n";
    ASSERT_TRUE(LogHolds(note)) << Log();

    const std::string added = Log().substr(before);
    const std::size_t head = added.find(GBK("收到消息: "));
    ASSERT_NE(head, std::string::npos);
    const std::size_t end = added.find(note, head) + note.size();
    // The entry after its stamp: "收到消息: ", 4096 bytes at most of the
    // request's text, and the note's line.
    EXPECT_LE(end - head,
              GBK("收到消息: ").size() + 3 + 4096 + 3 + GBK("（以下 16384 字节未记录）").size() + 2)
        << added.substr(head, 200);
    StopAndExpectCleanExit();
}

TEST_F(LogSafetyTest, TheWholeLogConvertsWithIconv) {
    StartProgram();
    // Numeric references of bytes that begin no GBK character, and of a
    // control character, in a value that the log's entries quote.
    std::string wire = IssueCardWire("R1", "0301");
    const std::size_t room = wire.find("0301");
    ASSERT_NE(room, std::string::npos);
    wire.replace(room, 4, "03&#129;&#27;01");
    Send(wire);
    Send(ReadCardWire());
    ASSERT_TRUE(LogHolds(GBK("读卡"))) << Log();
    StopAndExpectCleanExit();

    const std::string log = Log();
    EXPECT_EQ(log.find('\x1B'), std::string::npos);
    const CommandResult converted =
        RunCommand({"/usr/bin/iconv", "-f", "GBK", "-t", "UTF-8", LogFileName()});
    EXPECT_EQ(converted.exitCode, 0) << converted.err;
    EXPECT_NE(converted.out.find("读卡"), std::string::npos) << converted.out;
}

TEST_F(LogSafetyTest, AnUnparsableConnectionUriIsNeverShownWithItsPassword) {
    StartProgram(kUseStoreOptions +
                 "[RecordStore]\r\nConnection=postgresql://doorlock:50%off@127.0.0.1:1/x\r\n");
    const std::optional<TResponse> answer = SendAndParse(IssueCardWire("R1", "0101"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ResultCode, "500");
    ASSERT_TRUE(LogHolds(GBK("完成一次操作")));
    StopAndExpectCleanExit();

    const std::string log = Log();
    const std::string err = program_->StandardError();
    EXPECT_EQ(log.find("50%off"), std::string::npos) << log;
    EXPECT_EQ(err.find("50%off"), std::string::npos) << err;
    // libpq's message quotes the password: it is there, hidden.
    EXPECT_NE(log.find("\"***\""), std::string::npos) << log;
    EXPECT_NE(err.find("\"***\""), std::string::npos) << err;
}

// A room of 15,500 bytes 0x01: the received request takes
// 4 KiB of the file, and "新建房间…" and "房间(…)发卡成功" 256 bytes of the
// room each, then a note.
TEST_F(LogSafetyTest, EntriesQuotingALongRoomTakeAtMost256BytesOfIt) {
    StartProgram(kUseStoreOptions);
    std::string wire = IssueCardWire("R1", "0301");
    const std::size_t room = wire.find("0301");
    ASSERT_NE(room, std::string::npos);
    // Raw, so that the request stays within its 16 KiB.
    wire.replace(room, 4, std::string(15500, '\x01'));
    const std::size_t before = Log().size();
    const std::optional<TResponse> answer = SendAndParse(wire);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ResultCode, "200");
    ASSERT_TRUE(LogHolds(GBK("完成一次操作")));
    StopAndExpectCleanExit();

    const std::string added = Log().substr(before);
    // The room key is building, floor and room: "0102" and 63 escapes.
    std::string shown = "0102";
    for (int i = 0; i < 63; ++i) {
        shown += "\\x01";
    }
    const std::string note = GBK("（以下 15437 字节未记录）");
    EXPECT_NE(added.find(GBK("新建房间") + shown + note + "\r\n"), std::string::npos)
        << added.substr(0, 600);
    EXPECT_NE(added.find(GBK("房间(") + std::string(shown, 4) + "\\x01" +
                         GBK("（以下 15436 字节未记录）") + GBK(")发卡成功\r\n")),
              std::string::npos)
        << added.substr(0, 600);
    EXPECT_LT(added.size(), 4096u + 2048u) << "the request's 4 KiB, two cut entries and the rest";
}

// The password is hidden only where libpq's message may quote it: a room
// number, a card number or a date that holds its characters is logged and
// echoed as it is.
TEST_F(LogSafetyTest, ThePasswordsCharactersAreHiddenNowhereElse) {
    StartProgram(kSaveRecordsOnly +
                 "[RecordStore]\r\nConnection=postgresql://doorlock:01@127.0.0.1:1/x\r\n");
    const std::optional<TResponse> answer = SendAndParse(IssueCardWire("R1", "01"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ResultCode, "500");
    ASSERT_TRUE(LogHolds(GBK("完成一次操作")));
    StopAndExpectCleanExit();

    const std::string log = Log();
    const std::string err = program_->StandardError();
    EXPECT_NE(log.find(GBK("房间(01)发卡失败")), std::string::npos) << log;
    EXPECT_NE(err.find("房间(01)发卡失败"), std::string::npos) << err;
    EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log; // libpq's message, whole
    EXPECT_EQ(log.find("***"), std::string::npos) << log;
    EXPECT_EQ(err.find("***"), std::string::npos) << err;
}

// A bridge's line names the DLL's path: ESC and BEL in it reach standard
// error as \x1B and \x07, at start-up as in --check.
TEST_F(LogSafetyTest, StandardErrorShowsControlCharactersAsTheLogDoes) {
    StartProgram("[Encoder]\r\nLibrary=bridge\r\nWine=/nonexistent/wine\r\n"
                 "Dll=/opt/\x1B]0;owned\x07\x1B[2J.dll\r\n");
    EXPECT_TRUE(program_->WaitForStandardError("/opt/\\x1B]0;owned\\x07\\x1B[2J.dll"))
        << program_->StandardError();
    StopAndExpectCleanExit();
    EXPECT_EQ(program_->StandardError().find_first_of("\x1B\x07"), std::string::npos)
        << program_->StandardError();
}

// A minimum above what the disk has free: request texts are left out from
// the first request, the outcomes are not, and standard error says why.
TEST_F(LogSafetyTest, RequestTextsAreLeftOutBelowLogMinFreeMB) {
    struct statvfs st {};
    ASSERT_EQ(statvfs(folder_.dir().c_str(), &st), 0);
    if (static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize >= (1ull << 40)) {
        GTEST_SKIP() << "more than 1 TiB free";
    }
    StartProgram("LogMinFreeMB=1048576\r\n");
    ASSERT_TRUE(IsAnswer(Send(ReadCardWire())));
    ASSERT_TRUE(LogHolds(GBK("完成一次操作")));
    StopAndExpectCleanExit();
    const std::string log = Log();
    EXPECT_EQ(log.find("<DoorRequest"), std::string::npos) << log;
    EXPECT_NE(log.find(GBK("（磁盘剩余空间不足，以下 ")), std::string::npos) << log;
    EXPECT_NE(log.find(GBK("读卡")), std::string::npos) << log; // the outcome
    EXPECT_NE(program_->StandardError().find("日志所在磁盘的剩余空间不足"), std::string::npos)
        << program_->StandardError();
}

TEST_F(LogSafetyTest, ALogMinFreeMBThatIsNoNumberIsNamedAtStartUp) {
    StartProgram("LogMinFreeMB=lots\r\n");
    EXPECT_TRUE(program_->WaitForStandardError("warning: [SysOption] LogMinFreeMB=lots is not"))
        << program_->StandardError();
    StopAndExpectCleanExit();
}

} // namespace
