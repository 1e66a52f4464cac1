#pragma once
// A throwaway PostgreSQL cluster for tests: initdb into a temporary folder,
// the server listening only on a socket in that folder, stopped and removed
// when the object goes. Run as root, the server runs as the unprivileged
// account "postgres" (made by the Debian package), or "nobody" without it.
//
// One cluster serves all the tests of a test program (SharedPgCluster());
// each test takes a database of its own made from db/schema-postgresql.sql.
// No test is skipped for want of a server: a missing one is a failure.

#include "support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

struct pg_conn;

class PgCluster {
public:
    // Makes and starts the cluster; raises std::runtime_error on failure.
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // A new empty database with the two tables, owned by the role
    // "doorlock"; its libpq connection string, for Option.ini.
    std::string NewDatabase();
    // The connection string of a database that does not exist (yet), and
    // making it.
    std::string ConnectionOf(const std::string& name) const;
    void CreateDatabase(const std::string& name);
    // Runs statements as the cluster's administrator, in database postgres.
    void AdminExec(const std::string& sql);
    // ... or in another database.
    void AdminExecIn(const std::string& database, const std::string& sql);
    // A login role that must give its password (every other role gets in
    // without one), a member of "doorlock" so that it may use the tables.
    // The connection string of `database` as that role, without the
    // password.
    std::string AddPasswordRole(const std::string& role, const std::string& password,
                                const std::string& database);

    // Stops the server (fast: connections are ended) and starts it again.
    void Stop();
    void Start();

    // The folder of the socket.
    const std::string& SocketDir() const { return socketDir_; }

private:
    void RunAsServerAccount(const std::vector<std::string>& command);

    TempDir temp_;
    std::string bin_;
    std::string dataDir_;
    std::string socketDir_;
    std::string logFile_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool running_ = false;
    int databases_ = 0;
};

// The cluster of this test program, made at its first use and stopped when
// the program ends.
PgCluster& SharedPgCluster();

// A connection of its own to a database, for tests that look at or change
// the stored rows behind the program's back. Values come back as psql shows
// them in unaligned output (NULL as "NULL").
class PgDatabase {
public:
    explicit PgDatabase(const std::string& connection);
    ~PgDatabase();
    PgDatabase(const PgDatabase&) = delete;
    PgDatabase& operator=(const PgDatabase&) = delete;

    // Runs statements; raises std::runtime_error with the server's message.
    void Exec(const std::string& sql);
    std::vector<std::vector<std::string>> Rows(const std::string& sql);
    std::string Value(const std::string& sql);

private:
    pg_conn* conn_ = nullptr;
};
