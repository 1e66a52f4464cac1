// The program killed outright (SIGKILL) at random moments while clients
// issue cards with the record store on, in Client.mdb and in a PostgreSQL
// database: after every restart the database is whole, and every card
// answered "200" has its issue record.

#include "ServiceFixture.h"
#include "support/ClientDb.h"
#include "support/PgCluster.h"

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr int kClientThreads = 3;
constexpr int kRooms = 8;

// The answers "200" of one run, by RegisterId: the card number answered.
class AnsweredCards {
public:
    void Add(const std::string& registerId, std::int64_t cardNo) {
        std::lock_guard lock(mutex_);
        cards_[registerId] = cardNo;
    }
    std::map<std::string, std::int64_t> Snapshot() {
        std::lock_guard lock(mutex_);
        return cards_;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return cards_.size();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::int64_t> cards_;
};

// Clients issuing cards, each request with a RegisterId of its own, until
// stopped; every fourth card is a copy, which reads the room's stored time.
class IssueLoad {
public:
    IssueLoad(std::uint16_t port, int round, AnsweredCards& answered) {
        for (int t = 0; t < kClientThreads; ++t) {
            threads_.emplace_back([this, port, round, t, &answered] {
                for (int n = 0; !stop_; ++n) {
                    const std::string registerId = "K" + std::to_string(round) + "-" +
                                                   std::to_string(t) + "-" + std::to_string(n);
                    const std::string room = std::to_string(101 + (n + t) % kRooms);
                    const auto bytes = Exchange("127.0.0.1", port,
                                                IssueCardWire(registerId, room, n % 4 == 3), 10s);
                    if (!bytes) {
                        continue; // the program is gone, or not answering yet
                    }
                    if (const auto response = ParseResponse(*bytes);
                        response && response->ResultCode == "200") {
                        answered.Add(registerId, response->CardNo);
                    }
                }
            });
        }
    }
    ~IssueLoad() { Stop(); }
    IssueLoad(const IssueLoad&) = delete;
    IssueLoad& operator=(const IssueLoad&) = delete;

    void Stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct Backend {
    const char* name;
    bool postgres;
    int kills;
};
void PrintTo(const Backend& backend, std::ostream* os) {
    *os << backend.name;
}

class CrashUnderLoadTest : public ServiceFixture, public testing::WithParamInterface<Backend> {
protected:
    // The options that put the store to work, on the back end of the test.
    std::string StoreOptions() {
        if (!GetParam().postgres) {
            return kUseStoreOptions;
        }
        connection_ = SharedPgCluster().NewDatabase();
        return kUseStoreOptions + "[RecordStore]\r\nConnection=" + connection_ + "\r\n";
    }

    // RegisterId and CardNo of every stored record.
    std::vector<std::vector<std::string>> StoredRecords() {
        if (GetParam().postgres) {
            return PgDatabase(connection_).Rows("SELECT RegisterId, CardNo FROM T_IssueCardRecord");
        }
        SqliteFile db(folder_.file("Client.mdb"));
        EXPECT_EQ(db.Value("PRAGMA integrity_check"), "ok");
        return db.Rows("SELECT RegisterId, CardNo FROM T_IssueCardRecord");
    }

    // The database as another program finds it: whole, and holding the
    // record of every card answered "200", with the card number answered,
    // and no request recorded twice.
    void ExpectEveryAnsweredCardRecorded(const std::map<std::string, std::int64_t>& answered) {
        std::map<std::string, std::string> stored;
        for (const auto& row : StoredRecords()) {
            EXPECT_TRUE(stored.emplace(row[0], row[1]).second) << "recorded twice: " << row[0];
        }
        for (const auto& [registerId, cardNo] : answered) {
            const auto found = stored.find(registerId);
            if (found == stored.end()) {
                ADD_FAILURE() << "no record for the card answered to " << registerId;
                continue;
            }
            EXPECT_EQ(found->second, std::to_string(cardNo)) << registerId;
        }
    }

    std::string connection_;
};

TEST_P(CrashUnderLoadTest, EveryCardAnsweredBeforeAKillHasItsRecordAfterTheRestart) {
    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // After the load has answered its first card, the kill comes within this.
    std::uniform_int_distribution<int> killAfterMs(0, 300);

    StartProgram(StoreOptions());
    AnsweredCards answered;
    for (int round = 0; round < GetParam().kills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        {
            const std::size_t before = answered.Count();
            IssueLoad load(port_, round, answered);
            ASSERT_TRUE(WaitUntil([&] { return answered.Count() > before; }))
                << program_->StandardError();
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
            EXPECT_EQ(program_->Stop(SIGKILL), std::nullopt);
            load.Stop();
        }
        Restart();
        ExpectEveryAnsweredCardRecorded(answered.Snapshot());
        if (HasFailure()) {
            break;
        }
    }
    // The restarted program goes on storing records.
    const auto response = SendAndParse(IssueCardWire("after", "101"));
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->ResultCode, "200");
    answered.Add("after", response->CardNo);
    StopAndExpectCleanExit();
    ExpectEveryAnsweredCardRecorded(answered.Snapshot());
    RecordProperty("answered_cards", static_cast<int>(answered.Count()));
}

INSTANTIATE_TEST_SUITE_P(Backends, CrashUnderLoadTest,
                         testing::Values(Backend{"Sqlite", false, 20},
                                         Backend{"PostgreSQL", true, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
