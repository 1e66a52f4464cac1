/*
 * Translates between the console's JSON and the program's values. Fields of a request's body come
 * in through JsonField, which settles their kind and turns strings into GBK; program texts go out
 * through GbkToUtf8. RecordQueryOf turns query parameters into a half-open span of time, and the
 * rows found leave as JSON or CSV, whole or a row at a time, through the same row functions. For
 * the log, LogPageStart picks the byte a page begins at and LogJson reports where the page lies in
 * the file.
 */
#include "server/console/ConsoleMappingUnit.h"

#include "doorlock/RecordStoreUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

// For GBK text only: a text already in UTF-8 would be converted twice and come out garbled.
std::string U(const std::string& gbk) {
    return GbkToUtf8(gbk);
}

} // namespace

// An empty string is a value and comes back as "", unlike an absent or null field. A fraction such
// as 1.5, an array or an object reaches the throw at the end.
std::optional<std::string> JsonField(const json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) {
        return std::nullopt;
    }
    if (found->is_string()) {
        return Utf8ToGbk(found->get<std::string>());
    }
    if (found->is_boolean()) {
        return std::string(found->get<bool>() ? "1" : "0");
    }
    // Unsigned first: an unsigned number is an integer too, and one above
    // the largest signed one would read as negative.
    if (found->is_number_unsigned()) {
        return std::to_string(found->get<std::uint64_t>());
    }
    if (found->is_number_integer()) {
        return std::to_string(found->get<std::int64_t>());
    }
    throw EConvertError(std::string("'") + key + "' has a value of the wrong kind");
}

json EventJson(const TRequestEvent& e) {
    return {{"seq", e.Sequence},  {"time", e.Time},       {"client", e.Client},
            {"kind", e.Kind},     {"room", U(e.Room)},    {"code", e.ResultCode},
            {"cardNo", e.CardNo}, {"seconds", e.Seconds}, {"reason", U(e.Reason)}};
}

json OptionFieldsJson(const std::vector<TOptionRule>& rules) {
    json fields = json::array();
    for (const TOptionRule& rule : rules) {
        fields.push_back(
            {{"key", rule.Key}, {"label", U(OptionLabel(rule))}, {"help", U(OptionHelp(rule))}});
    }
    return fields;
}

json LockOptionsJson(const TOptionValues& values) {
    const TLockOptionEntries entries = LockOptionEntriesOf(values);
    json ports = json::array();
    for (const char* name : kPortNames) {
        ports.push_back(name);
    }
    json types = json::array();
    for (const char* name : kLockTypeNames) {
        types.push_back(name);
    }
    // The lock system's password is never sent back.
    return {{"PortName", U(entries.PortName)}, {"LockTypeName", U(entries.LockTypeName)},
            {"ClientID", entries.ClientID},    {"SectorNo", entries.SectorNo},
            {"PubDoor", U(entries.PubDoor)},   {"PortNames", ports},
            {"LockTypeNames", types},          {"fields", OptionFieldsJson(LockOptionRules())}};
}

// The password is taken here though LockOptionsJson does not send it: a form that leaves it out
// gives none, which differs from giving an empty one.
TLockOptionChanges LockOptionChangesFromJson(const json& body) {
    TLockOptionChanges changes;
    changes.PortName = JsonField(body, "PortName");
    changes.LockTypeName = JsonField(body, "LockTypeName");
    changes.Password = JsonField(body, "Password");
    changes.ClientID = JsonField(body, "ClientID");
    changes.SectorNo = JsonField(body, "SectorNo");
    changes.PubDoor = JsonField(body, "PubDoor");
    return changes;
}

json SystemOptionsJson(const profile::Profile& file) {
    json options = json::object();
    for (const TShownSystemOption& option : ShownSystemOptions(file)) {
        const TOptionRule& rule = *option.Rule;
        // Numbers and switches go out as JSON numbers and booleans; JsonField turns them back into
        // decimal text and 1/0 when the form returns them.
        if (rule.Kind == TOptionKind::Number) {
            options[rule.Key] = std::stoll(option.Text);
        } else if (rule.Kind == TOptionKind::Switch) {
            options[rule.Key] = option.Text == "1";
        } else {
            options[rule.Key] = U(option.Text);
        }
        // Tells the form that a password is hidden in the text it shows, since the text alone need
        // not make that plain.
        if (std::string_view(rule.Key) == "Connection") {
            options["ConnectionHasPassword"] = option.Hidden;
        }
    }
    options["fields"] = OptionFieldsJson(SystemOptionRules());
    return options;
}

std::vector<TSystemOptionEntry> SystemOptionEntriesFromJson(const json& body) {
    std::vector<TSystemOptionEntry> entries;
    // Walks the rules and not the body, so keys that no rule names are passed over.
    for (const TOptionRule& rule : SystemOptionRules()) {
        if (const auto text = JsonField(body, rule.Key)) {
            entries.push_back({rule.Key, *text});
        }
    }
    return entries;
}

TTestCardEntries TestCardEntriesFromJson(const json& body, TTestCardEntries entries) {
    entries.RoomBuildingCode =
        JsonField(body, "RoomBuildingCode").value_or(entries.RoomBuildingCode);
    entries.RoomFloorCode = JsonField(body, "RoomFloorCode").value_or(entries.RoomFloorCode);
    entries.RoomNo = JsonField(body, "RoomNo").value_or(entries.RoomNo);
    entries.CheckIn = JsonField(body, "CheckIn").value_or(entries.CheckIn);
    entries.CheckOut = JsonField(body, "CheckOut").value_or(entries.CheckOut);
    // The one entry that does not fall back to the given entries: a copy must be asked for in each
    // body, with true, 1 or "1". TestCardEntriesJson likewise always sends false.
    entries.IsCopy = JsonField(body, "IsCopy").value_or("0") == "1";
    return entries;
}

json TestCardEntriesJson(const TTestCardEntries& entries) {
    return {{"RoomBuildingCode", entries.RoomBuildingCode},
            {"RoomFloorCode", entries.RoomFloorCode},
            {"RoomNo", entries.RoomNo},
            {"CheckIn", entries.CheckIn},
            {"CheckOut", entries.CheckOut},
            {"IsCopy", false}};
}

json StatusJson(const TConsoleStatus& s) {
    json status;
    status["version"] = s.Version;
    status["desk"] = U(s.Desk);
    status["doorlockPort"] = s.DoorlockPort;
    status["consolePort"] = s.ConsolePort;
    json encoder = json::array();
    for (const std::string& line : s.EncoderLines) {
        encoder.push_back(U(line));
    }
    status["encoder"] = {{"lines", encoder}, {"ready", s.EncoderReady}};
    json store = {{"describe", U(s.StoreDescription)}};
    store["reachable"] = s.StoreReachable;
    if (!s.StoreReachable) {
        store["error"] = U(s.StoreError);
    }
    status["store"] = store;
    status["uptimeSeconds"] = s.UptimeSeconds;
    json requests = json::array();
    for (const auto& [key, count] : s.Counts.ByKindAndCode) {
        requests.push_back({{"kind", key.first}, {"code", key.second}, {"count", count}});
    }
    status["requests"] = requests;
    status["requestsThrough"] = s.Counts.LastSequence;
    status["start"] = s.Start;
    // An unknown amount of free space leaves the key out, while logMinFreeBytes below is always
    // there, null when unset.
    if (s.FreeBytes) {
        status["freeBytes"] = *s.FreeBytes;
    }
    status["logMinFreeBytes"] = s.LogMinFreeBytes ? json(*s.LogMinFreeBytes) : json(nullptr);
    json warnings = json::array();
    for (const std::string& w : s.Warnings) {
        // Already UTF-8, so not converted as the texts above are.
        warnings.push_back(w);
    }
    status["warnings"] = warnings;
    json recent = json::array();
    for (const TRequestEvent& e : s.Recent) {
        recent.push_back(EventJson(e));
    }
    status["recent"] = recent;
    status["fingerprint"] = s.Fingerprint;
    return status;
}

// The end of a span is exclusive, so it is moved just past the moment named. TDateTime counts
// days: a date of 1 May as the end gives 2 May 00:00.
std::optional<TDateTime> QueryMoment(const std::string& text, bool end) {
    TDateTime moment = 0;
    if (text.size() == 10 && TryStrToDateTime(text, moment)) {
        return end ? moment + 1 : moment;
    }
    if (TryStrToDateTime(text, moment)) {
        // One millisecond, as a fraction of a day, so that a record at the very moment named still
        // lies before the bound.
        return end ? moment + 1.0 / 86400 / 1000 : moment;
    }
    return std::nullopt;
}

std::optional<TIssueRecordQuery> RecordQueryOf(const TRecordQueryParams& params,
                                               std::string& error) {
    // Equal means both are missing or both are given. Past this check exactly one holds text,
    // which the choices of kind and key below rely on.
    if (params.Room.empty() == params.Card.empty()) {
        error = "give room or card";
        return std::nullopt;
    }
    TIssueRecordQuery query;
    query.kind =
        params.Room.empty() ? TIssueRecordQuery::Kind::Card : TIssueRecordQuery::Kind::Room;
    query.key = Utf8ToGbk(params.Room.empty() ? params.Card : params.Room);
    if (params.Since) {
        query.Since = QueryMoment(*params.Since, false);
        if (!query.Since) {
            error = "since is no date";
            return std::nullopt;
        }
    }
    if (params.Until) {
        // With the same date as Since and Until the query covers that whole day, from its midnight
        // to the next.
        query.Before = QueryMoment(*params.Until, true);
        if (!query.Before) {
            error = "until is no date";
            return std::nullopt;
        }
    }
    return query;
}

json RecordJson(const TIssueRecordRow& r) {
    return {{"OpratingTime", U(r.OpratingTime)},
            {"RoomNo", U(r.RoomNo)},
            {"Desk", U(r.Desk)},
            {"CardNo", U(r.CardNo)},
            {"IsCopy", r.IsCopy},
            {"GuestName", U(r.GuestName)},
            {"LastCheckInTime", U(r.LastCheckInTime)},
            {"CheckInTime", U(r.CheckInTime)},
            {"CheckOutTime", U(r.CheckOutTime)}};
}

json RecordsJson(const std::vector<TIssueRecordRow>& rows, bool saving) {
    json list = json::array();
    for (const TIssueRecordRow& r : rows) {
        list.push_back(RecordJson(r));
    }
    return {{"records", list}, {"saveDoorlockRecord", saving}};
}

// Leaves the array and the object open for RecordsJsonTail to close. Head, rows and tail joined
// give the same two keys as RecordsJson, only in another order.
std::string RecordsJsonHead(bool saving) {
    return std::string("{\"saveDoorlockRecord\":") + (saving ? "true" : "false") + ",\"records\":[";
}

std::string RecordsJsonTail() {
    return "]}";
}

std::string CsvCell(const std::string& utf8) {
    std::string text = utf8;
    if (!text.empty() &&
        std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        // Put in before the quoting below, so that it ends up inside the quotes: =A1,B1 becomes
        // "'=A1,B1". A lone =A1 becomes '=A1 without quotes.
        text.insert(text.begin(), '\'');
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside a quoted cell is doubled: a"b becomes "a""b".
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// The columns must stay in the order of the cells in RecordCsvLine; nothing else ties the two
// together. The byte order mark lets a spreadsheet recognise UTF-8.
std::string RecordsCsvHead() {
    return "\xEF\xBB\xBF"
           "OpratingTime,RoomNo,Desk,CardNo,IsCopy,GuestName,LastCheckInTime,"
           "CheckInTime,CheckOutTime\r\n";
}

std::string RecordCsvLine(const TIssueRecordRow& r) {
    const std::string cells[] = {
        r.OpratingTime, r.RoomNo,          r.Desk,        r.CardNo,      r.IsCopy ? "1" : "0",
        r.GuestName,    r.LastCheckInTime, r.CheckInTime, r.CheckOutTime};
    std::string line;
    for (std::size_t i = 0; i < std::size(cells); ++i) {
        line += (i == 0 ? "" : ",") + CsvCell(U(cells[i]));
    }
    return line + "\r\n";
}

std::string RecordsCsv(const std::vector<TIssueRecordRow>& rows) {
    std::string csv = RecordsCsvHead();
    for (const TIssueRecordRow& r : rows) {
        csv += RecordCsvLine(r);
    }
    return csv;
}

bool ValidLogDate(const std::string& date) {
    // Eight digits are made sure of first, so stoi below cannot throw; TryEncodeDate then turns
    // down days that do not exist, such as 20230230.
    if (date.size() != 8 ||
        !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    TDateTime unused = 0;
    return TryEncodeDate(std::stoi(date.substr(0, 4)), std::stoi(date.substr(4, 2)),
                         std::stoi(date.substr(6, 2)), unused);
}

std::string CurrentLogDate(const std::string& logFileName, const std::string& today) {
    const std::size_t slash = logFileName.rfind('/');
    const std::string name = logFileName.substr(slash == std::string::npos ? 0 : slash + 1);
    // Twelve characters are eight digits and ".LOG" in capitals: logs/20240501.LOG gives 20240501.
    // A name of any other form falls back to today.
    if (name.size() == 12 && name.compare(8, 4, ".LOG") == 0 && ValidLogDate(name.substr(0, 8))) {
        return name.substr(0, 8);
    }
    return today;
}

// Two passes over the window: the first looks for an entry, the second settles for any line. In
// "b\n\tc\nd", not at the file's start, the line at 2 begins with a TAB, so the page begins at 5;
// without the final "d" only the second pass finds a line, at 2.
std::size_t LogPageStart(std::string_view window, bool atFileStart) {
    // Where a line begins: the window's first byte only at the file's start;
    // otherwise that byte is there to tell whether the next begins one.
    const auto beginsLine = [&](std::size_t at) {
        return at == 0 ? atFileStart : window[at - 1] == '\n';
    };
    // An entry's first line; continuation lines begin with a TAB.
    for (std::size_t at = 0; at < window.size(); ++at) {
        if (beginsLine(at) && window[at] != '\t') {
            return at;
        }
    }
    for (std::size_t at = 0; at < window.size(); ++at) {
        if (beginsLine(at)) {
            return at;
        }
    }
    // No line begins in the window, so the page begins in the middle of a long one, past the byte
    // that was only there to look at.
    return atFileStart || window.empty() ? 0 : 1;
}

// The places count the file's GBK bytes, not the length of the UTF-8 text sent: 50 bytes from 100
// give "to" 150, whatever the text grows to.
json LogJson(const std::string& date, const std::string& bytes, std::uint64_t from,
             std::uint64_t size) {
    return {{"date", date},
            {"text", GbkToUtf8(bytes)},
            {"from", from},
            {"to", from + bytes.size()},
            {"size", size}};
}
