// doorlock-client against the real program (started from a copy of its
// folder, with the encoder simulator) and against small fake servers that
// misbehave on purpose. Everything stays on the loopback.

#include "CommandRunner.h"
#include "ProgramRunner.h"
#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Built with a count because a "\0" literal passed as a C string would end at once and give an
// empty string. Tests append it where the wire's closing 0x00 belongs.
const std::string kNul(1, '\0');

std::string Text(const std::string& s) {
    return "\n--- stdout ---\n" + s;
}

// ---- Against the program ----

class ClientAgainstProgramTest : public testing::Test {
protected:
    void SetUp() override {
        // The port comes first because it goes into the options the program starts with and into
        // each Client() call. The options have to be in the folder before the program is started.
        port_ = FreeTcpPort();
        folder_.WriteOptions(port_);
        program_ = std::make_unique<RunningProgram>(folder_, "stderr.txt");
        ASSERT_TRUE(program_->Started());
        // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown has to
        // cope with a program that is missing or never started.
        ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();
    }

    void TearDown() override {
        if (program_ && program_->Started()) {
            // Each test on this fixture therefore also checks that the program ends with exit code
            // 0 on SIGTERM after what the test did to it.
            EXPECT_EQ(program_->Stop(SIGTERM), 0) << program_->StandardError();
        }
    }

    // Takes the arguments by value so that it can extend them. The port and a 20-second limit go
    // behind the command and its own options.
    CommandResult Client(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--port", std::to_string(port_), "--timeout", "20"});
        return RunClient(arguments);
    }

    // Members are destroyed in reverse order, so program_, which was built from this folder, goes
    // before it.
    ProgramFolder folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<RunningProgram> program_;
};

TEST_F(ClientAgainstProgramTest, IssuesReadsAndErasesACardThroughTheSimulator) {
    const CommandResult issued = Client(
        {"issue", "--room", "0203", "--building", "00", "--floor", "02", "--guest", "张三", "--in",
         "2026-12-15 14:00:00", "--out", "2026-12-17 12:00:00", "--register-id", "R7", "--copy"});
    ASSERT_EQ(issued.exitCode, 0) << issued.err << Text(issued.out);
    // The output must begin with this text: rfind with position 0 can match only at the very
    // start, so text printed ahead of it fails the test.
    const std::string prefix = "ResultCode: 200\nResultMessage: 发卡成功\nCardNo: ";
    ASSERT_EQ(issued.out.rfind(prefix, 0), 0u) << issued.out;
    const std::string cardNo =
        issued.out.substr(prefix.size(), issued.out.size() - prefix.size() - 1);
    EXPECT_NE(cardNo, "0");
    EXPECT_EQ(issued.out.back(), '\n');

    // The server read the values where the client put them: the moments
    // reached the encoder, the texts the log (which keeps program text).
    const std::vector<std::string> writes = folder_.Journal("Write_Guest_Card");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(writes[0].find("\tcardno=" + cardNo + "\t"), std::string::npos) << writes[0];
    // The check-out 2026-12-17 12:00:00 reaches the encoder as two digits each for year, month,
    // day, hour and minute: 26 12 17 12 00.
    EXPECT_NE(writes[0].find("\tend=2612171200\t"), std::string::npos) << writes[0];
    const std::string log = folder_.Log();
    for (const char* element : {"<GuestName>张三</GuestName>", "<RegisterId>R7</RegisterId>",
                                "<RoomNo>0203</RoomNo>", "<IsCopy>True</IsCopy>"}) {
        // The log holds GBK while this source is UTF-8, so the expected element is converted
        // before the search. Otherwise 张三 would not be found.
        EXPECT_NE(log.find(Utf8ToGbk(element)), std::string::npos) << element;
    }

    const CommandResult read = Client({"read"});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "ResultCode: 200\nResultMessage: 读卡成功\nCardNo: " + cardNo + "\n");

    const CommandResult erased = Client({"erase"});
    EXPECT_EQ(erased.exitCode, 0) << erased.err;
    EXPECT_EQ(erased.out, "ResultCode: 200\nResultMessage: 注销卡成功 \nCardNo: 0\n");
    // Erasing goes through Write_Guest_Card too, so the journal grows from one entry to two.
    EXPECT_EQ(folder_.Journal("Write_Guest_Card").size(), 2u);
}

TEST_F(ClientAgainstProgramTest, AFailedOperationExitsWithOneAndRawGivesTheBytes) {
    // The program is already running, so the simulator has to take up this setting at the next
    // operation, without a restart.
    WriteFileBytes(folder_.file("Bt73Sim.ini"), "[Encoder]\nCardPresent=0\n");

    const CommandResult read = Client({"read"});
    // Exit code 1 means that an answer came but reported a failure. A missing answer gives 2, as
    // the tests further down show.
    EXPECT_EQ(read.exitCode, 1) << read.err;
    EXPECT_EQ(read.out, "ResultCode: 500\nResultMessage: 读卡失败\nCardNo: 0\n");

    const CommandResult raw = Client({"erase", "--raw"});
    EXPECT_EQ(raw.exitCode, 1) << raw.err;
    // With --raw the output is the message with its closing 0x00 and no newline added. The blank
    // after 注销卡失败 belongs to the expected text.
    EXPECT_EQ(raw.out, "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                       "<ResultMessage>注销卡失败 </ResultMessage><CardNo>0</CardNo>"
                       "</DoorResponse>" +
                           kNul);
}

TEST_F(ClientAgainstProgramTest, SendPrintsTheAnswerAsReceivedOrSaysThereWasNone) {
    TempDir temp;
    // The blanks around ReadCard are deliberate: the server must still recognise the type,
    // although it does not forgive a different letter case.
    WriteFileBytes(temp.file("read.xml"), "<Any type=\" ReadCard \"></Any>");
    WriteFileBytes(folder_.file("Bt73Card.ini"), "[Card]\nCardNo=-5\n");
    const CommandResult answered = Client({"send", temp.file("read.xml")});
    EXPECT_EQ(answered.exitCode, 0) << answered.err;
    // The negative card number must come through with its sign. Unlike --raw, send ends its output
    // with a newline in place of the 0x00.
    EXPECT_EQ(answered.out, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                            "<ResultMessage>读卡成功</ResultMessage><CardNo>-5</CardNo>"
                            "</DoorResponse>\n");

    // Letter case counts in the type: the server answers nothing.
    WriteFileBytes(temp.file("unknown.xml"), "<Any type=\"readcard\"/>");
    const CommandResult unanswered = Client({"send", temp.file("unknown.xml")});
    EXPECT_EQ(unanswered.exitCode, 2);
    EXPECT_EQ(unanswered.out, "");
    EXPECT_NE(unanswered.err.find("closed the connection without answering"), std::string::npos)
        << unanswered.err;
}

TEST(ClientTest, ARefusedConnectionExitsWithTwoAndSaysSo) {
    // Nothing is started on this port, so the connection attempt meets no listener and is refused.
    const std::uint16_t port = FreeTcpPort();
    const CommandResult result = RunClient({"read", "--port", std::to_string(port)});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("refused"), std::string::npos) << result.err;
}

// ---- Against fake servers ----

// Accepts one connection on 127.0.0.1, keeps the bytes the client sends up to
// and with its 0x00, then acts as told.
class FakeServer {
public:
    enum class Behaviour {
        Close,  // close without answering
        Answer, // send the answer bytes, then close
        Hold,   // keep the connection open and silent until the server goes
    };

    explicit FakeServer(Behaviour behaviour, std::string answer = "")
        : behaviour_(behaviour), answer_(std::move(answer)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero at the bind, so the system picks a free port. getsockname then
        // writes the chosen one back into address, where port_ is read from.
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "the fake server cannot listen";
        }
        port_ = ntohs(address.sin_port);
        if (pipe2(stop_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
        }
        // Started last, because Serve() uses the listener and the pipe at once. A client may
        // connect even before the thread runs, since the listening socket queues it.
        thread_ = std::thread([this] { Serve(); });
    }

    // The byte in the pipe wakes Serve() from whichever poll it is in. Nobody reads it, so the
    // pipe stays readable and later waits end at once too. The descriptors are closed only after
    // the join, when the thread can no longer use them.
    ~FakeServer() {
        const char byte = 0;
        (void)!write(stop_[1], &byte, 1);
        thread_.join();
        close(listener_);
        close(stop_[0]);
        close(stop_[1]);
    }

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }
    int Connections() const { return connections_; }
    // Returns a copy made under the lock, because the server thread may be storing the request at
    // the same moment.
    std::string Request() const {
        const std::lock_guard guard(mutex_);
        return request_;
    }

private:
    // Waits for the descriptor or the stop pipe; false when stopped or after
    // 30 seconds.
    bool Wait(int fd) const {
        // The stop pipe wins when both descriptors are ready. A hang-up or error on fd counts as
        // ready, so that the following accept or recv reports it. A time-out (0) or a failed poll
        // (-1) gives false.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return poll(fds, 2, 30000) > 0 && (fds[1].revents & POLLIN) == 0 &&
               (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }

    // Runs on thread_ and serves a single connection. Further clients would stay in the listen
    // queue, so Connections() is 0 or 1.
    void Serve() {
        if (!Wait(listener_)) {
            return;
        }
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        // Counted on accept, before any byte is read, so a client that connects and sends nothing
        // is noticed as well.
        ++connections_;
        std::string received;
        char buffer[4096];
        // A request may arrive in several pieces, so reading goes on until a 0x00 has been seen.
        // Bytes behind it in the same piece are kept, which lets the tests' exact comparison catch
        // anything sent too much. The 30 seconds apply to each wait, not to the whole request.
        while (received.find('\0') == std::string::npos && Wait(connection)) {
            const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            // Zero means the client closed its side, a negative value an error. What had arrived
            // until then is still stored as the request.
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        {
            // Stored before the answer or the close, so a test whose client has seen either one
            // finds the request already there.
            const std::lock_guard guard(mutex_);
            request_ = received;
        }
        // MSG_NOSIGNAL keeps a client that has already gone from ending the whole test process
        // with SIGPIPE.
        if (behaviour_ == Behaviour::Answer) {
            (void)!send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        } else if (behaviour_ == Behaviour::Hold) {
            // Only the stop pipe is watched, not the connection, so a client that gives up does
            // not end the silence early.
            pollfd stop{stop_[0], POLLIN, 0};
            poll(&stop, 1, 30000);
        }
        close(connection);
    }

    // This and answer_ are fixed before the thread starts, so Serve() reads them without the lock.
    const Behaviour behaviour_;
    const std::string answer_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

TEST(ClientTest, AServerThatClosesWithoutAnsweringExitsWithTwo) {
    FakeServer server(FakeServer::Behaviour::Close);
    const CommandResult result = RunClient({"read", "--port", std::to_string(server.port())});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("closed the connection without answering"), std::string::npos)
        << result.err;
    // The request must have gone out complete, although the server closes without a reply.
    EXPECT_EQ(server.Request(), RequestToWire(BuildRequest("ReadCard")));
}

TEST(ClientTest, AServerThatStaysSilentMeetsTheTimeOut) {
    FakeServer server(FakeServer::Behaviour::Hold);
    // The limit may be a fraction of a second. The server's destructor ends the silence as soon as
    // the test is over, so the 30 seconds in Serve() are not waited out.
    const CommandResult result =
        RunClient({"erase", "--timeout", "0.3", "--port", std::to_string(server.port())});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("time-out"), std::string::npos) << result.err;
    EXPECT_EQ(server.Request(), RequestToWire(BuildRequest("EraseCard")));
}

TEST(ClientTest, AnAnswerCutOffBeforeItsNulIsNoAnswer) {
    // Some bytes arrive but no 0x00 before the close, so the message differs from the one for a
    // server that sends nothing at all.
    FakeServer server(FakeServer::Behaviour::Answer, "<DoorResponse><RequestID>");
    const CommandResult result = RunClient({"read", "--port", std::to_string(server.port())});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("before the end of its answer"), std::string::npos) << result.err;
}

TEST(ClientTest, AnAnswerThatIsNoDoorResponseExitsWithThree) {
    // The 0x00 makes this a complete message, so the client gets past the reading and fails on the
    // content: exit code 3, with the received text still printed.
    FakeServer server(FakeServer::Behaviour::Answer, "HTTP/1.0 400 Bad Request\r\n" + kNul);
    const CommandResult result = RunClient({"read", "--port", std::to_string(server.port())});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.out.find("HTTP/1.0 400"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("not a DoorResponse"), std::string::npos) << result.err;
}

// The issue command's request is exactly what the shared message code builds,
// with the command line's UTF-8 texts carried as the same characters.
TEST(ClientTest, TheIssueRequestIsTheSharedCodesRequest) {
    TResponse answer;
    answer.ResultCode = "200";
    // The message travels as GBK, yet the client's output below is expected in UTF-8, so the test
    // covers the conversion back as well.
    answer.ResultMessage = Utf8ToGbk("发卡成功");
    answer.CardNo = 517;
    FakeServer server(FakeServer::Behaviour::Answer, ResponseToWire(answer));
    const CommandResult result =
        RunClient({"--port", std::to_string(server.port()), "issue", "--room=01", "--building",
                   "00", "--floor", "01", "--guest", "Zoë 李 <&>", "--in", "2008-05-20 14:30",
                   "--out", "2008-05-21 12:00:00", "--register-id", "R1"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "ResultCode: 200\nResultMessage: 发卡成功\nCardNo: 517\n");

    TIssueCardRequest expected;
    expected.RegisterId = "R1";
    expected.RoomBuildingCode = "00";
    expected.RoomFloorCode = "01";
    expected.RoomNo = "01";
    // The characters <, & and > are reserved in XML, so the comparison of the requests also covers
    // how they are carried.
    expected.GuestName = Utf8ToGbk("Zoë 李 <&>");
    // The command line gave "2008-05-20 14:30" without seconds, which must be read as the full
    // minute.
    expected.CheckIn = EncodeDateTime(2008, 5, 20, 14, 30);
    expected.CheckOut = EncodeDateTime(2008, 5, 21, 12);
    EXPECT_EQ(server.Request(), RequestToWire(BuildIssueCardRequest(expected)));
}

// ---- The command line ----

struct UsageCase {
    // Becomes the end of the test's name, so it must be unique among the cases and made of
    // letters, digits and underscores only.
    const char* name;
    std::vector<std::string> arguments;
    // A fragment that standard error must contain, not the whole message.
    const char* says;
};

class ClientUsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(ClientUsageTest, ExitsWith64AndSendsNothing) {
    FakeServer server(FakeServer::Behaviour::Close);
    std::vector<std::string> arguments = GetParam().arguments;
    // Put in front so that the case's arguments end the command line. Behind a trailing --host,
    // "--timeout" could be taken for its value. In the cases with a bad --port or --timeout the
    // option appears twice, and the bad second value must still be refused.
    arguments.insert(arguments.begin(),
                     {"--timeout", "5", "--port", std::to_string(server.port())});
    const CommandResult result = RunClient(arguments);
    EXPECT_EQ(result.exitCode, 64);
    EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(server.Connections(), 0);
}

// The command followed by pairs of option and value. IssueWith and IssueWithout rely on this
// order: they take the element after a matching option to be its value.
const std::vector<std::string> kIssue = {"issue",
                                         "--room",
                                         "01",
                                         "--floor",
                                         "01",
                                         "--building",
                                         "00",
                                         "--in",
                                         "2026-12-15 14:00:00",
                                         "--out",
                                         "2026-12-17 12:00:00"};

// Replaces the value of an option kIssue has, or appends the pair. "--in" is found at index 7, so
// index 8 gets the new value; "--guest" is not in the list and goes to the end.
std::vector<std::string> IssueWith(const std::string& option, const std::string& value) {
    std::vector<std::string> arguments = kIssue;
    // The bound i + 1 keeps the access to the following value inside the list.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option) {
            arguments[i + 1] = value;
            return arguments;
        }
    }
    arguments.insert(arguments.end(), {option, value});
    return arguments;
}

std::vector<std::string> IssueWithout(const std::string& option) {
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < kIssue.size(); ++i) {
        if (kIssue[i] == option) {
            // Together with the loop's own step this passes over the option and its value. For
            // "--room" indexes 1 and 2 are left out, and "issue" is followed by "--floor".
            ++i;
        } else {
            arguments.push_back(kIssue[i]);
        }
    }
    return arguments;
}

// Some values are wrong by a narrow margin. 2026-02-30 has the right form but is no calendar day,
// and 65536 is one more than a 16-bit port can hold. In "\xD5\xC5" the first byte announces a
// two-byte UTF-8 character, but the second is not a continuation byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientUsageTest,
    testing::Values(UsageCase{"NoCommand", {}, "no command"},
                    UsageCase{"UnknownCommand", {"write"}, "unknown command 'write'"},
                    UsageCase{"UnknownOption", {"read", "--verbose"}, "unknown option --verbose"},
                    UsageCase{"IssueOptionOnRead", {"read", "--room", "01"}, "--room"},
                    UsageCase{"SendWithoutFile", {"send"}, "file"},
                    UsageCase{"SendMissingFile",
                              {"send", "/nonexistent/request.xml"},
                              "/nonexistent/request.xml"},
                    UsageCase{"IssueWithoutRoom", IssueWithout("--room"), "--room"},
                    UsageCase{"IssueWithoutCheckOut", IssueWithout("--out"), "--out"},
                    UsageCase{"BadCheckIn", IssueWith("--in", "2026-02-30 14:00"), "--in"},
                    UsageCase{"NameNotUtf8", IssueWith("--guest", "\xD5\xC5"), "not UTF-8"},
                    UsageCase{"PortOutOfRange", {"read", "--port", "65536"}, "--port"},
                    UsageCase{"TimeoutNotANumber", {"read", "--timeout", "soon"}, "--timeout"},
                    UsageCase{"OptionWithoutValue", {"read", "--host"}, "--host"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST(ClientTest, HelpExplainsEveryOption) {
    const CommandResult result = RunClient({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* word :
         {"issue",  "read",          "erase",      "send FILE", "--host",  "--port",  "--timeout",
          "--raw",  "--room",        "--building", "--floor",   "--guest", "--in",    "--out",
          "--copy", "--register-id", "127.0.0.1",  "8886",      "refused", "time-out"}) {
        // EXPECT lets the loop go on, so one run names each word the help lacks. "refused" and
        // "time-out" are also the words the tests above look for in the error messages.
        EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
}

} // namespace
