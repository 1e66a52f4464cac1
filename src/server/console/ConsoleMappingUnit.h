#pragma once
// What the console's API says, mapped to and from the program's own values:
// the option forms, the status page, the records and the day's log, the
// test card. Plain functions of JSON and program values (GBK text): no
// HTTP, no TLS, no file or global is touched here, so each is tested on its
// own; the routes (ConsoleRoutesUnit) gather the values and send the JSON.
//
// Texts: JSON holds UTF-8, program values GBK; each function converts at its
// edge. A field of the wrong kind raises EConvertError for the API's
// "invalid" answer; the options' own rules are the administrator's commands'
// (OptionRulesUnit), whose words the window shows too.

#include "admin/AdminCommandsUnit.h"
#include "doorlock/RecordStoreUnit.h"
#include "doorlock/RequestEventUnit.h"
#include "driver/OptionUnit.h"
#include "platform/DateTime.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace profile {
class Profile;
}

using json = nlohmann::json;

// A field of a request's body as program text: strings as they are (UTF-8
// to GBK), numbers in decimal, booleans as 1/0; none when absent or null.
// Any other kind raises EConvertError naming the key.
std::optional<std::string> JsonField(const json& body, const char* key);

// One request of the live list and the status page's recent requests, with
// the reason of a failure ("" for none).
json EventJson(const TRequestEvent& event);

// Each option's Chinese name and line of help, for the forms:
// [{"key","label","help"}].
json OptionFieldsJson(const std::vector<TOptionRule>& rules);

// The lock options as the form shows them (the lists' items, the numbers in
// decimal, the fields' names and help); the lock system's password is never
// sent back.
json LockOptionsJson(const TOptionValues& values);
// The fields a body gives; the others keep the values in force when the save
// takes them (SaveLockOptionChanges, which checks each by its rule).
TLockOptionChanges LockOptionChangesFromJson(const json& body);

// The system options of Option.ini (`file`) as the form shows them
// (ShownSystemOptions: the connection text with its passwords hidden where
// they stand), with the fields' names and help.
json SystemOptionsJson(const profile::Profile& file);
// The system options a body gives, in the order of SystemOptionRules, as
// SaveSystemOptions (which checks them) takes them.
std::vector<TSystemOptionEntry> SystemOptionEntriesFromJson(const json& body);

// The test card's entries from a body, `initial`'s where not given.
TTestCardEntries TestCardEntriesFromJson(const json& body, TTestCardEntries initial);
json TestCardEntriesJson(const TTestCardEntries& entries);

// What the status page shows; the routes gather it.
struct TConsoleStatus {
    std::string Version;
    std::string Desk; // program text
    std::int32_t DoorlockPort = 0;
    std::int32_t ConsolePort = 0;
    std::vector<std::string> EncoderLines; // program text
    bool EncoderReady = false;
    std::string StoreDescription; // program text
    bool StoreReachable = false;
    std::string StoreError; // program text, when not reachable
    std::int64_t UptimeSeconds = 0;
    TRequestCounts Counts;
    std::optional<std::uint64_t> FreeBytes;
    std::optional<std::uint64_t> LogMinFreeBytes;
    std::vector<std::string> Warnings; // UTF-8
    std::vector<TRequestEvent> Recent;
    std::string Fingerprint;
    // The console's start, which the sequence numbers of requests count
    // from: a page that sees another start forgets the requests it has.
    std::string Start;
};
json StatusJson(const TConsoleStatus& status);

// The records query's parameters (UTF-8), a missing one as none.
struct TRecordQueryParams {
    std::string Room;
    std::string Card;
    std::optional<std::string> Since;
    std::optional<std::string> Until;
};
// The query for a room or a card (exactly one given), from a moment on and
// before one (a date alone: from its start, and through its whole day);
// none, with the reason in `error`, when the parameters make no query.
std::optional<TIssueRecordQuery> RecordQueryOf(const TRecordQueryParams& params,
                                               std::string& error);
// A time of the records' query: a date (its whole day when `end`) or a date
// and time.
std::optional<TDateTime> QueryMoment(const std::string& text, bool end);
// `saving`: [DoorlockOption] SaveDoorlockRecord as the server runs, without
// which no card writes a record.
json RecordsJson(const std::vector<TIssueRecordRow>& rows, bool saving);
// The same sent a row at a time: the head, each row's RecordJson (a comma
// between two), the tail.
json RecordJson(const TIssueRecordRow& row);
std::string RecordsJsonHead(bool saving);
std::string RecordsJsonTail();
// The records as CSV (UTF-8 with its byte order mark, CRLF lines); sent a
// row at a time, the head line and each row's line.
std::string RecordsCsv(const std::vector<TIssueRecordRow>& rows);
std::string RecordsCsvHead();
std::string RecordCsvLine(const TIssueRecordRow& row);
// A CSV cell: quoted when needed, and one that a spreadsheet would take for
// a formula (=, +, -, @, TAB, CR first) led by an apostrophe.
std::string CsvCell(const std::string& utf8);

// A log's date, yyyymmdd, that is a day of the calendar.
bool ValidLogDate(const std::string& date);
// The log's date the log page opens with: the day in the name of the log
// file the server writes now (named after the day it started), or else
// `today`; both yyyymmdd.
std::string CurrentLogDate(const std::string& logFileName, const std::string& today);
// The log is shown a page at a time, newest first: a page is at most this
// many bytes of the file, whole entries where they fit, ending where the
// page after it (the newer one) begins.
inline constexpr std::size_t kLogPageBytes = 256 * 1024;
// Where a page begins in `window`, the bytes of the file just before the
// page's end: at the first entry that begins in it (a line that is no
// continuation line, which begins with a TAB), else at the first line, else
// at its start. `atFileStart`: the window begins the file; otherwise its
// first byte is only there to tell whether the next one begins a line, and
// the page never begins on it.
std::size_t LogPageStart(std::string_view window, bool atFileStart);
// A page of a day's log (its GBK bytes, from byte `from` of the file, which
// has `size` bytes) as the log page shows it: the text, and where the page
// lies in the file ("from" is the next older page's end, 0 for none).
json LogJson(const std::string& date, const std::string& bytes, std::uint64_t from,
             std::uint64_t size);
