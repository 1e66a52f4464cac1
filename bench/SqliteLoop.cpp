// The record store's part of one IssueCard (a new card, with
// UseNativeDoorlockDb and SaveDoorlockRecord on), in a plain loop straight on
// SQLite, as one transaction the way the program runs a card: the file's
// write lock taken at once ("begin immediate"), the room's time updated (the
// room added when it has no row), an issue record added, one commit; on a
// database in WAL mode with synchronous=FULL, as the program keeps
// Client.mdb. Statements are prepared once. The yardstick for IssueCard.
//
//   bench-sqlite --db FILE [--iterations M] [--rooms R]
//   bench-sqlite --sync-probe DIR [--iterations M]
//
// FILE is an empty Client.mdb (a copy; it is written). Prints one line
// "RESULT key=value ...". With --sync-probe, what one commit waits for on
// the disk under DIR: M times (200) 4 KiB written to a file there and
// fdatasync'd; the file is removed afterwards.

#include "LoopSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using loop::CpuMicros;
using loop::NowText;
using loop::Percentile;

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(sqlite3* db, const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
    std::exit(1);
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        Fail(db, "prepare");
    }
    return stmt;
}

void BindText(sqlite3* db, sqlite3_stmt* stmt, int index, const std::string& text) {
    if (sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        Fail(db, "bind");
    }
}

void Run(sqlite3* db, sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        Fail(db, "step");
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

// M writes of 4 KiB at the start of a file in DIR, each followed by
// fdatasync: the latencies of the syncs.
int SyncProbe(const std::string& dir, long iterations) {
    const std::string path = dir + "/sync-probe.tmp";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<char> block(4096, 'x');
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(iterations));
    for (long i = 0; i < iterations; ++i) {
        block[0] = static_cast<char>('a' + i % 26);
        if (pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
            std::fprintf(stderr, "write %s: %s\n", path.c_str(), std::strerror(errno));
            close(fd);
            unlink(path.c_str());
            return 1;
        }
        const auto start = Clock::now();
        if (fdatasync(fd) != 0) {
            std::fprintf(stderr, "fdatasync %s: %s\n", path.c_str(), std::strerror(errno));
            close(fd);
            unlink(path.c_str());
            return 1;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(fd);
    unlink(path.c_str());
    std::sort(latencies.begin(), latencies.end());
    std::printf("RESULT syncs=%ld p50_us=%.1f p99_us=%.1f max_us=%.1f\n", iterations,
                Percentile(latencies, 0.50), Percentile(latencies, 0.99), latencies.back());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string file;
    std::string probe;
    long iterations = 0; // 2000 cards, or 200 syncs of the probe

    int rooms = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--db") {
            file = argv[i + 1];
        } else if (arg == "--sync-probe") {
            probe = argv[i + 1];
        } else if (arg == "--iterations") {
            iterations = std::max(1L, std::atol(argv[i + 1]));
        } else if (arg == "--rooms") {
            rooms = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    if (!probe.empty()) {
        return SyncProbe(probe, iterations > 0 ? iterations : 200);
    }
    if (iterations == 0) {
        iterations = 2000;
    }
    if (file.empty()) {
        std::fprintf(stderr, "usage: bench-sqlite --db FILE [--iterations M] [--rooms R]\n"
                             "       bench-sqlite --sync-probe DIR [--iterations M]\n");
        return 2;
    }

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        Fail(db, "open");
    }
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "pragma journal_mode=WAL; pragma synchronous=FULL;", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        Fail(db, "pragma");
    }
    sqlite3_stmt* begin = Prepare(db, "begin immediate");
    sqlite3_stmt* commit = Prepare(db, "commit");
    sqlite3_stmt* update =
        Prepare(db, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    sqlite3_stmt* addRoom = Prepare(
        db, "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
    sqlite3_stmt* addRecord =
        Prepare(db, "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                    "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)"
                    " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, "
                    ":CheckInTime, :CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");

    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(iterations));
    const std::string guest = "\xE5\xBC\xA0\xE4\xB8\x89"; // 张三, as UTF-8
    const auto started = Clock::now();
    const double cpuStarted = CpuMicros();
    for (long i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        const int room = static_cast<int>(i % rooms);
        char roomKey[32];
        std::snprintf(roomKey, sizeof roomKey, "0102%03d", room);
        const std::string checkIn = NowText();

        Run(db, begin);
        BindText(db, update, 1, checkIn);
        BindText(db, update, 2, roomKey);
        Run(db, update);
        if (sqlite3_changes(db) == 0) {
            BindText(db, addRoom, 1, roomKey);
            BindText(db, addRoom, 2, checkIn);
            Run(db, addRoom);
        }

        BindText(db, addRecord, 1, std::string("R").append(std::to_string(room)));
        BindText(db, addRecord, 2, std::to_string(800000000 + i));
        BindText(db, addRecord, 3, roomKey);
        sqlite3_bind_int(addRecord, 4, 1);
        BindText(db, addRecord, 5, checkIn);
        BindText(db, addRecord, 6, "2024-05-20 14:30:00.000");
        BindText(db, addRecord, 7, "2024-05-21 12:00:00.000");
        sqlite3_bind_int(addRecord, 8, 0);
        BindText(db, addRecord, 9, guest);
        BindText(db, addRecord, 10, NowText());
        Run(db, addRecord);
        Run(db, commit);

        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = CpuMicros() - cpuStarted;

    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_finalize(update);
    sqlite3_finalize(addRoom);
    sqlite3_finalize(addRecord);
    sqlite3_close_v2(db);

    std::sort(latencies.begin(), latencies.end());
    std::printf("RESULT requests=%ld ok=%ld failed=0 seconds=%.3f rps=%.1f p50_us=%.1f "
                "p99_us=%.1f max_us=%.1f cpu_us_per_request=%.1f\n",
                iterations, iterations, seconds, static_cast<double>(iterations) / seconds,
                Percentile(latencies, 0.50), Percentile(latencies, 0.99), latencies.back(),
                cpu / static_cast<double>(iterations));
    return 0;
}
