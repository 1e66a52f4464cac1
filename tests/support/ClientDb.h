#pragma once
// Real Client.mdb files for tests: made from db/schema.sql as the build makes
// them, and read back with plain SQL, as another tool reading the file would.

#include <string>
#include <vector>

struct sqlite3;

// The schema in the source tree.
std::string ClientDbSchemaFile(const std::string& sourceDir);

// Makes a fresh database file from the schema; raises std::runtime_error on
// failure.
void MakeClientDb(const std::string& fileName, const std::string& schemaFileName);

// A connection of its own to a database file, for tests that look at or
// change the stored rows behind the program's back. Values come back as
// sqlite3 shows them (NULL as "NULL").
class SqliteFile {
public:
    explicit SqliteFile(const std::string& fileName);
    ~SqliteFile();
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    // Runs statements; raises std::runtime_error with the engine's message.
    void Exec(const std::string& sql);
    // The rows of a select, each as its column values.
    std::vector<std::vector<std::string>> Rows(const std::string& sql);
    // The first column of the first row ("" when there is none).
    std::string Value(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};
