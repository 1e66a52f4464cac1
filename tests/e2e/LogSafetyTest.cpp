// The running program's log stays bounded and readable, and no message of
// the program shows the database password: a request of line breaks takes
// at most 4 KiB of the file, bytes that numeric references make are written
// so that iconv converts the whole file, and a connection URI that libpq
// cannot parse is quoted with its password as ***.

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
