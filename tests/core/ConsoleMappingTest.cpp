// The console's JSON, mapped to the program's values and back, without a
// server: the fields of a form, the option forms and their checks (the
// administrator's commands'), the records' query and CSV, the day's log, the
// status and the metrics.

#include "admin/OptionRulesUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/ProfileFile.h"
#include "server/console/ConsoleMappingUnit.h"
#include "server/console/ConsoleMetricsUnit.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Calls the mapping functions directly with fixed bodies, rows and counts, and compares what they
// return. The larger groups are tables: a case struct, a parameterized test that runs one case,
// and a list of cases whose names become the test names. Program text is GBK while JSON is UTF-8,
// so a case with Chinese text has GBK() on the program's side and a plain literal on the JSON
// side. The system option tests also need a profile to read, which they write into a temporary
// folder first.
struct FieldCase {
    const char* name;
    const char* body;
    std::optional<std::string> text; // program text; none: absent
    bool raises = false;
};
// GoogleTest finds this overload by the argument's type and prints the case's name in messages
// instead of the struct's raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonFieldTest : public ::testing::TestWithParam<FieldCase> {};

// A case that raises ends after the throw check, so its text is not compared. For the others an
// absent field is std::nullopt, which differs from an empty string.
TEST_P(JsonFieldTest, GivesProgramTextOrRefusesTheKind) {
    const FieldCase& c = GetParam();
    const json body = json::parse(c.body);
    if (c.raises) {
        EXPECT_THROW(JsonField(body, "v"), EConvertError);
        return;
    }
    EXPECT_EQ(JsonField(body, "v"), c.text);
}

// Null counts as absent, and booleans become "1" and "0". LargestUnsigned is 2^64 - 1, which a
// signed 64-bit integer cannot hold, so a conversion through one would fail here. A fraction, an
// array and an object are refused rather than turned into text. GoogleTest needs the names to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFieldTest,
    ::testing::Values(FieldCase{"Absent", R"({"w":1})", std::nullopt, false},
                      FieldCase{"Null", R"({"v":null})", std::nullopt, false},
                      FieldCase{"Utf8StringAsGbk", R"({"v":"前台 1"})", GBK("前台 1"), false},
                      FieldCase{"True", R"({"v":true})", "1", false},
                      FieldCase{"False", R"({"v":false})", "0", false},
                      FieldCase{"Negative", R"({"v":-5})", "-5", false},
                      FieldCase{"LargestUnsigned", R"({"v":18446744073709551615})",
                                "18446744073709551615", false},
                      FieldCase{"Fraction", R"({"v":1.5})", std::nullopt, true},
                      FieldCase{"Array", R"({"v":[1]})", std::nullopt, true},
                      FieldCase{"Object", R"({"v":{}})", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields a body gives, and no other: the save keeps the values in force
// for the rest (tests/core/OptionRulesTest.cpp).
TEST(LockOptionsMappingTest, OnlyTheKeysGivenAreChanges) {
    // SectorNo is a JSON number and PubDoor a string; both arrive as text. Each key left out must
    // be std::nullopt, not "", since an empty value would itself be a change.
    const TLockOptionChanges changes =
        LockOptionChangesFromJson(json::parse(R"({"SectorNo":13,"PubDoor":"12345678"})"));
    EXPECT_EQ(changes.SectorNo, "13");
    EXPECT_EQ(changes.PubDoor, "12345678");
    EXPECT_EQ(changes.PortName, std::nullopt);
    EXPECT_EQ(changes.LockTypeName, std::nullopt);
    EXPECT_EQ(changes.Password, std::nullopt);
    EXPECT_EQ(changes.ClientID, std::nullopt);
}

// The dialog's lists, as the rule of the port and the lock type says them.
TEST(LockOptionsMappingTest, APortOrTypeGivenMustBeInTheListsOrEmpty) {
    const TOptionRule& port = *FindOptionRule("DoorlockOption", "PortName");
    const TOptionRule& type = *FindOptionRule("DoorlockOption", "LockTypeName");
    // The refused names include near misses: COM7 is one past the accepted COM6, "com1" is in
    // lower case, and "RW-21 " ends in a space.
    for (const auto& [rule, name] : {std::pair{&port, "COM7"}, std::pair{&port, "com1"},
                                     std::pair{&type, "IC"}, std::pair{&type, "RW-21 "}}) {
        EXPECT_THROW(CheckOptionEntry(*rule, name), EConvertError) << name;
    }
    // The empty name passes for both rules, so a form can clear the port or the lock type.
    for (const auto& [rule, name] : {std::pair{&port, "COM6"}, std::pair{&port, ""},
                                     std::pair{&type, "RW-Z49A"}, std::pair{&type, ""}}) {
        EXPECT_NO_THROW(CheckOptionEntry(*rule, name)) << name;
    }
    // A stored name outside the lists stays when the form does not touch it.
    EXPECT_EQ(LockOptionChangesFromJson(json::parse(R"({"PortName":"COM2"})")).LockTypeName,
              std::nullopt);
}

// Looks for the key and also searches the whole dumped text, so the password would be found under
// another name or inside another value too.
TEST(LockOptionsMappingTest, ThePasswordIsNeverShown) {
    TOptionValues values;
    values.Password = "secret";
    const json shown = LockOptionsJson(values);
    EXPECT_FALSE(shown.contains("Password"));
    EXPECT_EQ(shown.dump().find("secret"), std::string::npos);
}

struct SystemCase {
    const char* name;
    const char* body;
    // "Section Key=value" of each key written, in order; empty with
    // `raises`.
    std::vector<std::string> writes;
    // When set, the conversion or the check must throw, and `writes` is not looked at.
    bool raises = false;
};
void PrintTo(const SystemCase& c, std::ostream* os) {
    *os << c.name;
}

class SystemOptionsMappingTest : public ::testing::TestWithParam<SystemCase> {
protected:
    // GoogleTest builds a new fixture for each case, so each one has its own folder and no
    // Option.ini is left from the case before.
    TempDir dir_;
};

// Runs a body through both steps, from JSON to entries and from entries to checked keys, against a
// stored profile. The result is the list of keys to write; the test compares that list and does
// not read the file again.
TEST_P(SystemOptionsMappingTest, ChecksEveryValueBeforeAnyIsWritten) {
    const SystemCase& c = GetParam();
    const std::string fileName = dir_.file("Option.ini");
    // The stored connection matters to the Connection cases: one sends it back with the password
    // masked and must yield no write, while another changes the host and the password and must
    // yield one.
    WriteFileBytes(fileName, "[RecordStore]\r\nConnection=host=db1 user=doorlock "
                             "password=s3cret dbname=hotel\r\n");
    const profile::Profile file = profile::Profile::Read(fileName);
    const json body = json::parse(c.body);
    // A lambda, so that EXPECT_THROW covers both steps: a bad value may be refused by either of
    // them. The body is parsed outside it, so malformed JSON in a case is not mistaken for the
    // expected refusal.
    const auto keys = [&] {
        return CheckedSystemOptionKeys(SystemOptionEntriesFromJson(body), file, fileName);
    };
    if (c.raises) {
        EXPECT_THROW(keys(), EConvertError);
        return;
    }
    std::vector<std::string> writes;
    for (const TOptionKey& key : keys()) {
        EXPECT_EQ(key.FileName, fileName);
        writes.push_back(key.Section + " " + key.Key + "=" + key.Value);
    }
    // Compares whole vectors, so a missing key, an extra one or another order fails.
    EXPECT_EQ(writes, c.writes);
}

// Bounds are tried on both sides: port 65535 passes while 0 and 65536 are refused. The delay's
// limit is 366 days of 1440 minutes, 527040, so -527040 passes and 527041 is refused. A switch
// takes true or "0" but not 2. An address list of a lone comma names nobody and is refused. A line
// break is refused in each text field tried, where it would split the value over two lines of the
// profile.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemOptionsMappingTest,
    ::testing::Values(
        SystemCase{"Nothing", "{}", {}},
        SystemCase{"PortAtItsEnds",
                   R"({"DoorlockPortNo":65535,"CardWaitTimeout":"1"})",
                   {"SysOption DoorlockPortNo=65535", "SysOption CardWaitTimeout=1"}},
        SystemCase{"PortZero", R"({"DoorlockPortNo":0})", {}, true},
        SystemCase{"PortTooHigh", R"({"DoorlockPortNo":65536})", {}, true},
        SystemCase{"PortNoNumber", R"({"DoorlockPortNo":"88x"})", {}, true},
        SystemCase{"DelayAYearBack",
                   R"({"DelayMinutes":-527040})",
                   {"DoorlockOption DelayMinutes=-527040"}},
        SystemCase{"DelayBeyondAYear", R"({"DelayMinutes2":527041})", {}, true},
        SystemCase{"RoomLockTimeoutZero", R"({"RoomLockTimeout":0})", {}, true},
        SystemCase{"Switches",
                   R"({"UseNativeDoorlockDb":true,"SaveDoorlockRecord":"0"})",
                   {"DoorlockOption UseNativeDoorlockDb=1", "DoorlockOption SaveDoorlockRecord=0"}},
        SystemCase{"SwitchNeitherOnNorOff", R"({"SaveDoorlockRecord":2})", {}, true},
        SystemCase{"AllowedClients",
                   R"({"AllowedClients":"192.168.10.0/24, ::1"})",
                   {"SysOption AllowedClients=192.168.10.0/24, ::1"}},
        SystemCase{"AllowedClientsBadPrefix", R"({"AllowedClients":"10.0.0.0/33"})", {}, true},
        SystemCase{"AllowedClientsNobody", R"({"AllowedClients":","})", {}, true},
        SystemCase{"DeskOfTwoLines", R"({"Desk":"A\nB"})", {}, true},
        SystemCase{"PasswordFileOfTwoLines", R"({"PasswordFile":"a\rb"})", {}, true},
        // One bad value and nothing of the good ones before it is kept.
        SystemCase{"GoodThenBad", R"({"CardWaitTimeout":30,"Desk":"A\nB"})", {}, true},
        SystemCase{"DeskInChinese", R"({"Desk":"前台"})", {"RecordStore Desk=" + GBK("前台")}},
        // The connection as the form shows it keeps the stored password.
        SystemCase{"ConnectionAsShown",
                   R"({"Connection":"host=db1 user=doorlock password=*** dbname=hotel"})",
                   {}},
        SystemCase{"ConnectionChanged",
                   R"({"Connection":"host=db2 user=doorlock password=new dbname=hotel"})",
                   {"RecordStore Connection=host=db2 user=doorlock password=new dbname=hotel"}},
        SystemCase{"ConnectionOfTwoLines", R"({"Connection":"host=db2\npassword=x"})", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemOptionsMappingTest, ShowsTheConnectionWithoutItsPassword) {
    TempDir dir;
    const std::string fileName = dir.file("Option.ini");
    // Desk is stored in GBK and must come out as UTF-8. The file has no DoorlockPortNo, so the
    // 8886 expected below is the default shown for a missing key.
    WriteFileBytes(fileName, "[RecordStore]\r\nConnection=host=db1 password=s3cret\r\n"
                             "Desk=" +
                                 GBK("前台") + "\r\n");
    const json shown = SystemOptionsJson(profile::Profile::Read(fileName));
    EXPECT_EQ(shown["Connection"], "host=db1 password=***");
    // Tells the form that a password is stored, which the masked text alone would not say for
    // certain.
    EXPECT_EQ(shown["ConnectionHasPassword"], true);
    EXPECT_EQ(shown["Desk"], "前台");
    EXPECT_EQ(shown["DoorlockPortNo"], 8886);
}

struct QueryCase {
    const char* name;
    TRecordQueryParams params;
    // Must match exactly when not empty; kind, key and the two bounds are then not compared, so
    // those cases leave them at placeholders.
    const char* error; // "" when the query is made
    TIssueRecordQuery::Kind kind = TIssueRecordQuery::Kind::Room;
    std::string key = {};
    std::optional<std::string> since = {}; // "yyyy-mm-dd hh:nn:ss.zzz"
    // The end of the range, not itself included: until 2024-02-29 gives 2024-03-01 00:00:00.000,
    // and until 09:00:00 gives 09:00:00.001.
    std::optional<std::string> before = {};
};
void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordQueryTest : public ::testing::TestWithParam<QueryCase> {};

// A refused query must be empty and carry its message. For one that is made, ASSERT_TRUE comes
// before the fields are read, since reading through an empty result would be undefined.
TEST_P(RecordQueryTest, MakesTheQueryOfARoomOrACard) {
    const QueryCase& c = GetParam();
    std::string error;
    const auto query = RecordQueryOf(c.params, error);
    if (*c.error != '\0') {
        EXPECT_FALSE(query);
        EXPECT_EQ(error, c.error);
        return;
    }
    ASSERT_TRUE(query) << error;
    EXPECT_EQ(query->kind, c.kind);
    EXPECT_EQ(query->key, c.key);
    // Formats to the millisecond so that the one millisecond added to an exact moment can be seen,
    // and keeps a missing bound apart from any date.
    const auto text = [](const std::optional<TDateTime>& moment) -> std::optional<std::string> {
        if (!moment) {
            return std::nullopt;
        }
        return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", *moment);
    };
    EXPECT_EQ(text(query->Since), c.since);
    EXPECT_EQ(text(query->Before), c.before);
}

// Exactly one of room and card must be given; neither and both get the same message. The dates
// lean on the leap year: 2024-02-29 exists and its next day is 1 March, while 2023-02-29 is
// refused although its form is right.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordQueryTest,
    ::testing::Values(
        QueryCase{"Room", {"0101", "", {}, {}}, "", TIssueRecordQuery::Kind::Room, "0101", {}, {}},
        QueryCase{"Card", {"", "77", {}, {}}, "", TIssueRecordQuery::Kind::Card, "77", {}, {}},
        QueryCase{"RoomInChinese",
                  {"东楼", "", {}, {}},
                  "",
                  TIssueRecordQuery::Kind::Room,
                  GBK("东楼"),
                  {},
                  {}},
        QueryCase{"Neither",
                  {"", "", {}, {}},
                  "give room or card",
                  TIssueRecordQuery::Kind::Room,
                  "",
                  {},
                  {}},
        QueryCase{"Both",
                  {"0101", "77", {}, {}},
                  "give room or card",
                  TIssueRecordQuery::Kind::Room,
                  "",
                  {},
                  {}},
        // A date alone: from its start, through its whole day.
        QueryCase{"Dates",
                  {"0101", "", "2024-02-28", "2024-02-29"},
                  "",
                  TIssueRecordQuery::Kind::Room,
                  "0101",
                  "2024-02-28 00:00:00.000",
                  "2024-03-01 00:00:00.000"},
        // A moment: up to and with its own millisecond.
        QueryCase{"Moments",
                  {"0101", "", "2024-02-28 08:30:00", "2024-02-28 09:00:00"},
                  "",
                  TIssueRecordQuery::Kind::Room,
                  "0101",
                  "2024-02-28 08:30:00.000",
                  "2024-02-28 09:00:00.001"},
        QueryCase{"SinceNoDate",
                  {"0101", "", "yesterday", {}},
                  "since is no date",
                  TIssueRecordQuery::Kind::Room,
                  "",
                  {},
                  {}},
        QueryCase{"UntilNoDay",
                  {"0101", "", {}, "2023-02-29"},
                  "until is no date",
                  TIssueRecordQuery::Kind::Room,
                  "",
                  {},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Cells that begin with =, @ or - get an apostrophe in front, which makes a spreadsheet take them
// as text; this holds for the card number -5 too. The guest's name has a comma and quotes, so it
// is enclosed and its quotes are doubled.
TEST(RecordsMappingTest, CsvCellsCannotBeTakenForFormulas) {
    TIssueRecordRow row;
    row.OpratingTime = "2024-02-28 08:30:00.000";
    row.RoomNo = "=1+1";
    row.GuestName = GBK("张三, \"李四\"");
    row.CardNo = "-5";
    row.Desk = "@desk";
    row.IsCopy = true;
    const std::string csv = RecordsCsv({row});
    // The text opens with the UTF-8 byte order mark, by which spreadsheets recognize the encoding.
    // The row ends in three commas because the three times after GuestName are empty, yet keep
    // their columns.
    EXPECT_EQ(csv, "\xEF\xBB\xBF"
                   "OpratingTime,RoomNo,Desk,CardNo,IsCopy,GuestName,LastCheckInTime,"
                   "CheckInTime,CheckOutTime\r\n"
                   "2024-02-28 08:30:00.000,'=1+1,'@desk,'-5,1,\"张三, \"\"李四\"\"\",,,\r\n");
    // The two guards are independent: a leading tab gets only the apostrophe, a leading carriage
    // return gets the apostrophe and the quotes, and a line feed inside gets only the quotes.
    EXPECT_EQ(CsvCell("\tx"), "'\tx");
    EXPECT_EQ(CsvCell("\ra"), "\"'\ra\"");
    EXPECT_EQ(CsvCell("a\nb"), "\"a\nb\"");
}

TEST(RecordsMappingTest, RowsAsJsonInUtf8) {
    TIssueRecordRow row;
    row.RoomNo = GBK("东楼0101");
    row.IsCopy = true;
    const json answer = RecordsJson({row}, true);
    EXPECT_EQ(answer["saveDoorlockRecord"], true);
    EXPECT_EQ(RecordsJson({}, false)["saveDoorlockRecord"], false);
    const json list = answer["records"];
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["RoomNo"], "东楼0101");
    EXPECT_EQ(list[0]["IsCopy"], true);
    // A field never set is an empty string in the answer, not null.
    EXPECT_EQ(list[0]["Desk"], "");
    // Sent a row at a time, the same answer.
    TIssueRecordRow second = row;
    second.CardNo = "7";
    // The caller puts the commas between rows; the head and the tail add none. With no rows the
    // two must still join to valid JSON, as the last check shows.
    const std::string streamed = RecordsJsonHead(true) + RecordJson(row).dump() + "," +
                                 RecordJson(second).dump() + RecordsJsonTail();
    // Both sides are compared as parsed values, so spacing and the order of keys do not matter.
    EXPECT_EQ(json::parse(streamed), RecordsJson({row, second}, true));
    EXPECT_EQ(json::parse(RecordsJsonHead(false) + RecordsJsonTail()), RecordsJson({}, false));
}

TEST(LogMappingTest, ADateIsADayOfTheCalendar) {
    for (const char* good : {"20240229", "19991231", "20240101"}) {
        EXPECT_TRUE(ValidLogDate(good)) << good;
    }
    // Length alone is not enough: "2024-2-1", "2024022a" and "+2024022" all have eight characters.
    // Digits alone are not enough either: 20230229, 20241301 and 20240100 name no real day.
    for (const char* bad : {"20230229", "20241301", "20240100", "2024022", "202402290", "2024-2-1",
                            "../../x", "", "2024022a", "+2024022"}) {
        EXPECT_FALSE(ValidLogDate(bad)) << bad;
    }
    // Offsets count the log's own GBK bytes: four characters of two bytes each take the page from
    // 100 to 108. Counted after the conversion to UTF-8, the same text would be 12 bytes and end
    // at 112.
    const json page = LogJson("20240229", GBK("收到消息"), 100, 112);
    EXPECT_EQ(page["text"], "收到消息");
    EXPECT_EQ(page["from"], 100);
    EXPECT_EQ(page["to"], 108);
    EXPECT_EQ(page["size"], 112);
}

// A page of the log begins where an entry begins (continuation lines begin
// with a TAB), so that no entry is cut in two while one fits.
TEST(LogMappingTest, APageBeginsAtTheFirstWholeEntryOfItsWindow) {
    struct Case {
        const char* what;
        std::string window;
        // When false, the window's first byte lies before the page and serves to show whether a
        // line ends there; the expected start is then at least 1.
        bool atFileStart;
        std::size_t start;
    };
    const Case cases[] = {
        {"the file's start", "a\r\n\tb\r\nc\r\n", true, 0},
        {"the window's first byte ends a line", "\nx\r\n", false, 1},
        {"midway through a line", "xx\r\nnext\r\n", false, 4},
        {"continuation lines first", "xx\r\n\tmore\r\n\tmore\r\nnext\r\n", false, 18},
        {"a continuation at the file's start", "\tx\r\nnext\r\n", true, 4},
        {"nothing but one entry's continuation lines", "x\n\tmore\r\n\tmore\r\n", false, 2},
        {"no line begins in it", "xxxxxxxx", false, 1},
        {"empty", "", true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogPageStart(c.window, c.atFileStart), c.start) << c.what;
    }
}

// The log page opens with the log the server writes now: named after the day
// the server started, by the server's clock, whatever the browser's clock says.
TEST(LogMappingTest, TheCurrentLogIsTheOneTheServerWrites) {
    EXPECT_EQ(CurrentLogDate("/var/lib/doorlock/20240228.LOG", "20240301"), "20240228");
    EXPECT_EQ(CurrentLogDate("20240228.LOG", "20240301"), "20240228");
    // For each of these the second argument is the answer. The file name must be a real date
    // followed by exactly ".LOG": 30 February, a lower-case ending, a letter in front and a
    // further suffix all fail.
    for (const char* odd : {"", "/var/lib/doorlock/", "/x/20240230.LOG", "/x/20240228.log",
                            "/x/a20240228.LOG", "/x/20240228.LOG.1"}) {
        EXPECT_EQ(CurrentLogDate(odd, "20240301"), "20240301") << odd;
    }
}

TEST(StatusMappingTest, NamesTheStoresErrorOnlyWhenItCannotBeReached) {
    TConsoleStatus status;
    status.Desk = GBK("前台");
    status.StoreReachable = true;
    // An error left over from an earlier failure must not appear while the store is reachable.
    status.StoreError = "stale";
    status.Counts.ByKindAndCode[{"IssueCard", "200"}] = 3;
    status.Counts.LastSequence = 3;
    status.Start = "5eed";
    json shown = StatusJson(status);
    // A page counts on from the requests after the third, of this start.
    EXPECT_EQ(shown["requestsThrough"], 3);
    EXPECT_EQ(shown["start"], "5eed");
    EXPECT_EQ(shown["desk"], "前台");
    EXPECT_EQ(shown["store"]["reachable"], true);
    EXPECT_FALSE(shown["store"].contains("error"));
    // The two unset sizes differ in the answer: freeBytes is left out, while logMinFreeBytes is
    // present as null.
    EXPECT_FALSE(shown.contains("freeBytes"));
    EXPECT_TRUE(shown["logMinFreeBytes"].is_null());
    EXPECT_EQ(shown["requests"], json::parse(R"([{"kind":"IssueCard","code":"200","count":3}])"));

    status.StoreReachable = false;
    status.StoreError = GBK("无法打开");
    // Zero free bytes is a known value and must be shown, unlike an unset one.
    status.FreeBytes = 0;
    status.LogMinFreeBytes = 1024;
    shown = StatusJson(status);
    EXPECT_EQ(shown["store"]["reachable"], false);
    EXPECT_EQ(shown["store"]["error"], "无法打开");
    EXPECT_EQ(shown["freeBytes"], 0);
    EXPECT_EQ(shown["logMinFreeBytes"], 1024);
}

// The total adds the "dropped" counts over the kinds, 2 + 3 = 5, and leaves out the 7 answered
// with 200.
TEST(MetricsTextTest, CountsTheDroppedOperationsOfEveryKind) {
    TRequestCounts counts;
    counts.ByKindAndCode[{"IssueCard", "dropped"}] = 2;
    counts.ByKindAndCode[{"ReadCard", "dropped"}] = 3;
    counts.ByKindAndCode[{"IssueCard", "200"}] = 7;
    const std::string text = MetricsText(counts, 1, std::chrono::seconds(90));
    EXPECT_NE(text.find("doorlock_requests_total{kind=\"IssueCard\",code=\"200\"} 7\n"),
              std::string::npos);
    // The line breaks around the sample tie the match to a whole line: the name must begin it, and
    // 5 cannot match the start of a longer number.
    EXPECT_NE(text.find("\ndoorlock_dropped_card_operations_total 5\n"), std::string::npos);
    EXPECT_NE(text.find("\ndoorlock_console_event_streams 1\n"), std::string::npos);
    EXPECT_NE(text.find("\ndoorlock_uptime_seconds 90\n"), std::string::npos);
}

} // namespace
