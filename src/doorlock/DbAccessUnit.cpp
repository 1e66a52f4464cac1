#include "doorlock/DbAccessUnit.h"

#include "platform/CodePage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Prepared statements a connection keeps for their next use.
constexpr std::size_t kKeptStatements = 16;

// The range of dates the stored text can hold: 0001-01-01 to 9999-12-31.
constexpr TDateTime kMinDateTime = -693593.0;
constexpr TDateTime kMaxDateTime = 2958466.0;

std::string_view TrimBlanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void RaiseEngineMessage(const char* utf8) {
    throw EDbError(Utf8ToGbk(utf8 != nullptr ? utf8 : "unknown database error"));
}

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t width, int& value) {
    if (s.size() - pos < width) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < width; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += width;
    return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

bool ParseDbDateTime(std::string_view s, DateParts& p) {
    size_t pos = 0;
    if (!Digits(s, pos, 4, p.year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, p.month) ||
        !Expect(s, pos, '-') || !Digits(s, pos, 2, p.day)) {
        return false;
    }
    if (pos == s.size()) {
        return true;
    }
    if (!Expect(s, pos, ' ') && !Expect(s, pos, 'T')) {
        return false;
    }
    if (!Digits(s, pos, 2, p.hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, p.minute)) {
        return false;
    }
    if (pos == s.size()) {
        return true;
    }
    if (!Expect(s, pos, ':') || !Digits(s, pos, 2, p.second)) {
        return false;
    }
    if (pos == s.size()) {
        return true;
    }
    if (!Expect(s, pos, '.') || pos == s.size()) {
        return false;
    }
    // Fractions of a second: the first three digits count, further ones are
    // cut off.
    int scale = 100;
    for (; pos < s.size(); ++pos) {
        const char c = s[pos];
        if (c < '0' || c > '9') {
            return false;
        }
        p.millisecond += (c - '0') * scale;
        scale /= 10;
    }
    return true;
}

// The file's name with the path of its folder resolved. The engine refuses
// to open a name with a symbolic link anywhere in it (SQLITE_OPEN_NOFOLLOW);
// only the file itself must not be one. A folder that cannot be resolved is
// left as it is, for the engine to report.
std::string WithResolvedFolder(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : fileName.substr(0, slash);
    char* real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        return fileName;
    }
    std::string resolved = real;
    std::free(real);
    if (resolved.empty() || resolved.back() != '/') {
        resolved += '/';
    }
    return resolved + (slash == std::string::npos ? fileName : fileName.substr(slash + 1));
}

// A file name as the path of a "file:" URI: every byte but letters,
// digits, "/", "-", ".", "_" and "~" percent-encoded.
std::string UriPath(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string uri;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0x0F];
        }
    }
    return uri;
}

} // namespace

std::string DataSourceOf(std::string_view connectionString) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::string_view rest = connectionString;
    while (!rest.empty()) {
        // The key, up to "=" (an item without one is passed over).
        const size_t eq = rest.find('=');
        const size_t semicolon = rest.find(';');
        if (eq == std::string_view::npos ||
            (semicolon != std::string_view::npos && semicolon < eq)) {
            if (semicolon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(semicolon + 1);
            continue;
        }
        const std::string_view key = TrimBlanks(rest.substr(0, eq));
        rest.remove_prefix(eq + 1);
        while (!rest.empty() && blank(rest.front())) {
            rest.remove_prefix(1);
        }
        // The value: quoted, up to its closing quote, or up to ";".
        std::string value;
        if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
            const char quote = rest.front();
            rest.remove_prefix(1);
            bool closed = false;
            while (!rest.empty()) {
                const char c = rest.front();
                rest.remove_prefix(1);
                if (c != quote) {
                    value += c;
                } else if (!rest.empty() && rest.front() == quote) {
                    value += quote;
                    rest.remove_prefix(1);
                } else {
                    closed = true;
                    break;
                }
            }
            if (!closed) {
                throw EDbError("The connection text has a value without its closing quote");
            }
            const size_t end = rest.find(';');
            if (!TrimBlanks(rest.substr(0, end)).empty()) {
                throw EDbError("The connection text has text after a quoted value");
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        } else {
            const size_t end = rest.find(';');
            value = std::string(TrimBlanks(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        if (EqualsIgnoringCase(key, "Data Source")) {
            if (value.empty()) {
                break;
            }
            return value;
        }
    }
    throw EDbError("The connection text names no Data Source");
}

std::string ConnectionValue(const std::string& value) {
    const bool plain =
        value.find(';') == std::string::npos &&
        (value.empty() || (value.front() != '"' && value.front() != '\'' && value.front() != ' ' &&
                           value.front() != '\t' && value.back() != ' ' && value.back() != '\t'));
    if (plain) {
        return value;
    }
    const char quote = value.find('"') == std::string::npos    ? '"'
                       : value.find('\'') == std::string::npos ? '\''
                                                               : '"';
    std::string quoted(1, quote);
    for (const char c : value) {
        quoted += c;
        if (c == quote) {
            quoted += c;
        }
    }
    return quoted + quote;
}

std::string DateTimeToDbText(TDateTime value) {
    if (!std::isfinite(value) || value < kMinDateTime || value >= kMaxDateTime) {
        throw EDbError("Invalid date-time value");
    }
    const DateParts p = DecodeDateTime(value);
    // "YYYY-MM-DD HH:MM:SS.SSS", every field zero-padded to its width.
    std::string text = "0000-00-00 00:00:00.000";
    const auto put = [&text](std::size_t at, int number, int width) {
        for (int i = width - 1; i >= 0; --i) {
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + number % 10);
            number /= 10;
        }
    };
    put(0, p.year, 4);
    put(5, p.month, 2);
    put(8, p.day, 2);
    put(11, p.hour, 2);
    put(14, p.minute, 2);
    put(17, p.second, 2);
    put(20, p.millisecond, 3);
    return text;
}

TDateTime DbTextToDateTime(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    DateParts p;
    TDateTime date = 0, time = 0;
    if (!ParseDbDateTime(text, p) || !TryEncodeDate(p.year, p.month, p.day, date) ||
        !TryEncodeTime(p.hour, p.minute, p.second, p.millisecond, time)) {
        throw EDbError("'" + Utf8ToGbk(text) + "' is not a valid date and time");
    }
    return EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond);
}

// ---- DbConnection ----

DbConnection::DbConnection() = default;

void DbConnection::SetBusyTimeout(int milliseconds) {
    busyTimeoutMs_ = milliseconds;
    if (db_ != nullptr) {
        SetBusyHandler(db_);
    }
}

void DbConnection::SetBusyHandler(sqlite3* db) {
    // No time-out, no wait: the lock's holder is answered "database is
    // locked" at once.
    sqlite3_busy_handler(db, busyTimeoutMs_ > 0 ? &DbConnection::WaitForLock : nullptr, this);
}

int DbConnection::WaitForLock(void* self, int attempts) {
    // Another connection's lock is mostly held for a moment (a short write,
    // or a look at a room): it is tried again after 50 us at first, the
    // pause doubling up to 10 ms, until the busy time-out has passed since
    // the first attempt.
    auto& connection = *static_cast<DbConnection*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) {
        connection.busySince_ = now;
    }
    const auto giveUp =
        connection.busySince_ + std::chrono::milliseconds(connection.busyTimeoutMs_);
    if (now >= giveUp) {
        return 0;
    }
    using Duration = std::chrono::steady_clock::duration;
    std::this_thread::sleep_for(
        std::min<Duration>({std::chrono::microseconds(50 << std::min(attempts, 8)),
                            std::chrono::milliseconds(10), giveUp - now}));
    return 1;
}

DbConnection::~DbConnection() {
    Close();
}

void DbConnection::Open() {
    if (db_ != nullptr) {
        // The statements of a transaction go to the file it began on, or
        // nowhere: whether that file still carries the name is asked before
        // the transaction and at its commit (CheckStillNamed).
        if (InTransaction()) {
            return;
        }
        CheckStillNamed();
        if (db_ != nullptr) {
            return;
        }
    }
    const std::string fileName = DataSourceOf(connectionString_);
    sqlite3* db = nullptr;
    // Never SQLITE_OPEN_CREATE: the database ships with the program, and a
    // missing file is an error. Never through a link in the file's place: a
    // program started as root would make whatever file it points to a
    // database.
    const std::string path = WithResolvedFolder(fileName);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    std::string name = path;
    if (readOnly_) {
        flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
        // A reader of a WAL database makes its -wal and -shm files when
        // they are not there (the program has closed the file): then the
        // file alone holds every record, and is read as it is, making
        // nothing beside it. While they are there, they are used.
        struct stat info {};
        if (::stat((path + "-wal").c_str(), &info) != 0 &&
            ::stat((path + "-journal").c_str(), &info) != 0) {
            flags |= SQLITE_OPEN_URI;
            name = "file:" + UriPath(path) + "?immutable=1";
        }
    }
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const bool link = db != nullptr && sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK;
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        if (link) {
            throw EDbError(GBK("记录库文件是符号链接，不经链接打开：") + fileName);
        }
        RaiseEngineMessage(message.c_str());
    }
    // The engine falls back to reading a file it may not write. The store
    // cannot work so, and a connection left read-only would stay so after the
    // file became writable; refuse it, so the next operation tries again.
    if (!readOnly_ && sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close_v2(db);
        RaiseEngineMessage(sqlite3_errstr(SQLITE_READONLY));
    }
    sqlite3_extended_result_codes(db, 1);
    SetBusyHandler(db);
    // Reading the schema proves the file is a database; WAL with full
    // synchronisation keeps every record that was reported written through a
    // power cut, and lets other programs read while the service writes.
    // A reader only proves it, and changes nothing.
    const char* const setup = readOnly_ ? "select count(*) from sqlite_master;"
                                        : "select count(*) from sqlite_master;"
                                          "pragma journal_mode=WAL;"
                                          "pragma synchronous=FULL;";
    char* error = nullptr;
    if (sqlite3_exec(db, setup, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        sqlite3_close_v2(db);
        RaiseEngineMessage(message.c_str());
    }
    db_ = db;
    ++generation_;
    looked_ = true;
}

void DbConnection::CheckStillNamed() {
    if (db_ == nullptr) {
        return;
    }
    // A file deleted or replaced behind the connection's back would take
    // every later record with it into the deleted file. Let go of it, so
    // that the next opening takes what stands under the name now (or
    // reports that nothing does). The engine leaves the write-ahead log of a
    // moved file behind when it closes, and the next opener would lay that
    // log over whatever file then carries the name: empty it first.
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved == 0) {
        looked_ = true;
        return;
    }
    sqlite3_exec(db_, "pragma wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    Close();
}

void DbConnection::OpenForStatement() {
    // One look at the file's name covers the statement right after it.
    if (db_ != nullptr && (InTransaction() || std::exchange(looked_, false))) {
        return;
    }
    Open();
    looked_ = false;
}

namespace {

// The engine's connection to a new copy; closed when it goes.
struct CopyHandle {
    sqlite3* db = nullptr;
    ~CopyHandle() { sqlite3_close_v2(db); }
    [[noreturn]] void Raise(const char* what) const {
        RaiseEngineMessage((std::string(what) + ": " + sqlite3_errmsg(db)).c_str());
    }
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs one statement on the copy and gives the first column of each row.
std::vector<std::string> CopyRows(const CopyHandle& copy, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(copy.db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        copy.Raise(sql);
    }
    std::vector<std::string> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        rows.emplace_back(text != nullptr ? text : "");
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        copy.Raise(sql);
    }
    return rows;
}

} // namespace

std::int64_t DbConnection::BackupTo(const std::string& target) {
    Open();
    // Made here and now: an existing file, or a link (even one pointing
    // nowhere), in its place is refused.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int error = errno;
        throw EDbError(error == EEXIST
                           ? std::string("the file exists already: a copy is made only "
                                         "as a new file")
                           : std::string("cannot create the file: ") + std::strerror(error));
    }
    struct stat made {};
    const bool madeKnown = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && ::fstat(fd, &made) == 0;
    // Ours as long as the name still stands for the file made above.
    const auto stillOurs = [&]() {
        struct stat now {};
        return madeKnown && ::lstat(target.c_str(), &now) == 0 && SameFile(now, made);
    };
    const auto fail = [&](const std::string& why) {
        if (stillOurs()) {
            ::unlink(target.c_str());
        }
        ::close(fd);
        RaiseEngineMessage(why.c_str());
    };
    // The engine takes a name beginning with "file:" for a URI: it gets
    // the name as a path that cannot be one.
    const std::string engineName =
        !target.empty() && target.front() == '/' ? target : "./" + target;
    std::int64_t pages = 0;
    try {
        if (!madeKnown) {
            throw EDbError(std::string("cannot set the new file's mode: ") + std::strerror(errno));
        }
        {
            CopyHandle copy;
            if (sqlite3_open_v2(engineName.c_str(), &copy.db,
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                                nullptr) != SQLITE_OK) {
                copy.Raise("cannot open the new file");
            }
            if (!stillOurs()) {
                throw EDbError("the new file was replaced while it was being written");
            }
            // No journal beside the copy while it is made: a copy that fails
            // is removed whole.
            if (sqlite3_exec(copy.db, "pragma journal_mode=MEMORY", nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
                copy.Raise("pragma journal_mode");
            }
            sqlite3_backup* backup = sqlite3_backup_init(copy.db, "main", db_, "main");
            if (backup == nullptr) {
                copy.Raise("backup");
            }
            // All pages in one step: one read of the source, one state of
            // it. A writer's lock in the way is waited for as any statement
            // waits for it.
            const auto giveUp = std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(std::max(busyTimeoutMs_, 0));
            int rc;
            while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                if (std::chrono::steady_clock::now() >= giveUp) {
                    break;
                }
                sqlite3_sleep(20);
            }
            pages = sqlite3_backup_pagecount(backup);
            sqlite3_backup_finish(backup);
            if (rc != SQLITE_DONE) {
                RaiseEngineMessage((std::string("backup: ") + sqlite3_errstr(rc)).c_str());
            }
            // The copy is one file: the source's write-ahead log mode is not
            // taken over.
            if (CopyRows(copy, "pragma journal_mode=DELETE") !=
                std::vector<std::string>{"delete"}) {
                throw EDbError("the copy could not be made a single file");
            }
        }
        // Checked as it lies on the disk.
        CopyHandle check;
        if (sqlite3_open_v2(engineName.c_str(), &check.db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
            check.Raise("cannot open the copy to check it");
        }
        const std::vector<std::string> verdict = CopyRows(check, "pragma integrity_check");
        if (verdict != std::vector<std::string>{"ok"}) {
            std::string what = "the copy failed its check:";
            for (std::size_t i = 0; i < verdict.size() && i < 5; ++i) {
                what += " " + verdict[i];
            }
            throw EDbError(Utf8ToGbk(what));
        }
        if (!stillOurs()) {
            throw EDbError("the new file was replaced while it was being written");
        }
        if (::fsync(fd) != 0) {
            throw EDbError(std::string("cannot write the copy to the disk: ") +
                           std::strerror(errno));
        }
    } catch (const EDbError& e) {
        fail(GbkToUtf8(e.what()));
    }
    ::close(fd);
    // The new name itself is kept through a power cut.
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : target.substr(0, slash);
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return pages;
}

std::int64_t DbConnection::LastInsertRowId() const {
    return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

bool DbConnection::InTransaction() const {
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

void DbConnection::Close() {
    for (auto& [sql, stmt] : kept_) {
        sqlite3_finalize(stmt);
    }
    kept_.clear();
    if (db_ != nullptr) {
        // A statement a query still holds keeps the engine's connection until
        // the query finalizes it.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    looked_ = false;
}

sqlite3_stmt* DbConnection::TakeStatement(const std::string& utf8Sql) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->first == utf8Sql) {
            sqlite3_stmt* stmt = it->second;
            kept_.erase(it);
            return stmt;
        }
    }
    return nullptr;
}

void DbConnection::ReturnStatement(std::string utf8Sql, sqlite3_stmt* stmt, unsigned generation) {
    if (db_ == nullptr || generation != generation_) {
        sqlite3_finalize(stmt); // from a connection closed meanwhile
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (kept_.size() >= kKeptStatements) {
        sqlite3_finalize(kept_.front().second);
        kept_.erase(kept_.begin());
    }
    kept_.emplace_back(std::move(utf8Sql), stmt);
}

// ---- DbQuery ----

DbQuery::DbQuery(DbConnection& connection) : connection_(connection) {}

DbQuery::~DbQuery() {
    Close();
}

void DbQuery::Close() {
    if (stmt_ != nullptr) {
        connection_.ReturnStatement(std::move(stmtSql_), stmt_, stmtGeneration_);
        stmt_ = nullptr;
        stmtSql_.clear();
    }
    eof_ = true;
}

void DbQuery::ClearSql() {
    Close();
    sql_.clear();
    params_.clear();
}

void DbQuery::AddSql(std::string_view line) {
    if (!sql_.empty()) {
        sql_ += '\n';
    }
    sql_ += line;
}

void DbQuery::SetText(const std::string& name, const std::string& value) {
    params_[name] = value;
}

void DbQuery::SetDateTime(const std::string& name, TDateTime value) {
    params_[name] = value;
}

void DbQuery::SetBoolean(const std::string& name, bool value) {
    params_[name] = value;
}

void DbQuery::SetInteger(const std::string& name, std::int32_t value) {
    params_[name] = value;
}

void DbQuery::SetInt64(const std::string& name, std::int64_t value) {
    params_[name] = value;
}

void DbQuery::RaiseEngineError() const {
    RaiseEngineMessage(sqlite3_errmsg(connection_.Handle()));
}

void DbQuery::Prepare() {
    Close();
    connection_.OpenForStatement();
    sqlite3* db = connection_.Handle();
    std::string utf8 = GbkToUtf8(sql_);
    stmt_ = connection_.TakeStatement(utf8);
    if (stmt_ == nullptr &&
        sqlite3_prepare_v3(db, utf8.c_str(), static_cast<int>(utf8.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
        stmt_ = nullptr;
        RaiseEngineError();
    }
    if (stmt_ == nullptr) {
        throw EDbError("The statement text is empty");
    }
    stmtSql_ = std::move(utf8);
    stmtGeneration_ = connection_.Generation();
    // Every placeholder gets a value; a value set for a name the statement
    // does not use is a mistake as well.
    const int count = sqlite3_bind_parameter_count(stmt_);
    for (int i = 1; i <= count; ++i) {
        const char* placeholder = sqlite3_bind_parameter_name(stmt_, i);
        if (placeholder == nullptr || placeholder[0] != ':' ||
            params_.find(placeholder + 1) == params_.end()) {
            const std::string name = placeholder != nullptr ? placeholder : "?";
            Close();
            throw EDbError("Parameter '" + Utf8ToGbk(name) + "' has no value");
        }
    }
    for (const auto& [name, value] : params_) {
        const int index = sqlite3_bind_parameter_index(stmt_, GbkToUtf8(":" + name).c_str());
        if (index == 0) {
            Close();
            throw EDbError("Parameter '" + name + "' not found");
        }
        int rc = SQLITE_OK;
        if (const auto* text = std::get_if<std::string>(&value)) {
            const std::string utf8Value = GbkToUtf8(*text);
            rc = sqlite3_bind_text(stmt_, index, utf8Value.data(),
                                   static_cast<int>(utf8Value.size()), SQLITE_TRANSIENT);
        } else if (const auto* dateTime = std::get_if<TDateTime>(&value)) {
            std::string stored;
            try {
                stored = DateTimeToDbText(*dateTime);
            } catch (...) {
                Close();
                throw;
            }
            rc = sqlite3_bind_text(stmt_, index, stored.data(), static_cast<int>(stored.size()),
                                   SQLITE_TRANSIENT);
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            rc = sqlite3_bind_int(stmt_, index, *flag ? 1 : 0);
        } else if (const auto* number = std::get_if<std::int32_t>(&value)) {
            rc = sqlite3_bind_int(stmt_, index, *number);
        } else {
            rc = sqlite3_bind_int64(stmt_, index, std::get<std::int64_t>(value));
        }
        if (rc != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db);
            Close();
            RaiseEngineMessage(message.c_str());
        }
    }
}

void DbQuery::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        eof_ = false;
    } else if (rc == SQLITE_DONE) {
        eof_ = true;
    } else {
        const std::string message = sqlite3_errmsg(connection_.Handle());
        Close();
        if ((rc & 0xff) == SQLITE_BUSY) {
            throw EDbBusy(Utf8ToGbk(message));
        }
        RaiseEngineMessage(message.c_str());
    }
}

int DbQuery::ExecSql() {
    Prepare();
    do {
        Step();
    } while (!eof_);
    const int changed = sqlite3_changes(connection_.Handle());
    Close();
    return changed;
}

void DbQuery::Open() {
    Prepare();
    Step();
}

void DbQuery::Next() {
    if (stmt_ == nullptr) {
        throw EDbError("The query is not open");
    }
    if (!eof_) {
        Step();
    }
}

int DbQuery::ColumnIndex(std::string_view column) const {
    if (stmt_ == nullptr) {
        throw EDbError("The query is not open");
    }
    const int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        if (name != nullptr && EqualsIgnoringCase(name, column)) {
            return i;
        }
    }
    throw EDbError("Field '" + std::string(column) + "' not found");
}

TDateTime DbQuery::FieldAsDateTime(std::string_view column) const {
    const int index = ColumnIndex(column);
    if (eof_) {
        throw EDbError("The query has no current row");
    }
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return 0;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    if (text == nullptr) {
        return 0;
    }
    return DbTextToDateTime(std::string_view(text, static_cast<size_t>(size)));
}

std::optional<std::string> DbQuery::FieldAsStoredText(std::string_view column) const {
    const int index = ColumnIndex(column);
    if (eof_) {
        throw EDbError("The query has no current row");
    }
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    return text != nullptr ? std::string(text, static_cast<size_t>(size)) : std::string();
}
