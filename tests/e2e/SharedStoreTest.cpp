// Front desks on one PostgreSQL record store: two programs in folders of
// their own (two ports, two encoder simulators) issuing new and copy cards
// for the same rooms at once agree on every room's time; and a desk whose
// database server goes away answers within its bound, writes no card it
// cannot record, and takes the server up again without a restart.

#include "ServiceFixture.h"
#include "platform/CodePage.h"
#include "support/LogReader.h"
#include "support/PgCluster.h"

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// The program in a folder of its own on the shared database.
struct Desk {
    explicit Desk(const std::string& connection, const std::string& name) : name(name) {
        port = FreeTcpPort();
        folder.WriteOptions(port, kUseStoreOptions + "[RecordStore]\r\nConnection=" + connection +
                                      "\r\nRoomLockTimeout=5\r\n");
        program = std::make_unique<RunningProgram>(folder, "stderr-" + name + ".txt");
    }
    bool Listening() { return program->WaitUntilListening(port); }

    std::string LogFileName() const {
        for (const auto& entry : std::filesystem::directory_iterator(folder.dir())) {
            if (entry.path().extension() == ".LOG") {
                return entry.path().string();
            }
        }
        return "";
    }

    // The check-in moment ("start", yymmddhhnn) of each card the encoder
    // wrote, by card number.
    std::map<std::string, std::string> WrittenStarts() const {
        std::map<std::string, std::string> starts;
        std::istringstream journal(ReadFileBytes(folder.file("Bt73Sim.log")));
        for (std::string line; std::getline(journal, line);) {
            if (line.rfind("Write_Guest_Card\t", 0) != 0 ||
                line.find("\tresult=0") == std::string::npos) {
                continue;
            }
            std::map<std::string, std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '\t');) {
                if (const auto eq = field.find('='); eq != std::string::npos) {
                    fields[field.substr(0, eq)] = field.substr(eq + 1);
                }
            }
            starts[fields["cardno"]] = fields["start"];
        }
        return starts;
    }

    std::string name;
    ProgramFolder folder;
    std::uint16_t port = 0;
    std::unique_ptr<RunningProgram> program;
};

// The cards answered "200": RegisterId → card number.
class Answered {
public:
    void Add(const std::string& registerId, std::int64_t cardNo) {
        std::lock_guard lock(mutex_);
        cards_[registerId] = std::to_string(cardNo);
    }
    std::map<std::string, std::string> Cards() {
        std::lock_guard lock(mutex_);
        return cards_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> cards_;
};

class SharedStoreTest : public testing::Test {
protected:
    void SetUp() override { connection_ = SharedPgCluster().NewDatabase(); }

    // RegisterId → CardNo of every record, and no request recorded twice.
    std::map<std::string, std::string> Recorded() {
        std::map<std::string, std::string> recorded;
        for (const auto& row :
             PgDatabase(connection_).Rows("select RegisterId, CardNo from T_IssueCardRecord")) {
            EXPECT_TRUE(recorded.emplace(row[0], row[1]).second) << "recorded twice: " << row[0];
        }
        return recorded;
    }

    void ExpectEveryAnsweredCardRecorded(const std::map<std::string, std::string>& answered) {
        const auto recorded = Recorded();
        for (const auto& [registerId, cardNo] : answered) {
            const auto found = recorded.find(registerId);
            ASSERT_NE(found, recorded.end()) << "no record for the card answered to " << registerId;
            EXPECT_EQ(found->second, cardNo) << registerId;
        }
    }

    std::string connection_;
};

TEST_F(SharedStoreTest, TwoDesksAgreeOnEveryRoomsTimeUnderConcurrentCards) {
    Desk a(connection_, "A"), b(connection_, "B");
    ASSERT_TRUE(a.Listening()) << a.program->StandardError();
    ASSERT_TRUE(b.Listening()) << b.program->StandardError();
    EXPECT_NE(a.program->StandardError().find("PostgreSQL host="), std::string::npos)
        << a.program->StandardError();

    constexpr int kClientsPerDesk = 2;
    constexpr int kCardsPerClient = 24;
    constexpr int kRooms = 3;
    Answered answered;
    std::vector<std::thread> clients;
    for (Desk* desk : {&a, &b}) {
        for (int c = 0; c < kClientsPerDesk; ++c) {
            clients.emplace_back([desk, c, &answered] {
                for (int n = 0; n < kCardsPerClient; ++n) {
                    const std::string registerId =
                        desk->name + "-" + std::to_string(c) + "-" + std::to_string(n);
                    const std::string room = std::to_string(101 + (n + c) % kRooms);
                    // New cards and copies of them, in a changing mix.
                    const bool copy = (n + c) % 3 != 0;
                    const auto bytes = Exchange("127.0.0.1", desk->port,
                                                IssueCardWire(registerId, room, copy), 20s);
                    if (const auto response = bytes ? ParseResponse(*bytes) : std::nullopt;
                        response && response->ResultCode == "200") {
                        answered.Add(registerId, response->CardNo);
                    }
                }
            });
        }
    }
    for (auto& client : clients) {
        client.join();
    }
    const auto cards = answered.Cards();
    EXPECT_EQ(cards.size(), 2u * kClientsPerDesk * kCardsPerClient) << "every card is answered 200";
    ExpectEveryAnsweredCardRecorded(cards);

    // In the order the room's lock gave the cards out, each copy card holds
    // the check-in moment of the room's latest new card, from either desk,
    // as the encoder wrote it.
    const std::map<std::string, std::map<std::string, std::string>> starts = {
        {"A", a.WrittenStarts()}, {"B", b.WrittenStarts()}};
    std::map<std::string, std::string> roomStart;
    int copiesChecked = 0;
    for (const auto& row :
         PgDatabase(connection_)
             .Rows(
                 "select RoomNo, RegisterId, CardNo, IsCopy from T_IssueCardRecord order by Id")) {
        const std::string& room = row[0];
        const std::string desk = row[1].substr(0, 1);
        const auto written = starts.at(desk).find(row[2]);
        ASSERT_NE(written, starts.at(desk).end()) << "card " << row[2] << " of desk " << desk;
        const auto known = roomStart.find(room);
        if (row[3] == "f" || known == roomStart.end()) {
            roomStart[room] = written->second; // a new card, or the room's first copy
        } else {
            EXPECT_EQ(written->second, known->second) << "copy card " << row[1] << " of " << room;
            ++copiesChecked;
        }
    }
    EXPECT_GT(copiesChecked, kClientsPerDesk * kCardsPerClient);
    EXPECT_EQ(a.program->Stop(SIGTERM), 0);
    EXPECT_EQ(b.program->Stop(SIGTERM), 0);
}

TEST_F(SharedStoreTest, ADeskOutlivesItsDatabaseServerGoingAwayAndComingBack) {
    Desk desk(connection_, "A");
    ASSERT_TRUE(desk.Listening()) << desk.program->StandardError();
    std::map<std::string, std::string> answered;
    const auto issue = [&desk, &answered](const std::string& registerId) {
        const auto bytes = Exchange("127.0.0.1", desk.port, IssueCardWire(registerId, "101"), 30s);
        EXPECT_TRUE(IsAnswer(bytes)) << registerId << " got no answer";
        const auto response = bytes ? ParseResponse(*bytes) : std::nullopt;
        if (response && response->ResultCode == "200") {
            answered[registerId] = std::to_string(response->CardNo);
            return true;
        }
        return false;
    };
    ASSERT_TRUE(issue("before"));
    const std::string cardBefore = answered["before"];

    SharedPgCluster().Stop();
    EXPECT_FALSE(issue("while-down-1"));
    EXPECT_FALSE(issue("while-down-2"));
    // No card was written that the books do not know of.
    const auto read = Exchange("127.0.0.1", desk.port, ReadCardWire(), 30s);
    ASSERT_TRUE(IsAnswer(read));
    EXPECT_EQ(std::to_string(ParseResponse(*read)->CardNo), cardBefore);
    SharedPgCluster().Start();

    // Taken up again without a restart.
    EXPECT_TRUE(issue("after-1"));
    EXPECT_TRUE(issue("after-2"));
    ExpectEveryAnsweredCardRecorded(answered);
    EXPECT_EQ(Recorded().size(), 3u);
    // The failures are in the log, with the store's reason.
    int refused = 0, unreachable = 0;
    for (const std::string& entry : ReadLogEntries(desk.LogFileName())) {
        refused += entry == GBK("房间(101)发卡失败") ? 1 : 0;
        unreachable += entry.find("connection to server") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(unreachable, 2);
    EXPECT_EQ(desk.program->Stop(SIGTERM), 0);
}

} // namespace
