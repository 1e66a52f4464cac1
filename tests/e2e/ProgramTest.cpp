// The real program, started from a copy of its folder without a display,
// spoken to over TCP as the management software does, with the encoder
// simulator as its encoder.

#include "ProgramRunner.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "platform/CodePage.h"
#include "support/ClientDb.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace e2e;

const std::string kNul(1, '\0');

// The answer bytes as the management software receives them (UTF-8).
std::string Answer(const std::string& code, const std::string& message, long long cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code +
           "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" +
           std::to_string(cardNo) + "</CardNo></DoorResponse>" + kNul;
}

struct IssueValues {
    std::string room = "0101";
    std::string checkInDate = "2008-05-20";
    int children = 11;
};

// An IssueCard request (UTF-8, without its 0x00); element names are free.
std::string IssueCardRequest(const IssueValues& v = {}) {
    const std::vector<std::string> values = {"",           "R1",       "00",          "01",
                                             v.room,       "张三",     v.checkInDate, "14:30:00",
                                             "2008-05-21", "12:00:00", "False"};
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><Request type="IssueCard">)";
    for (int i = 0; i < v.children; ++i) {
        xml += "<V" + std::to_string(i) + ">" + values[static_cast<std::size_t>(i)] + "</V" +
               std::to_string(i) + ">";
    }
    return xml + "</Request>";
}

const std::string kReadCard = R"(<Request type="ReadCard"/>)";
const std::string kEraseCard = R"(<Request type="EraseCard"></Request>)";

// The card number of a 200 IssueCard answer, -1 when it is not one.
long long IssuedCardNo(const std::string& answer) {
    static const std::regex pattern("^<DoorResponse><RequestID></RequestID><ResultCode>200</"
                                    "ResultCode><ResultMessage>发卡成功</ResultMessage><CardNo>(-?"
                                    "[0-9]+)</CardNo></DoorResponse>\\x00$");
    std::smatch match;
    if (!std::regex_match(answer, match, pattern)) {
        return -1;
    }
    return std::stoll(match[1].str());
}

class ProgramTest : public ::testing::Test {
protected:
    void StartProgram(const std::string& moreOptions = "", bool offscreen = true) {
        port_ = FreeTcpPort();
        ASSERT_NE(port_, 0);
        folder_.WriteOptions(port_, moreOptions);
        program_ = std::make_unique<RunningProgram>(folder_, "stderr.txt", offscreen);
        ASSERT_TRUE(program_->Started());
        ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();
    }

    std::optional<std::string> Send(const std::string& bytes,
                                    const std::string& host = "127.0.0.1") {
        return Exchange(host, port_, bytes);
    }

    void StopAndExpectCleanExit() {
        const std::optional<int> code = program_->Stop(SIGTERM);
        EXPECT_EQ(code, 0) << program_->StandardError();
    }

    ProgramFolder folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<RunningProgram> program_;
};

TEST_F(ProgramTest, IssueReadAndEraseACardThroughTheEncoder) {
    StartProgram();

    const std::optional<std::string> issued = Send(IssueCardRequest() + kNul);
    ASSERT_TRUE(issued.has_value());
    const long long cardNo = IssuedCardNo(*issued);
    ASSERT_GT(cardNo, 0) << *issued;
    EXPECT_EQ(*issued, Answer("200", "发卡成功", cardNo));

    EXPECT_EQ(Send(kReadCard + kNul), Answer("200", "读卡成功", cardNo));
    if (HaveIpv6Loopback()) {
        EXPECT_EQ(Send(kReadCard + kNul, "::1"), Answer("200", "读卡成功", cardNo));
    }

    EXPECT_EQ(Send(kEraseCard + kNul), Answer("200", "注销卡成功 ", 0));
    // The erase overwrote the card in the encoder with one for room 000000.
    const std::vector<std::string> writes = folder_.Journal("Write_Guest_Card");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("\tcardno=" + std::to_string(cardNo) + "\t"), std::string::npos);
    EXPECT_NE(writes[0].find("\troom=0101\t"), std::string::npos);
    EXPECT_NE(writes[1].find("\troom=000000\t"), std::string::npos) << writes[1];
    EXPECT_NE(writes[1].find("\tresult=0\t"), std::string::npos) << writes[1];
    const std::vector<std::string> log = LogLineTexts(folder_.Log());
    EXPECT_NE(std::find(log.begin(), log.end(), GBK("注销卡成功")), log.end());

    StopAndExpectCleanExit();
}

struct BadInput {
    const char* name;
    std::string bytes;
    bool closeSendingSide;
    bool logged; // the request reaches the handler, which logs it
};

class ProgramBadInputTest : public ProgramTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ProgramBadInputTest, IsAnsweredWithNothingAndTheServerGoesOn) {
    const BadInput& input = GetParam();
    StartProgram();

    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port_));
    ASSERT_TRUE(client.Send(input.bytes));
    if (input.closeSendingSide) {
        client.ShutdownSend();
    }
    EXPECT_EQ(client.ReadUntilClosed(), "");
    if (!input.logged) {
        EXPECT_EQ(folder_.Log(), "");
    }
    // Nothing was written to a card.
    EXPECT_TRUE(folder_.Journal("Write_Guest_Card").empty());

    EXPECT_EQ(Send(kReadCard + kNul), Answer("500", "读卡失败", 0));
    StopAndExpectCleanExit();
}

IssueValues TenChildren() {
    IssueValues v;
    v.children = 10;
    return v;
}

IssueValues DayFirstDate() {
    IssueValues v;
    v.checkInDate = "20-05-2008";
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramBadInputTest,
    ::testing::Values(
        BadInput{"NotUtf8", "<Request type=\"ReadCard\">\xC3\xC5\xCB\xF8</Request>" + kNul, false,
                 true},
        BadInput{"NotXml", "ReadCard please" + kNul, false, true},
        BadInput{"UnknownType", "<Request type=\"readcard\"/>" + kNul, false, true},
        BadInput{"TenChildren", IssueCardRequest(TenChildren()) + kNul, false, true},
        BadInput{"DateDayFirst", IssueCardRequest(DayFirstDate()) + kNul, false, true},
        BadInput{"MoreThan16384Bytes", std::string(16385, ' '), false, false},
        BadInput{"ClientClosesBeforeTheNul", kReadCard, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A ReadCard request padded with blanks inside its root to `size` bytes.
std::string PaddedReadCard(std::size_t size) {
    const std::string head = "<Request type=\"ReadCard\">";
    const std::string tail = "</Request>";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST_F(ProgramTest, ARequestOfExactly16384BytesIsHandledAndOneByteMoreIsNot) {
    StartProgram();
    EXPECT_EQ(Send(PaddedReadCard(16384) + kNul), Answer("500", "读卡失败", 0));
    EXPECT_EQ(Send(PaddedReadCard(16385) + kNul), "");
    StopAndExpectCleanExit();
}

TEST_F(ProgramTest, BytesAfterTheNulAreIgnored) {
    StartProgram();
    EXPECT_EQ(Send(kReadCard + kNul + kEraseCard + kNul), Answer("500", "读卡失败", 0));
    EXPECT_TRUE(folder_.Journal("Write_Guest_Card").empty());
    StopAndExpectCleanExit();
}

TEST_F(ProgramTest, FiftyClientsAtOnceEachGetTheirOwnAnswer) {
    StartProgram();
    constexpr int kClients = 50;
    std::vector<TcpClient> clients(kClients);
    for (auto& client : clients) {
        ASSERT_TRUE(client.Connect("127.0.0.1", port_));
    }
    for (int i = 0; i < kClients; ++i) {
        IssueValues v;
        v.room = std::to_string(8001 + i);
        ASSERT_TRUE(clients[static_cast<std::size_t>(i)].Send(IssueCardRequest(v) + kNul));
    }

    std::vector<long long> cardNos;
    for (int i = 0; i < kClients; ++i) {
        const auto answer = clients[static_cast<std::size_t>(i)].ReadUntilClosed(60s);
        ASSERT_TRUE(answer.has_value()) << "client " << i;
        const long long cardNo = IssuedCardNo(*answer);
        ASSERT_GT(cardNo, 0) << *answer;
        cardNos.push_back(cardNo);
    }
    // Each answer carries the number of the card written for its own room.
    const std::vector<std::string> journal = folder_.Journal("Write_Guest_Card");
    ASSERT_EQ(journal.size(), static_cast<std::size_t>(kClients));
    for (int i = 0; i < kClients; ++i) {
        const std::string cardField =
            "\tcardno=" + std::to_string(cardNos[static_cast<std::size_t>(i)]) + "\t";
        const std::string roomField = "\troom=" + std::to_string(8001 + i) + "\t";
        EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                                [&](const std::string& line) {
                                    return line.find(cardField) != std::string::npos &&
                                           line.find(roomField) != std::string::npos;
                                }),
                  1)
            << "client " << i;
    }
    EXPECT_EQ(std::set<long long>(cardNos.begin(), cardNos.end()).size(),
              static_cast<std::size_t>(kClients));
    StopAndExpectCleanExit();
}

// Without a display nobody would see a program that runs without its
// listener: it ends with exit code 1 and names the port and the reason, so a
// service manager restarts it or reports it.
TEST_F(ProgramTest, ASecondCopyOnTheSamePortEndsWithExitCodeOneNamingPortAndReason) {
    StartProgram();
    ProgramFolder second;
    second.WriteOptions(port_);
    RunningProgram copy(second, "stderr.txt");
    // The first one's listener on the port is not the copy's.
    EXPECT_FALSE(copy.WaitUntilListening(port_));
    EXPECT_EQ(copy.WaitForExit(), 1) << copy.StandardError();
    const std::string standardError = copy.StandardError();
    EXPECT_NE(standardError.find("门锁接口监听服务器已经启动..."), std::string::npos);
    EXPECT_NE(standardError.find("门锁接口无法在端口 " + std::to_string(port_) +
                                 " 上监听：Address already in use"),
              std::string::npos)
        << standardError;

    // The first one serves on.
    EXPECT_EQ(Send(kReadCard + kNul), Answer("500", "读卡失败", 0));
    StopAndExpectCleanExit();
}

// Start-up says on standard error where the service listens and who may
// use it.
TEST_F(ProgramTest, StartUpNamesThePortAndWhoMayIssueCards) {
    StartProgram();
    ASSERT_TRUE(
        program_->WaitForStandardError("门锁接口在端口 " + std::to_string(port_) + " 上监听"))
        << program_->StandardError();
    const std::string standardError = program_->StandardError();
    EXPECT_NE(standardError.find("任何能连到本端口的地址都可以发卡"), std::string::npos);
    EXPECT_NE(standardError.find("AllowedClients=127.0.0.1, ::1, 192.168.10.0/24"),
              std::string::npos);
    StopAndExpectCleanExit();
}

// Without a display the entries that report a failure also go to standard
// error, one UTF-8 line each; the other entries stay in the log only.
TEST_F(ProgramTest, EncoderFailuresReachStandardErrorOneLineEach) {
    WriteFileBytes(folder_.file("Bt73Sim.ini"), "[Encoder]\nWriteResult=7\n");
    StartProgram();
    const std::string issued = Send(IssueCardRequest() + kNul).value_or("");
    EXPECT_NE(issued.find("<ResultCode>500</ResultCode><ResultMessage>发卡失败<"),
              std::string::npos)
        << issued;
    EXPECT_EQ(Send(kReadCard + kNul), Answer("500", "读卡失败", 0));
    EXPECT_EQ(Send(kEraseCard + kNul), Answer("500", "注销卡失败 ", 0));
    StopAndExpectCleanExit();

    const std::string standardError = program_->StandardError();
    for (const char* line : {"\n发卡失败7\n房间(0101)发卡失败\n", "\n读卡失败2\n读卡失败\n",
                             "\n注销失败7\n注销卡失败\n"}) {
        EXPECT_NE(standardError.find(line), std::string::npos) << line << standardError;
    }
    for (const char* entry : {"收到消息", "执行操作->", "完成一次操作"}) {
        EXPECT_EQ(standardError.find(entry), std::string::npos) << entry << standardError;
    }
}

// The lock options are read at start: an Option.ini changed while the
// server runs counts from its next start. The journal shows the lock type
// each card operation was given.
TEST_F(ProgramTest, LockOptionsEditedWhileItRunsCountFromItsNextStart) {
    StartProgram("[DoorlockOption]\r\nLockTypeName=RW-21\r\n");
    EXPECT_EQ(Send(kReadCard + kNul), Answer("500", "读卡失败", 0));
    folder_.WriteOptions(port_, "[DoorlockOption]\r\nLockTypeName=RW-33\r\n");
    EXPECT_EQ(Send(kReadCard + kNul), Answer("500", "读卡失败", 0));
    StopAndExpectCleanExit();
    program_ = std::make_unique<RunningProgram>(folder_, "stderr-again.txt", true);
    ASSERT_TRUE(program_->Started());
    ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();
    EXPECT_EQ(Send(kReadCard + kNul), Answer("500", "读卡失败", 0));
    StopAndExpectCleanExit();

    const std::vector<std::string> reads = folder_.Journal("Read_Guest_Card");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_NE(reads[0].find("\tlocktype=1\t"), std::string::npos) << reads[0];
    EXPECT_NE(reads[1].find("\tlocktype=1\t"), std::string::npos) << reads[1];
    EXPECT_NE(reads[2].find("\tlocktype=2\t"), std::string::npos) << reads[2];
}

// Settings that look wrong are named at start-up and used as they are.
TEST_F(ProgramTest, SettingsThatLookWrongAreNamedOnStandardErrorAndUsedAsBefore) {
    std::filesystem::remove(folder_.file("Defaults.ini"));
    StartProgram("[DoorlockOption]\r\nLockTypeName=RW-21\r\nSectorNo=999\r\n\r\n"
                 "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n");
    EXPECT_EQ(Send(kReadCard + kNul), Answer("500", "读卡失败", 0));
    StopAndExpectCleanExit();

    const std::string standardError = program_->StandardError();
    for (const std::string& line :
         {std::string("warning: [DoorlockOption] SectorNo=999 is outside 0-255: the encoder "
                      "library is given "
                      "sector 231\n"),
          std::string("warning: Option.ini has [DoorlockOption] at line 3 and again at line 7: the "
                      "keys under "
                      "line 7 are not read\n"),
          "warning: " + folder_.file("Defaults.ini") +
              " cannot be read (No such file or directory): the lock-system password is empty "
              "and no administrator password is accepted\n"}) {
        EXPECT_NE(standardError.find(line), std::string::npos) << line << standardError;
    }
    const std::vector<std::string> reads = folder_.Journal("Read_Guest_Card");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].find("\tsector=231\tpassword=\t"), std::string::npos) << reads[0];
}

// A FIFO where a settings file belongs would block whoever opens it for
// reading until something writes to it.
TEST_F(ProgramTest, AFifoInPlaceOfDefaultsIniDoesNotHoldUpStartUp) {
    ASSERT_TRUE(std::filesystem::remove(folder_.file("Defaults.ini")));
    ASSERT_EQ(::mkfifo(folder_.file("Defaults.ini").c_str(), 0600), 0);
    StartProgram();
    EXPECT_EQ(Send(kReadCard + kNul), Answer("500", "读卡失败", 0));
    StopAndExpectCleanExit();
    EXPECT_NE(program_->StandardError().find(folder_.file("Defaults.ini") +
                                             " is not a regular file: it is read as missing"),
              std::string::npos)
        << program_->StandardError();
}

// The tests on the program's default port, 8886, are one gtest suite,
// DefaultPortTest, whose cases take turns in ctest (one resource lock), so
// that the suite never races itself for the port.
TEST(DefaultPortTest, AFifoInPlaceOfOptionIniReadsAsMissingAndDoesNotHoldUpStartUp) {
    ProgramFolder folder;
    ASSERT_EQ(::mkfifo(folder.file("Option.ini").c_str(), 0600), 0);
    RunningProgram program(folder, "stderr.txt");
    ASSERT_TRUE(program.Started());
    // The default settings: port 8886, which another program may hold here;
    // the start line comes either way.
    EXPECT_TRUE(program.WaitForStandardError("门锁接口监听服务器已经启动..."))
        << program.StandardError();
    const std::optional<int> code = program.Stop(SIGTERM);
    ASSERT_TRUE(code.has_value()) << program.StandardError();
    EXPECT_TRUE(*code == 0 || *code == 1) << *code;
    EXPECT_NE(program.StandardError().find(folder.file("Option.ini") +
                                           " is not a regular file: it is read as missing"),
              std::string::npos)
        << program.StandardError();
}

struct ShutdownCase {
    const char* name;
    int signalNumber;
    bool offscreenSet; // QT_QPA_PLATFORM=offscreen given, or left for the program to choose
};

class ProgramShutdownTest : public ProgramTest,
                            public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ProgramShutdownTest, FinishesTheRequestInProgressAndKeepsItsData) {
    const ShutdownCase& c = GetParam();
    // The encoder takes its time, so the signal meets the request half done.
    WriteFileBytes(folder_.file("Bt73Sim.ini"), "[Encoder]\nDelayMs=1500\n");
    StartProgram("[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n",
                 c.offscreenSet);

    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port_));
    ASSERT_TRUE(client.Send(IssueCardRequest() + kNul));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (folder_.Log().find(GBK("执行操作->")) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // The card's number is drawn from the encoder, and its write (1.5 s)
    // follows at once: the signal comes while the card is at the encoder.
    while (folder_.Journal("SerialNo_FromNow").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(folder_.Journal("SerialNo_FromNow").size(), 1u);

    const std::optional<int> code = program_->Stop(c.signalNumber);
    EXPECT_EQ(code, 0) << program_->StandardError();

    const auto answer = client.ReadUntilClosed();
    ASSERT_TRUE(answer.has_value());
    const long long cardNo = IssuedCardNo(*answer);
    EXPECT_GT(cardNo, 0) << *answer;

    const std::string standardError = program_->StandardError();
    const std::size_t started = standardError.find("门锁接口监听服务器已经启动...\n");
    const std::size_t stopped = standardError.find("接口监听服务器已经停止。\n");
    ASSERT_NE(started, std::string::npos) << standardError;
    ASSERT_NE(stopped, std::string::npos) << standardError;
    EXPECT_LT(started, stopped);

    const std::vector<std::string> log = LogLineTexts(folder_.Log());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), GBK("完成一次操作"));

    SqliteFile db(folder_.file("Client.mdb"));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM T_IssueCardRecord"), "1");
    EXPECT_EQ(db.Value("SELECT CardNo FROM T_IssueCardRecord"), std::to_string(cardNo));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM T_Room WHERE RoomNo = '00010101'"), "1");
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramShutdownTest,
                         ::testing::Values(ShutdownCase{"Sigterm", SIGTERM, true},
                                           ShutdownCase{"SigtermPlatformUnset", SIGTERM, false},
                                           ShutdownCase{"Sigint", SIGINT, true},
                                           ShutdownCase{"Sighup", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// How many entries of the log hold `text`.
std::size_t CountInLog(const ProgramFolder& folder, const std::string& text) {
    const std::vector<std::string> entries = LogLineTexts(folder.Log());
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), text));
}

TEST_F(ProgramTest, RequestsThatNeedNoCardAreDoneWhileCardsWaitAndStopDropsTheWaitingCards) {
    // Each card takes 3 s at the encoder; more cards wait than the listener
    // has threads.
    constexpr int kDelayMs = 3000;
    WriteFileBytes(folder_.file("Bt73Sim.ini"),
                   "[Encoder]\nDelayMs=" + std::to_string(kDelayMs) + "\n");
    StartProgram("[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");

    std::vector<TcpClient> cards(7);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        IssueValues v;
        v.room = "010" + std::to_string(i + 1);
        ASSERT_TRUE(cards[i].Connect("127.0.0.1", port_));
        ASSERT_TRUE(cards[i].Send(IssueCardRequest(v) + kNul));
        // Checked in the order sent.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (CountInLog(folder_, GBK("执行操作->")) < i + 1 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(CountInLog(folder_, GBK("执行操作->")), i + 1);
    }
    // A card is at the encoder: its number is drawn, its write follows at
    // once. (Which card takes the first turn is not the check's order: the
    // waits for the rooms come between.)
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (folder_.Journal("SerialNo_FromNow").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(folder_.Journal("SerialNo_FromNow").size(), 1u);

    // Neither a request that does not load nor one that names no operation
    // waits for the encoder: each is done before the last card is answered
    // (about 18 s from now).
    EXPECT_EQ(Send("<Request type=\"IssueCard\">" + kNul), "");
    EXPECT_EQ(Send("<Request type=\"Nothing\"/>" + kNul), "");
    EXPECT_EQ(CountInLog(folder_, GBK("完成一次操作")), 1u) << "only the unknown type's";
    EXPECT_FALSE(cards.back().ReadUntilClosed(0ms).has_value());

    // Stopping finishes the card in progress only: the encoder's journal
    // holds its one write, and the cards still waiting are dropped unwritten
    // as the stop comes, each logged so.
    const std::optional<int> code = program_->Stop(SIGTERM);
    ASSERT_EQ(code, 0) << program_->StandardError();

    const std::vector<std::string> writes = folder_.Journal("Write_Guest_Card");
    ASSERT_EQ(writes.size(), 1u);
    std::size_t written = cards.size();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (writes[0].find("\troom=010" + std::to_string(i + 1) + "\t") != std::string::npos) {
            written = i;
        }
    }
    ASSERT_LT(written, cards.size()) << writes[0];
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (i == written) {
            EXPECT_GT(IssuedCardNo(cards[i].ReadUntilClosed().value_or("")), 0);
        } else {
            EXPECT_EQ(cards[i].ReadUntilClosed(), "") << "card " << i;
        }
    }
    SqliteFile db(folder_.file("Client.mdb"));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM T_IssueCardRecord"), "1");
    // Each card not written is logged, and said on standard error.
    const std::string standardError = program_->StandardError();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (i == written) {
            continue;
        }
        const std::string entry =
            "服务停止，请求未执行，连接已关闭且未应答：房间(010" + std::to_string(i + 1) + ")发卡";
        EXPECT_EQ(CountInLog(folder_, Utf8ToGbk(entry)), 1u) << entry;
        EXPECT_NE(standardError.find(entry), std::string::npos) << standardError;
    }
}

TEST(DefaultPortTest, WithoutOptionIniAndClientMdbListensOn8886AndLogsTheDatabaseError) {
    constexpr std::uint16_t kDefaultPort = 8886;
    if (!TcpPortFree(kDefaultPort)) {
        GTEST_SKIP() << "port 8886 is taken on this machine";
    }
    // The message the record store raises for a missing database.
    std::string expected;
    {
        TempDir elsewhere;
        TDoorlockRecordManager store;
        store.SetDatabaseFileName(elsewhere.file("Client.mdb"));
        try {
            store.Open();
        } catch (const std::exception& e) {
            expected = e.what();
        }
    }
    ASSERT_FALSE(expected.empty());

    ProgramFolder folder(/*withDatabase=*/false);
    RunningProgram program(folder, "stderr.txt");
    if (!program.WaitUntilListening(kDefaultPort)) {
        // Another program on this machine may have taken it since.
        if (program.StandardError().find(
                "门锁接口无法在端口 8886 上监听：Address already in use") != std::string::npos) {
            GTEST_SKIP() << "port 8886 was taken by another program meanwhile";
        }
        FAIL() << program.StandardError();
    }
    EXPECT_EQ(Exchange("127.0.0.1", kDefaultPort, kReadCard + kNul), Answer("500", "读卡失败", 0));
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.StandardError();

    const std::vector<std::string> log = LogLineTexts(folder.Log());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), expected);
    // Also where an administrator of a service looks.
    EXPECT_NE(program.StandardError().find(GbkToUtf8(expected) + "\n"), std::string::npos)
        << program.StandardError();
    EXPECT_FALSE(std::filesystem::exists(folder.file("Option.ini")));
}

} // namespace
