// doorlock-records: the issue records of one room or of one card number, as
// the desks wrote them into the record store, newest first: when, which
// room, which desk, which card, a copy or a new card, the guest, check-in
// and check-out. See kHelp for the command line and the exit codes.
//
// The store is the one the program of the folder uses: [RecordStore] of
// <folder>/Option.ini (Connection, PasswordFile), or <folder>/Client.mdb when
// it names no database. Client.mdb is opened for reading only and never
// through a symbolic link; a PostgreSQL store is read in read-only
// transactions. Nothing is ever written, and no file is made (a reader of a
// Client.mdb in WAL mode uses the -wal and -shm files the program keeps, and
// reads the file alone when there are none).
//
// Output is UTF-8: a table, or with --csv comma-separated values with a
// header row. Rows are written as the store delivers them, so that a room
// with a million records takes no more memory than one with ten. What a
// client wrote (a guest name, a room) reaches neither a terminal nor a
// spreadsheet as commands: the table shows control characters as \xNN, and
// a CSV value that a spreadsheet would take for a formula (one beginning
// with "=", "+", "-", "@", TAB or CR) begins with "'". Passwords never show
// in its messages.
//
// `backup FILE` copies Client.mdb into the new file FILE while the program
// goes on writing it (SQLite's online backup), mode 0600, and checks the
// copy; a PostgreSQL store is backed up with pg_dump.

#include "doorlock/DbAccessUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "doorlock/RecordStoreUnit.h"
#include "doorlock/SqliteRecordStoreUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"
#include "platform/ProgramDir.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION names the program's version (set by the build)"
#endif

namespace {

constexpr const char* kName = "doorlock-records";

// Exit codes, as doorlock-client's: 0 done, 1 the answer is "none",
// 2 the other side could not be asked, 64 a wrong command line.
constexpr int kExitFound = 0;
constexpr int kExitNoneFound = 1;
constexpr int kExitStoreFailed = 2;
constexpr int kExitUsage = 64;

constexpr const char* kHelp = R"(Usage: doorlock-records [OPTIONS] room ROOM
       doorlock-records [OPTIONS] room --building CODE --floor CODE --room NO
       doorlock-records [OPTIONS] card CARDNO
       doorlock-records [--folder DIR] backup FILE

Shows the issue records of a room, or of a card number, newest first: the
time the card was issued, the room, the desk that issued it, the card
number, whether it was a copy or a new card, the guest, and the check-in
and check-out the card carries, to the minute. Only reads the record store.

In a table, control characters of a value show as \xNN. In CSV, a value
that a spreadsheet would take for a formula (beginning with =, +, -, @, TAB
or CR; a whole number such as -17 excepted) is written with a ' before it.

  backup FILE         copies the data folder's Client.mdb into FILE, a new
                      file (never an existing one, never through a link),
                      mode 0600, while the server goes on writing it; the
                      copy is one consistent state of the records and is
                      checked (integrity_check) before the tool says done.
                      A PostgreSQL store is backed up with pg_dump instead.

  room ROOM           the room key as stored: building, floor and room
                      joined, e.g. 000208
  room --building CODE --floor CODE --room NO
                      the same, joined as the server joins them
  card CARDNO         the records of one card number, e.g. 850660959

Options:
  --folder DIR        the program's data folder, whose Option.ini names the
                      record store ([RecordStore] Connection, PasswordFile)
                      and which holds Client.mdb (default: the folder the
                      environment variable DOORLOCK_FOLDER names, else this
                      tool's own folder)
  --connection TEXT   read this PostgreSQL database instead (a libpq
                      connection string or URI)
  --since WHEN        only cards issued at or after WHEN
  --until WHEN        only cards issued at or before WHEN
                      WHEN is a date (2026-12-15: the whole day) or a date
                      and time (2026-12-15 14:00, 2026-12-15 14:00:30)
  --csv               comma-separated values (UTF-8) with a header row
  --help, -h          show this text
  --version           show the version

Exit status:
  0   records were found and shown; the backup was made and checked
  1   no record matches
  2   the record store could not be read, or the backup failed or cannot be
      made so (the reason goes to standard error)
  64  a wrong command line
)";

class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A moment of --since or --until, and how much of it was given.
struct TWhen {
    TDateTime moment = 0;
    TDateTime span = 0; // the given unit: a day, a minute, a second
};

TWhen ParseWhen(const std::string& option, const std::string& text) {
    // The forms the store's own moments take, up to seconds.
    TWhen when;
    switch (text.size()) {
    case 10:
        when.span = 1;
        break;
    case 16:
        when.span = 1.0 / (24 * 60);
        break;
    case 19:
        when.span = 1.0 / (24 * 60 * 60);
        break;
    default:
        throw EUsage(option + ": '" + text +
                     "' is not a date or a date and time (2026-12-15, 2026-12-15 14:00 or "
                     "2026-12-15 14:00:30)");
    }
    try {
        when.moment = DbTextToDateTime(text);
    } catch (const EDbError&) {
        throw EUsage(option + ": '" + text +
                     "' is not a date or a date and time (2026-12-15, 2026-12-15 14:00 or "
                     "2026-12-15 14:00:30)");
    }
    return when;
}

struct TCommand {
    bool help = false;
    bool version = false;
    bool csv = false;
    std::optional<std::string> backupFile; // backup FILE
    std::string folder;
    std::optional<std::string> connection;
    TIssueRecordQuery query;
};

TCommand ParseCommandLine(const std::vector<std::string>& arguments) {
    TCommand command;
    std::vector<std::string> words;
    std::optional<std::string> building, floor, room;
    std::optional<TWhen> since, until;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        std::optional<std::string> inlineValue;
        if (argument.starts_with("--")) {
            if (const auto eq = argument.find('='); eq != std::string::npos) {
                inlineValue = argument.substr(eq + 1);
                argument.resize(eq);
            }
        }
        const auto value = [&]() {
            if (inlineValue) {
                return *inlineValue;
            }
            if (i + 1 >= arguments.size()) {
                throw EUsage(argument + " needs a value");
            }
            return arguments[++i];
        };
        if (argument == "--help" || argument == "-h") {
            command.help = true;
        } else if (argument == "--version") {
            command.version = true;
        } else if (argument == "--csv") {
            command.csv = true;
        } else if (argument == "--folder") {
            command.folder = value();
        } else if (argument == "--connection") {
            command.connection = value();
        } else if (argument == "--since") {
            since = ParseWhen(argument, value());
        } else if (argument == "--until") {
            until = ParseWhen(argument, value());
        } else if (argument == "--building") {
            building = value();
        } else if (argument == "--floor") {
            floor = value();
        } else if (argument == "--room") {
            room = value();
        } else if (argument.starts_with("-") && argument != "-") {
            throw EUsage("unknown option " + argument);
        } else {
            words.push_back(argument);
        }
        if (inlineValue && (argument == "--help" || argument == "-h" || argument == "--version" ||
                            argument == "--csv")) {
            throw EUsage(argument + " takes no value");
        }
    }
    if (command.help || command.version) {
        return command;
    }
    const bool parts = building || floor || room;
    if (words.empty()) {
        throw EUsage("say what to show: room ROOM or card CARDNO (or backup FILE)");
    }
    if (words[0] == "backup") {
        if (parts || since || until || command.csv) {
            throw EUsage("backup: takes only --folder and the file to make");
        }
        if (words.size() != 2 || words[1].empty()) {
            throw EUsage("backup: give the file to make, e.g. backup /root/Client-backup.mdb");
        }
        command.backupFile = words[1];
        return command;
    }
    if (words[0] == "room") {
        command.query.kind = TIssueRecordQuery::Kind::Room;
        if (parts) {
            if (words.size() != 1 || !building || !floor || !room) {
                throw EUsage("room: give the room key, or all of --building, --floor and --room");
            }
            command.query.key = *building + *floor + *room;
        } else if (words.size() == 2) {
            command.query.key = words[1];
        } else {
            throw EUsage("room: give one room key, e.g. room 000208");
        }
    } else if (words[0] == "card") {
        if (parts || words.size() != 2) {
            throw EUsage("card: give one card number, e.g. card 850660959");
        }
        command.query.kind = TIssueRecordQuery::Kind::Card;
        command.query.key = words[1];
    } else {
        throw EUsage("unknown command " + words[0] + " (room, card or backup)");
    }
    if (command.query.key.empty()) {
        throw EUsage(words[0] + ": the key is empty");
    }
    // The command line is UTF-8; the store's keys are program text.
    command.query.key = Utf8ToGbk(command.query.key);
    if (since) {
        command.query.Since = since->moment;
    }
    if (until) {
        command.query.Before = until->moment + until->span;
    }
    if (since && until && since->moment >= until->moment + until->span) {
        throw EUsage("--since is after --until");
    }
    return command;
}

// ---- Output ----

// Columns a text takes on a terminal: East Asian wide characters two.
std::size_t DisplayWidth(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        length = std::min(length, utf8.size() - i);
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
        width += wide ? 2 : 1;
        i += length;
    }
    return width;
}

// A stored moment to `length` characters ("YYYY-MM-DD HH:MM:SS" is 19); a
// text that is no stored moment as it is.
std::string Shortened(const std::string& moment, std::size_t length) {
    return moment.size() == 23 && moment[10] == ' ' && moment[19] == '.' ? moment.substr(0, length)
                                                                         : moment;
}

// A record's cells in UTF-8, each text through `text` (program text to
// UTF-8 as it is, or shown on one line).
std::vector<std::string> Cells(const TIssueRecordRow& row,
                               std::string (*text)(std::string_view) = &GbkToUtf8) {
    return {Shortened(text(row.OpratingTime), 19),
            text(row.RoomNo),
            text(row.Desk),
            text(row.CardNo),
            row.IsCopy ? "copy" : "new",
            text(row.GuestName),
            Shortened(text(row.LastCheckInTime), 16),
            Shortened(text(row.CheckOutTime), 16)};
}

const std::vector<std::string> kHeader = {"time", "room",  "desk",     "card",
                                          "kind", "guest", "check-in", "check-out"};

// Standard output failed (a full disk, a closed pipe): the records stop.
class EOutput : public std::runtime_error {
public:
    EOutput() : std::runtime_error("the records could not be written out") {}
};

void Put(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        throw EOutput();
    }
}

bool IsWholeNumber(const std::string& text) {
    const std::size_t digits = !text.empty() && text.front() == '-' ? 1 : 0;
    return text.size() > digits &&
           text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// A value as a CSV field: a value that a spreadsheet would take for a
// formula (or for the start of one) gets a "'" before it, as spreadsheet-safe
// CSV writers do: what a guest's name says is then shown, never run. A whole
// number (a negative card number) stays a number. Then quoted where needed.
std::string CsvField(const std::string& value) {
    std::string text = value;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string::npos &&
        !IsWholeNumber(text)) {
        text.insert(text.begin(), '\'');
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

void PutCsvLine(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        line += (i == 0 ? "" : ",") + CsvField(cells[i]);
    }
    Put(line + "\r\n");
}

// The table, written as the rows come: the columns take the widths of the
// first kTableBatch rows; each later batch widens them where it needs to
// (they never narrow), so a table of up to kTableBatch rows is aligned
// throughout and a longer one holds no more than a batch at a time.
class TTableWriter {
public:
    static constexpr std::size_t kTableBatch = 1000;

    TTableWriter() : widths_(kHeader.size(), 0) {}

    void Add(const TIssueRecordRow& row) {
        // One record, one line; nothing of a value reaches the terminal as
        // a control sequence (ESC, BEL, ...): control characters show as
        // the log's standard-error lines show them, \r, \n, \xNN.
        std::vector<std::string> cells = Cells(row, &OneLineUtf8);
        for (std::string& cell : cells) {
            if (cell.empty()) {
                cell = "-";
            }
        }
        pending_.push_back(std::move(cells));
        if (pending_.size() >= kTableBatch) {
            Flush();
        }
    }

    void Flush() {
        if (pending_.empty()) {
            return;
        }
        if (!headerDone_) {
            Widen(kHeader);
        }
        for (const auto& cells : pending_) {
            Widen(cells);
        }
        if (!headerDone_) {
            PutLine(kHeader);
            headerDone_ = true;
        }
        for (const auto& cells : pending_) {
            PutLine(cells);
        }
        pending_.clear();
    }

private:
    void Widen(const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            widths_[i] = std::max(widths_[i], DisplayWidth(cells[i]));
        }
    }

    void PutLine(const std::vector<std::string>& cells) const {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            line += cells[i];
            if (i + 1 < cells.size()) {
                line += std::string(widths_[i] - DisplayWidth(cells[i]) + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        Put(line + "\n");
    }

    std::vector<std::size_t> widths_;
    std::vector<std::vector<std::string>> pending_;
    bool headerDone_ = false;
};

// ---- The store ----

void Fail(const std::string& utf8Message) {
    const std::string line = std::string(kName) + ": " + utf8Message + "\n";
    std::fputs(line.c_str(), stderr);
}

// backup FILE: Client.mdb into a new file, checked; a PostgreSQL store is
// pg_dump's.
int Backup(TRecordStore& store, const std::string& folder, const std::string& target) {
    auto* sqlite = dynamic_cast<TSqliteRecordStore*>(&store);
    if (sqlite == nullptr) {
        Fail("the records are kept in a PostgreSQL database (" + GbkToUtf8(store.Describe()) +
             "), not in " + folder +
             "Client.mdb: back it up with pg_dump (pg_dump --format=custom --file=FILE DBNAME, "
             "as the guide's section \"Backing up\" shows); nothing was copied");
        return kExitStoreFailed;
    }
    const std::string source = GbkToUtf8(sqlite->DatabaseFileName());
    try {
        const std::int64_t pages = sqlite->BackupTo(target);
        std::printf("%s: %s copied to %s (%lld pages), copy checked\n", kName, source.c_str(),
                    target.c_str(), static_cast<long long>(pages));
        return std::fflush(stdout) == 0 ? kExitFound : kExitStoreFailed;
    } catch (const EDbError& e) {
        Fail("no backup of " + source + " made in " + target + ": " + GbkToUtf8(e.what()));
        return kExitStoreFailed;
    }
}

int Run(const TCommand& command) {
    // The data folder as the program finds it: --folder, else
    // DOORLOCK_FOLDER, else the folder of the programs.
    const char* const environment = std::getenv("DOORLOCK_FOLDER");
    std::string folder = !command.folder.empty()                          ? command.folder
                         : environment != nullptr && *environment != '\0' ? environment
                                                                          : ProgramDir();
    if (folder.back() != '/') {
        folder += '/';
    }
    TRecordStoreOption option;
    option.Load(folder + "Option.ini");
    if (command.connection) {
        option.Connection = *command.connection;
    }
    std::string where;
    try {
        const std::unique_ptr<TRecordStore> store = MakeRecordStore(option, folder, true);
        where = GbkToUtf8(store->Describe());
        if (command.backupFile) {
            return Backup(*store, folder, *command.backupFile);
        }
        std::uint64_t rows = 0;
        TTableWriter table;
        if (command.csv) {
            PutCsvLine(kHeader);
        }
        store->ForEachIssueRecord(command.query, [&](const TIssueRecordRow& row) {
            ++rows;
            if (command.csv) {
                PutCsvLine(Cells(row));
            } else {
                table.Add(row);
            }
        });
        table.Flush();
        if (std::fflush(stdout) != 0) {
            throw EOutput();
        }
        if (rows == 0) {
            Fail(std::string("no issue record for ") +
                 (command.query.kind == TIssueRecordQuery::Kind::Room ? "room " : "card ") +
                 GbkToUtf8(command.query.key) + " in " + where);
            return kExitNoneFound;
        }
        return kExitFound;
    } catch (const EOutput& e) {
        Fail(e.what());
        return kExitStoreFailed;
    } catch (const std::exception& e) {
        const std::string message = dynamic_cast<const EDbError*>(&e) != nullptr
                                        ? GbkToUtf8(e.what())
                                        : std::string(e.what());
        std::string hint;
        if (IsPasswordRefusal(message)) {
            hint = " (the database password belongs in the password file that [RecordStore] "
                   "PasswordFile names, by default pgpass in the data folder, mode 0600; see the "
                   "guide's section \"Several front desks\")";
        }
        Fail(message + (where.empty() ? "" : " (reading " + where + ")") + hint);
        return kExitStoreFailed;
    }
}

} // namespace

int main(int argc, char* argv[]) {
    TCommand command;
    try {
        command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const EUsage& e) {
        Fail(e.what());
        std::fprintf(stderr, "Try '%s --help' for more information.\n", kName);
        return kExitUsage;
    }
    if (command.help) {
        std::fputs(kHelp, stdout);
        return kExitFound;
    }
    if (command.version) {
        std::printf("%s %s\n", kName, DOORLOCK_VERSION);
        return kExitFound;
    }
    return Run(command);
}
