// The record store's part of one IssueCard (a new card, with
// UseNativeDoorlockDb and SaveDoorlockRecord on), in a plain loop straight on
// PostgreSQL through libpq, as one transaction the way the program runs a
// card: begin, the room's advisory transaction lock, the room's time updated
// (the room added when it has no row), an issue record added, commit; with
// synchronous_commit on, so that every commit is on disk before the next
// card. Statements are prepared once and their parameters bound as text, as
// the program does. The yardstick for IssueCard on PostgreSQL.
//
//   bench-pg --connection CONNINFO [--iterations M] [--rooms R]
//
// CONNINFO is a libpq connection string of a database with the two tables
// (db/schema-postgresql.sql); rows are added to it. Prints one line
// "RESULT key=value ...".

#include "LoopSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <libpq-fe.h>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using loop::CpuMicros;
using loop::NowText;
using loop::Percentile;

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(PGconn* conn, const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, conn ? PQerrorMessage(conn) : "no connection");
    std::exit(1);
}

void Check(PGconn* conn, PGresult* result, const char* what) {
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "%s: %s\n", what, PQresultErrorMessage(result));
        PQclear(result);
        PQfinish(conn);
        std::exit(1);
    }
}

void Exec(PGconn* conn, const char* sql) {
    PGresult* result = PQexec(conn, sql);
    Check(conn, result, sql);
    PQclear(result);
}

void Prepare(PGconn* conn, const char* name, const char* sql, int params) {
    PGresult* result = PQprepare(conn, name, sql, params, nullptr);
    Check(conn, result, name);
    PQclear(result);
}

// Runs a prepared statement; the number of rows it changed.
int Run(PGconn* conn, const char* name, std::initializer_list<const char*> values) {
    const std::vector<const char*> params(values);
    PGresult* result = PQexecPrepared(conn, name, static_cast<int>(params.size()), params.data(),
                                      nullptr, nullptr, 0);
    Check(conn, result, name);
    const int changed = std::atoi(PQcmdTuples(result));
    PQclear(result);
    return changed;
}

} // namespace

int main(int argc, char** argv) {
    std::string connection;
    long iterations = 2000;
    int rooms = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--connection") {
            connection = argv[i + 1];
        } else if (arg == "--iterations") {
            iterations = std::max(1L, std::atol(argv[i + 1]));
        } else if (arg == "--rooms") {
            rooms = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    if (connection.empty()) {
        std::fprintf(stderr,
                     "usage: bench-pg --connection CONNINFO [--iterations M] [--rooms R]\n");
        return 2;
    }

    PGconn* conn = PQconnectdb(connection.c_str());
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        Fail(conn, "connect");
    }
    Exec(conn, "set client_encoding = 'UTF8'; set DateStyle = 'ISO, YMD'; "
               "set synchronous_commit = on");
    Prepare(conn, "lock_room", "select pg_advisory_xact_lock(hashtextextended($1, 0))", 1);
    Prepare(conn, "update_time", "update T_Room set LastCheckInTime=$1 where RoomNo=$2", 2);
    Prepare(conn, "add_room", "insert into T_Room(RoomNo, LastCheckInTime) Values($1, $2)", 2);
    Prepare(conn, "add_record",
            "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
            "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
            " Values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
            10);

    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(iterations));
    const char* guest = "\xE5\xBC\xA0\xE4\xB8\x89"; // 张三, as UTF-8
    const auto started = Clock::now();
    const double cpuStarted = CpuMicros();
    for (long i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        const int room = static_cast<int>(i % rooms);
        char roomKey[32];
        std::snprintf(roomKey, sizeof roomKey, "0102%03d", room);
        const std::string checkIn = NowText();

        Exec(conn, "begin");
        Run(conn, "lock_room", {roomKey});
        if (Run(conn, "update_time", {checkIn.c_str(), roomKey}) == 0) {
            Run(conn, "add_room", {roomKey, checkIn.c_str()});
        }
        char registerId[32];
        std::snprintf(registerId, sizeof registerId, "R%d", room);
        char cardNo[32];
        std::snprintf(cardNo, sizeof cardNo, "%ld", 800000000 + i);
        const std::string operating = NowText();
        Run(conn, "add_record",
            {registerId, cardNo, roomKey, "1", checkIn.c_str(), "2024-05-20 14:30:00.000",
             "2024-05-21 12:00:00.000", "false", guest, operating.c_str()});
        Exec(conn, "commit");

        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = CpuMicros() - cpuStarted;
    PQfinish(conn);

    std::sort(latencies.begin(), latencies.end());
    std::printf("RESULT requests=%ld ok=%ld failed=0 seconds=%.3f rps=%.1f p50_us=%.1f "
                "p99_us=%.1f max_us=%.1f cpu_us_per_request=%.1f\n",
                iterations, iterations, seconds, static_cast<double>(iterations) / seconds,
                Percentile(latencies, 0.50), Percentile(latencies, 0.99), latencies.back(),
                cpu / static_cast<double>(iterations));
    return 0;
}
