/*
 * Builds a private PostgreSQL server from the installed programs and hands tests connection
 * strings to databases in it. The constructor runs initdb, starts the server and loads the schema
 * into a template database, which later databases are copied from, so the schema file is read once
 * per cluster. Server programs run through RunAsServerAccount, which forks and gives up root; SQL
 * runs through PgDatabase connections. The paths and account ids must be set before the first
 * command, since the commands are built from them.
 */
#include "support/PgCluster.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The newest server programs installed.
std::string ServerBinDir() {
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    // With `ec` a missing folder gives an empty loop instead of an exception, and the message
    // below reports it.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        // Compared as numbers, so 16 beats 9, which text order would put last. A name that starts
        // with no digit counts as 0.
        const int version = std::atoi(name.c_str());
        if (version > bestVersion && std::filesystem::exists(entry.path() / "bin" / "initdb")) {
            bestVersion = version;
            best = (entry.path() / "bin").string();
        }
    }
    if (best.empty()) {
        throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql "
                                 "(scripts/setup installs it)");
    }
    return best;
}

constexpr const char* kAdmin = "doorlock_admin";

std::string AdminConnection(const std::string& socketDir, const std::string& db) {
    // libpq takes a host that begins with a slash as the folder of a Unix socket.
    return "host=" + socketDir + " user=" + kAdmin + " dbname=" + db + " connect_timeout=10";
}

} // namespace

PgCluster::PgCluster() : bin_(ServerBinDir()) {
    dataDir_ = temp_.file("data");
    socketDir_ = temp_.file("socket");
    logFile_ = temp_.file("server.log");
    std::filesystem::create_directory(dataDir_);
    std::filesystem::create_directory(socketDir_);
    if (geteuid() == 0) {
        // The server refuses to run as root.
        const passwd* account = getpwnam("postgres");
        if (account == nullptr) {
            account = getpwnam("nobody");
        }
        if (account == nullptr) {
            throw std::runtime_error("no unprivileged account to run the test server as");
        }
        uid_ = account->pw_uid;
        gid_ = account->pw_gid;
        // The server's account must pass through this folder to reach the two inside. The mode
        // becomes 0711: others may pass but not list it.
        std::filesystem::permissions(temp_.path(), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_exec);
        for (const std::string& path : {dataDir_, socketDir_}) {
            if (chown(path.c_str(), uid_, gid_) != 0) {
                throw std::runtime_error("cannot hand " + path + " to the server's account");
            }
        }
        // The log is written by pg_ctl as the server's account.
        WriteFileBytes(logFile_, "");
        // chown needs an existing file, hence the write before it.
        if (chown(logFile_.c_str(), uid_, gid_) != 0) {
            throw std::runtime_error("cannot hand the log to the server's account");
        }
    }
    std::filesystem::permissions(socketDir_, std::filesystem::perms::all);
    // "trust" lets local roles in without a password, which AddPasswordRole later narrows for one
    // role. The C locale keeps sorting the same on every machine.
    RunAsServerAccount({bin_ + "/initdb", "-D", dataDir_, "-U", kAdmin, "-A", "trust", "-E", "UTF8",
                        "--locale=C", "--no-sync", "--no-instructions"});
    Start();

    // The role the desks log in as, and a template with the tables, from
    // which each test's database is copied.
    PgDatabase admin(AdminConnection(socketDir_, "postgres"));
    // One statement per Exec: several in one string run as a single transaction, and CREATE
    // DATABASE refuses to run inside one.
    admin.Exec("create role doorlock login");
    admin.Exec("create database doorlock_template owner doorlock");
    // Loaded as "doorlock", not as the administrator, so that the tables belong to the role that
    // uses them.
    PgDatabase tmpl("host=" + socketDir_ + " user=doorlock dbname=doorlock_template");
    tmpl.Exec(ReadFileBytes(std::string(DOORLOCK_SOURCE_DIR) + "/db/schema-postgresql.sql"));
}

// Runs before temp_ is destroyed, so the data folder still exists while the server stops. After
// Stop() pg_ctl finds no server and fails, which is swallowed here, as a destructor must not
// throw.
PgCluster::~PgCluster() {
    try {
        RunAsServerAccount({bin_ + "/pg_ctl", "-D", dataDir_, "-m", "immediate", "-w", "stop"});
    } catch (...) {
    }
}

// pg_ctl's -w returns once the server takes connections, so callers can connect straight after.
// Its 60 seconds end before the 120 of RunAsServerAccount, so pg_ctl gets to report the failure
// itself.
void PgCluster::Start() {
    // Only the socket in our folder; fsync off, as nothing here must
    // outlive a power cut.
    RunAsServerAccount(
        {bin_ + "/pg_ctl", "-D", dataDir_, "-l", logFile_, "-w", "-t", "60", "-o",
         "-c listen_addresses='' -k " + socketDir_ + " -c fsync=off -c max_connections=40",
         "start"});
    running_ = true;
}

// An orderly shutdown, unlike the destructor's immediate one, so the next Start needs no crash
// recovery. Throws if the server is not running.
void PgCluster::Stop() {
    RunAsServerAccount({bin_ + "/pg_ctl", "-D", dataDir_, "-m", "fast", "-w", "stop"});
    running_ = false;
}

std::string PgCluster::NewDatabase() {
    const std::string name = "doorlock_" + std::to_string(++databases_);
    CreateDatabase(name);
    return ConnectionOf(name);
}

std::string PgCluster::ConnectionOf(const std::string& name) const {
    return "host=" + socketDir_ + " user=doorlock dbname=" + name;
}

// PostgreSQL refuses to copy a template that another session is connected to, so no test may keep
// a connection to doorlock_template open.
void PgCluster::CreateDatabase(const std::string& name) {
    AdminExec("create database " + name + " template doorlock_template owner doorlock");
}

void PgCluster::AdminExec(const std::string& sql) {
    // The temporary connection closes at the end of this statement, so it cannot block a later
    // copy or drop of a database.
    PgDatabase(AdminConnection(socketDir_, "postgres")).Exec(sql);
}

void PgCluster::AdminExecIn(const std::string& database, const std::string& sql) {
    PgDatabase(AdminConnection(socketDir_, database)).Exec(sql);
}

std::string PgCluster::AddPasswordRole(const std::string& role, const std::string& password,
                                       const std::string& database) {
    AdminExec("create role " + role + " login password '" + password + "' in role doorlock");
    // The first matching line counts: this role's comes before initdb's
    // "trust" for everyone.
    const std::string hba = dataDir_ + "/pg_hba.conf";
    // The old rules are read in full before the file is rewritten, as arguments are evaluated
    // before the call.
    WriteFileBytes(hba, "local all " + role + " scram-sha-256\n" + ReadFileBytes(hba));
    AdminExec("select pg_reload_conf()");
    // The server reloads on its own time: wait until the role is refused
    // without its password.
    for (int tries = 0;; ++tries) {
        PGconn* conn =
            PQconnectdb(("host=" + socketDir_ + " user=" + role + " dbname=" + database).c_str());
        // Success means the old rules still apply. Any failed connection ends the wait, so
        // `database` must already exist.
        const bool open = PQstatus(conn) == CONNECTION_OK;
        PQfinish(conn);
        if (!open) {
            break;
        }
        // Reached after 500 pauses of 10 ms, so the wait lasts at least 5 seconds.
        if (tries == 500) {
            throw std::runtime_error("the server does not ask " + role + " for a password");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "host=" + socketDir_ + " user=" + role + " dbname=" + database;
}

// Runs one program to its end and throws unless it exits with 0. The argument list is built before
// the fork, because the child of a threaded program should not allocate memory; its pointers stay
// valid as long as `command` does.
void PgCluster::RunAsServerAccount(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("cannot start " + command.front());
    }
    if (pid == 0) {
        if (uid_ != 0) {
            // The user id goes last: once it is changed, the process may no longer change its
            // groups.
            if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) {
                _exit(126);
            }
        }
        // The server's own output goes to its log; keep the test's quiet.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
        }
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output
        // inherited from the test program.
        _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child is still waited for, or it would stay as a zombie.
            waitpid(pid, &status, 0);
            throw std::runtime_error(command.front() + " did not end");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(command.front() + " failed; server log:\n" +
                                 ReadFileBytes(logFile_));
    }
}

PgCluster& SharedPgCluster() {
    // If the constructor throws, the static stays unmade and the next call tries again.
    static PgCluster cluster;
    return cluster;
}

// ---- PgDatabase ----

PgDatabase::PgDatabase(const std::string& connection) {
    conn_ = PQconnectdb(connection.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
        // Copied before PQfinish frees the text. The destructor does not run for a constructor
        // that throws, so the connection is freed here.
        const std::string message = PQerrorMessage(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        throw std::runtime_error(message);
    }
}

PgDatabase::~PgDatabase() {
    PQfinish(conn_);
}

void PgDatabase::Exec(const std::string& sql) {
    Rows(sql);
}

std::vector<std::vector<std::string>> PgDatabase::Rows(const std::string& sql) {
    // With several statements in `sql`, PQexec returns the result of the last one run.
    PGresult* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        throw std::runtime_error(message);
    }
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < PQntuples(result); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(result); ++c) {
            // PQgetvalue gives empty text for a null, so nulls are asked for separately.
            row.emplace_back(PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c));
        }
        rows.push_back(std::move(row));
    }
    PQclear(result);
    return rows;
}

std::string PgDatabase::Value(const std::string& sql) {
    const auto rows = Rows(sql);
    // No rows and an empty first value both give empty text.
    return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
}
