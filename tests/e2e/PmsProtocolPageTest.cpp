// docs/pms-protocol.md, the page the developers of the hotel software write
// their clients from, held to the server: every answer it shows is the
// server's own, byte for byte. The page marks what is checked with
// "<!-- checked: NAME -->" before a table or a fenced block:
//
//   outcomes           each outcome, with its answer, code, message and card
//                      number rule; every one is brought about here
//   message-bytes      the messages and their UTF-8 bytes
//   simulator-outcomes the encoder simulator's settings and the outcome each
//                      request gets under them, followed as the page says
//   date-forms         the date and time forms read: each is answered
//   date-forms-not-read the texts that are not: as a date or a time, none is
//   issue-request …    the worked examples: each request's text and hex dump
//                      (hexdump -C), and the answer the server gives to it

#include "ServiceFixture.h"
#include "platform/CodePage.h"
#include "support/ClientDb.h"
#include "support/TempDir.h"

#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

std::string Page() {
    return ReadFileBytes(std::string(DOORLOCK_SOURCE_DIR) + "/docs/pms-protocol.md");
}

std::string Marker(const std::string& name) {
    return "<!-- checked: " + name + " -->\n";
}

// The lines of the fenced block after the marker, without the fences.
std::string CheckedBlock(const std::string& page, const std::string& name) {
    const std::size_t at = page.find(Marker(name));
    if (at == std::string::npos) {
        ADD_FAILURE() << "the page has no block " << name;
        return "";
    }
    const std::size_t open = page.find("```", at);
    const std::size_t begin = page.find('\n', open) + 1;
    const std::size_t close = page.find("\n```", begin);
    return page.substr(begin, close - begin);
}

std::string Trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(' ');
    const std::size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// The rows of the table after the marker (without its heading and rule),
// each as its cells, blanks around them taken off.
std::vector<std::vector<std::string>> CheckedTable(const std::string& page,
                                                   const std::string& name) {
    std::vector<std::vector<std::string>> rows;
    const std::size_t at = page.find(Marker(name));
    if (at == std::string::npos) {
        ADD_FAILURE() << "the page has no table " << name;
        return rows;
    }
    std::istringstream lines(page.substr(at + Marker(name).size()));
    int lineNo = 0;
    for (std::string line; std::getline(lines, line) && line.rfind('|', 0) == 0; ++lineNo) {
        if (lineNo < 2) {
            continue; // the heading and the rule under it
        }
        std::vector<std::string> cells;
        std::size_t from = 1;
        for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
            cells.push_back(Trim(line.substr(from, bar - from)));
        }
        rows.push_back(cells);
    }
    EXPECT_FALSE(rows.empty()) << name;
    return rows;
}

// The texts of a cell's code spans, as written between the backticks.
std::vector<std::string> CodeSpans(const std::string& cell) {
    std::vector<std::string> spans;
    for (std::size_t open = cell.find('`'); open != std::string::npos;) {
        const std::size_t close = cell.find('`', open + 1);
        if (close == std::string::npos) {
            break;
        }
        spans.push_back(cell.substr(open + 1, close - open - 1));
        open = cell.find('`', close + 1);
    }
    return spans;
}

// The bytes as `hexdump -C` shows them.
std::string HexDump(const std::string& bytes) {
    auto number = [](std::size_t value, int width) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%0*zx", width, value);
        return std::string(digits);
    };
    std::string out;
    for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
        std::string hex, ascii;
        for (std::size_t k = 0; k < 16; ++k) {
            if (offset + k < bytes.size()) {
                const auto c = static_cast<unsigned char>(bytes[offset + k]);
                hex += number(c, 2) + " ";
                ascii += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
            } else {
                hex += "   ";
            }
            if (k == 7) {
                hex += ' ';
            }
        }
        out += number(offset, 8) + "  " + hex + " |" + ascii + "|\n";
    }
    return out + number(bytes.size(), 8);
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char buffer[4];
    for (const char c : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(c));
        out += (out.empty() ? "" : " ") + std::string(buffer);
    }
    return out;
}

// One row of the page's table of outcomes.
struct PageOutcome {
    bool answered = false;
    std::string resultCode, resultMessage; // UTF-8, as the page writes them
    bool cardNoZero = false;               // the page says `0`
};

std::map<std::string, PageOutcome> Outcomes(const std::string& page) {
    std::map<std::string, PageOutcome> outcomes;
    for (const auto& row : CheckedTable(page, "outcomes")) {
        if (row.size() != 7 || CodeSpans(row[0]).size() != 1) {
            ADD_FAILURE() << "an outcome row of another shape: " << row.size() << " cells";
            continue;
        }
        PageOutcome o;
        o.answered = row[3] == "yes";
        EXPECT_TRUE(row[3] == "yes" || row[3] == "no") << row[0];
        if (o.answered) {
            o.resultCode = CodeSpans(row[4]).at(0);
            o.resultMessage = CodeSpans(row[5]).at(0);
            o.cardNoZero = row[6] == "`0`";
        } else {
            EXPECT_TRUE(row[4].empty() && row[5].empty() && row[6].empty()) << row[0];
        }
        EXPECT_TRUE(outcomes.emplace(CodeSpans(row[0])[0], o).second) << row[0] << " twice";
    }
    return outcomes;
}

// The outcomes this test brings about. Every row of the page's table must be
// one of them, and each of them a row.
const std::set<std::string> kFromTheSimulatorTable = {
    "issue-ok", "issue-failed", "read-ok", "read-failed", "erase-ok", "erase-failed"};
const std::set<std::string> kFromTheStore = {"issue-refused"};
const std::set<std::string> kUnanswered = {
    "no-operation",   "bad-request",         "unreadable",      "not-allowed",
    "dropped-waited", "dropped-client-gone", "dropped-stopping"};

const std::string kNul(1, '\0');

class PmsProtocolPageTest : public ServiceFixture {
protected:
    // The answer as the page's row `name` tells it.
    void ExpectOutcome(const std::optional<std::string>& bytes, const std::string& name) {
        const auto page = Outcomes(Page());
        const auto it = page.find(name);
        ASSERT_NE(it, page.end()) << "the page has no outcome " << name;
        const PageOutcome& expected = it->second;
        ASSERT_TRUE(bytes.has_value()) << name << ": the server did not close the connection";
        if (!expected.answered) {
            EXPECT_EQ(*bytes, "") << name << ": answered";
            return;
        }
        const std::string prefix = "<DoorResponse><RequestID></RequestID><ResultCode>" +
                                   expected.resultCode + "</ResultCode><ResultMessage>" +
                                   expected.resultMessage + "</ResultMessage><CardNo>";
        ASSERT_EQ(bytes->substr(0, prefix.size()), prefix) << name;
        const std::string suffix = "</CardNo></DoorResponse>" + kNul;
        ASSERT_GE(bytes->size(), prefix.size() + suffix.size()) << name;
        ASSERT_EQ(bytes->substr(bytes->size() - suffix.size()), suffix) << name;
        const std::string cardNo =
            bytes->substr(prefix.size(), bytes->size() - prefix.size() - suffix.size());
        if (expected.cardNoZero) {
            EXPECT_EQ(cardNo, "0") << name;
        } else {
            EXPECT_NE(cardNo, "0") << name;
            EXPECT_EQ(cardNo.find_first_not_of("-0123456789"), std::string::npos) << name;
        }
    }

    std::size_t CountInLog(const std::string& utf8) const {
        const std::string log = folder_.Log();
        const std::string gbk = Utf8ToGbk(utf8);
        std::size_t count = 0;
        for (std::size_t at = log.find(gbk); at != std::string::npos; at = log.find(gbk, at + 1)) {
            ++count;
        }
        return count;
    }

    // Sends a request on a thread of its own; returns once the server has
    // checked it (its "执行操作->" is in the log).
    std::future<std::optional<std::string>> SendAside(const std::string& bytes) {
        const std::size_t checked = CountInLog("执行操作->");
        auto answer = std::async(std::launch::async, [this, bytes] { return Send(bytes, 30s); });
        EXPECT_TRUE(WaitUntil([&] { return CountInLog("执行操作->") > checked; }, 20s));
        return answer;
    }

    void WriteSimulator(const std::string& lines) {
        WriteFileBytes(folder_.file("Bt73Sim.ini"), "[Encoder]\n" + lines);
    }
};

// ---- The worked examples ----

TEST_F(PmsProtocolPageTest, WorkedExamplesAreTheServersOwnBytes) {
    const std::string page = Page();
    // The simulator's next card number is the page's.
    WriteFileBytes(folder_.file("Bt73Serial.ini"), "[Serial]\nLastNo=1600000000\n");
    StartProgram();
    for (const std::string kind : {"issue", "read", "erase"}) {
        SCOPED_TRACE(kind);
        const std::string request = CheckedBlock(page, kind + "-request") + kNul;
        EXPECT_EQ(HexDump(request), CheckedBlock(page, kind + "-request-hex"));
        const std::optional<std::string> answer = Send(request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, CheckedBlock(page, kind + "-answer") + kNul);
        EXPECT_EQ(HexDump(*answer), CheckedBlock(page, kind + "-answer-hex"));
    }
    // The PMS's references reach the log.
    for (const std::string reference : {"PMS-4711", "PMS-4712", "PMS-4713"}) {
        EXPECT_EQ(CountInLog(reference), 1u) << reference;
    }
    StopAndExpectCleanExit();
}

TEST_F(PmsProtocolPageTest, MessageBytesAreTheMessagesOfTheOutcomes) {
    const std::string page = Page();
    std::set<std::string> listed, answered;
    for (const auto& row : CheckedTable(page, "message-bytes")) {
        ASSERT_EQ(row.size(), 2u);
        const std::string message = CodeSpans(row[0]).at(0);
        EXPECT_EQ(Hex(message), CodeSpans(row[1]).at(0)) << message;
        listed.insert(message);
    }
    for (const auto& [name, outcome] : Outcomes(page)) {
        if (outcome.answered) {
            answered.insert(outcome.resultMessage);
        }
    }
    EXPECT_EQ(listed, answered);
}

TEST_F(PmsProtocolPageTest, EveryOutcomeOnThePageIsBroughtAboutHere) {
    std::set<std::string> known = kFromTheSimulatorTable;
    known.insert(kFromTheStore.begin(), kFromTheStore.end());
    known.insert(kUnanswered.begin(), kUnanswered.end());
    std::set<std::string> onPage;
    for (const auto& [name, outcome] : Outcomes(Page())) {
        onPage.insert(name);
        EXPECT_EQ(outcome.answered, kUnanswered.count(name) == 0) << name;
    }
    EXPECT_EQ(onPage, known);
}

// ---- The simulator's settings, as the page gives them ----

TEST_F(PmsProtocolPageTest, EverySimulatorSettingGivesItsOutcome) {
    const std::vector<std::string> requests = {IssueCardWire("page", "01"), ReadCardWire(),
                                               RequestToWire(BuildRequest("EraseCard"))};
    StartProgram();
    std::set<std::string> covered;
    for (const auto& row : CheckedTable(Page(), "simulator-outcomes")) {
        ASSERT_EQ(row.size(), 5u);
        SCOPED_TRACE(row[0] + " / " + row[1]);
        std::string controls;
        for (const std::string& line : CodeSpans(row[0])) {
            controls += line + "\n";
        }
        const bool blank = row[1].rfind("blank", 0) == 0;
        EXPECT_TRUE(blank || row[1] == "a card") << row[1];
        for (std::size_t k = 0; k < requests.size(); ++k) {
            const std::vector<std::string> spans = CodeSpans(row[2 + k]);
            ASSERT_FALSE(spans.empty()) << row[2 + k];
            // The settings and the card, as the page says, before each request.
            if (controls.empty()) {
                std::remove(folder_.file("Bt73Sim.ini").c_str());
            } else {
                WriteSimulator(controls);
            }
            if (blank) {
                std::remove(folder_.file("Bt73Card.ini").c_str());
            } else {
                WriteFileBytes(folder_.file("Bt73Card.ini"), "[Card]\nCardNo=4242\n");
            }
            const std::size_t logged = spans.size() > 1 ? CountInLog(spans[1]) : 0;
            ExpectOutcome(Send(requests[k]), spans[0]);
            if (spans.size() > 1) {
                EXPECT_EQ(CountInLog(spans[1]), logged + 1) << spans[1];
            }
            covered.insert(spans[0]);
        }
    }
    EXPECT_EQ(covered, kFromTheSimulatorTable);
    StopAndExpectCleanExit();
}

// ---- The date and time forms ----

// An IssueCard request with this check-in date and time.
std::string IssueWithCheckIn(const std::string& date, const std::string& time) {
    return "<DoorRequest type=\"IssueCard\"><a/><b>R</b><c>00</c><d>01</d><e>01</e><f>G</f><g>" +
           date + "</g><h>" + time +
           "</h><i>2030-01-01</i><j>12:00:00</j><k>False</k></DoorRequest>" + kNul;
}

TEST_F(PmsProtocolPageTest, TheDateAndTimeFormsAreReadAsThePageSays) {
    const std::string page = Page();
    StartProgram();
    // Each form the page lists is read: the card is issued.
    for (const auto& row : CheckedTable(page, "date-forms")) {
        const std::vector<std::string> spans = CodeSpans(row.at(0));
        ASSERT_FALSE(spans.empty()) << row.at(0);
        std::vector<std::string> times(spans.begin() + 1, spans.end());
        if (row[0].find(" + ") == std::string::npos) {
            times = {"14:00:00"}; // a date alone in the table
        } else if (row[0].find("(empty)") != std::string::npos) {
            times.push_back("");
        }
        for (const std::string& time : times) {
            SCOPED_TRACE("'" + spans[0] + "' + '" + time + "'");
            ExpectOutcome(Send(IssueWithCheckIn(spans[0], time)), "issue-ok");
        }
    }
    // Each text the page says is not read, as a date and as a time, gets no
    // answer.
    const std::string marker = Marker("date-forms-not-read");
    const std::size_t at = page.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string paragraph =
        page.substr(at + marker.size(), page.find("\n\n", at) - at - marker.size());
    const std::vector<std::string> notRead = CodeSpans(paragraph);
    EXPECT_GE(notRead.size(), 8u);
    for (const std::string& text : notRead) {
        SCOPED_TRACE(text);
        ExpectOutcome(Send(IssueWithCheckIn(text, "")), "bad-request");
        ExpectOutcome(Send(IssueWithCheckIn("2026-12-15", text)), "bad-request");
    }
    StopAndExpectCleanExit();
}

// ---- "500" from the record store, as the page brings it about ----

TEST_F(PmsProtocolPageTest, NoClientMdbRefusesEveryNewCard) {
    std::remove(folder_.file("Client.mdb").c_str());
    StartProgram("[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n");
    ExpectOutcome(Send(IssueCardWire("store", "01")), "issue-refused");
    ExpectOutcome(Send(ReadCardWire()), "read-failed"); // reads go on: a blank card
    EXPECT_EQ(CountInLog("unable to open database file"), 2u) << "at start-up and for the card";
    EXPECT_TRUE(folder_.Journal("Write_Guest_Card").empty());
    StopAndExpectCleanExit();
}

TEST_F(PmsProtocolPageTest, AHeldRoomRefusesTheCard) {
    StartProgram("[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
                 "[RecordStore]\r\nRoomLockTimeout=1\r\n");
    ExpectOutcome(Send(IssueCardWire("first", "01")), "issue-ok");
    {
        SqliteFile other(folder_.file("Client.mdb"));
        other.Exec("begin immediate");
        ExpectOutcome(Send(IssueCardWire("held", "01")), "issue-refused");
        EXPECT_EQ(CountInLog("database is locked"), 1u);
    }
    ExpectOutcome(Send(IssueCardWire("freed", "01")), "issue-ok");
    StopAndExpectCleanExit();
}

TEST_F(PmsProtocolPageTest, AMomentTheDelayMovesOutsideIsRefused) {
    StartProgram("[DoorlockOption]\r\nDelayMinutes2=60\r\n");
    TIssueCardRequest request;
    request.RoomNo = "01";
    request.CheckIn = EncodeDateTime(2099, 12, 30, 14, 0, 0, 0);
    request.CheckOut = EncodeDateTime(2099, 12, 31, 23, 30, 0, 0);
    ExpectOutcome(Send(RequestToWire(BuildIssueCardRequest(request))), "issue-refused");
    // As sent, a check-out in 2100 is no request at all.
    request.CheckOut = EncodeDateTime(2100, 1, 1, 0, 0, 0, 0);
    ExpectOutcome(Send(RequestToWire(BuildIssueCardRequest(request))), "bad-request");
    EXPECT_TRUE(folder_.Journal("Write_Guest_Card").empty());
    StopAndExpectCleanExit();
}

// ---- No answer ----

TEST_F(PmsProtocolPageTest, RequestsThatAreNotReadAreNotAnswered) {
    StartProgram();
    ExpectOutcome(Send(RequestToWire("<DoorRequest type=\"readcard\"/>")), "no-operation");
    std::string tenValues = "<DoorRequest type=\"IssueCard\">";
    for (int k = 0; k < 10; ++k) {
        tenValues += "<v>01</v>";
    }
    ExpectOutcome(Send(tenValues + "</DoorRequest>" + kNul), "bad-request");
    // GBK bytes are no UTF-8: 读卡 as GBK.
    ExpectOutcome(Send("<DoorRequest type=\"ReadCard\">\xB6\xC1\xBF\xA8</DoorRequest>" + kNul),
                  "unreadable");
    StopAndExpectCleanExit();
}

TEST_F(PmsProtocolPageTest, AnAddressNotAllowedIsNotAnswered) {
    StartProgram("AllowedClients=192.0.2.1\r\n");
    ExpectOutcome(Send(ReadCardWire()), "not-allowed");
    StopAndExpectCleanExit();
}

TEST_F(PmsProtocolPageTest, ACardThatWaitedTooLongIsNotAnswered) {
    StartProgram("CardWaitTimeout=1\r\n");
    WriteSimulator("DelayMs=4000\n");
    auto first = SendAside(ReadCardWire());
    auto second = SendAside(ReadCardWire());
    // Whichever took the encoder first is answered; the other waited four
    // seconds behind it.
    std::optional<std::string> a = first.get(), b = second.get();
    ASSERT_TRUE(a && b);
    ExpectOutcome(a->empty() ? b : a, "read-failed");
    ExpectOutcome(a->empty() ? a : b, "dropped-waited");
    EXPECT_EQ(CountInLog("请求在队列中等待超过 1 秒，未执行，连接已关闭且未应答：读卡"), 1u);
    StopAndExpectCleanExit();
}

TEST_F(PmsProtocolPageTest, ACardWhoseClientLeftIsNotDone) {
    StartProgram();
    WriteSimulator("DelayMs=4000\n");
    auto first = SendAside(ReadCardWire());
    const std::size_t checked = CountInLog("执行操作->");
    ResettingClient leaving(port_);
    ASSERT_TRUE(leaving.Send(RequestToWire(BuildRequest("EraseCard"))));
    ASSERT_TRUE(WaitUntil([&] { return CountInLog("执行操作->") > checked; }, 20s));
    leaving.Reset();
    ExpectOutcome(first.get(), "read-failed");
    EXPECT_TRUE(WaitUntil([&] { return CountInLog("客户端已断开，请求未执行：注销卡") == 1; }));
    // Nothing for it reached the encoder: the one read alone.
    EXPECT_TRUE(folder_.Journal("Write_Guest_Card").empty());
    StopAndExpectCleanExit();
}

TEST_F(PmsProtocolPageTest, ACardStillWaitingWhenTheServerStopsIsNotAnswered) {
    StartProgram();
    WriteSimulator("DelayMs=4000\n");
    auto first = SendAside(ReadCardWire());
    auto second = SendAside(RequestToWire(BuildRequest("EraseCard")));
    StopAndExpectCleanExit();
    ExpectOutcome(first.get(), "read-failed");
    ExpectOutcome(second.get(), "dropped-stopping");
    EXPECT_EQ(CountInLog("服务停止，请求未执行，连接已关闭且未应答：注销卡"), 1u);
}

} // namespace
