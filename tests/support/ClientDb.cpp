/*
 * Builds SQLite database files from a schema script and runs plain SQL against them. MakeClientDb
 * opens, fills and closes a connection of its own, so the finished file is free for others once it
 * returns. A SqliteFile instead holds one connection for its lifetime, and its Value takes its
 * answer from Rows.
 */
#include "support/ClientDb.h"

#include "support/TempDir.h"

#include <sqlite3.h>
#include <stdexcept>

std::string ClientDbSchemaFile(const std::string& sourceDir) {
    return sourceDir + "/db/schema.sql";
}

void MakeClientDb(const std::string& fileName, const std::string& schemaFileName) {
    const std::string schema = ReadFileBytes(schemaFileName);
    if (schema.empty()) {
        throw std::runtime_error("no schema at " + schemaFileName);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(fileName.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that carries the message. The text is copied
        // first because closing the handle ends its storage.
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        throw std::runtime_error(message);
    }
}

SqliteFile::SqliteFile(const std::string& fileName) {
    // Without the create flag, a missing file is an error rather than a new empty database.
    if (sqlite3_open_v2(fileName.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        // The destructor does not run when a constructor throws, so the handle is closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error(message);
    }
    // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
}

SqliteFile::~SqliteFile() {
    sqlite3_close(db_);
}

void SqliteFile::Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

std::vector<std::vector<std::string>> SqliteFile::Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    // A lambda without captures converts to the C callback that sqlite3_exec takes, so the result
    // vector travels through the void pointer.
    auto collect = [](void* out, int count, char** values, char**) {
        auto& result = *static_cast<std::vector<std::vector<std::string>>*>(out);
        std::vector<std::string> row;
        for (int i = 0; i < count; ++i) {
            row.emplace_back(values[i] != nullptr ? values[i] : "NULL");
        }
        result.push_back(std::move(row));
        return 0;
    };
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
    return rows;
}

std::string SqliteFile::Value(const std::string& sql) {
    const auto rows = Rows(sql);
    return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
}
