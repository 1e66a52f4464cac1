// The first Option.ini of an installation (packaging/deb/Option.ini, copied
// into the program's folder and into each desk's): it names every key the
// server reads, in its section, commented out with a line saying what it is,
// and no key the server does not read; each value shown is the key's
// default; and the check of a folder holding it finds no problem.

#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "driver/EncoderLibraryUnit.h"
#include "driver/OptionUnit.h"
#include "platform/LogFileUnit.h"
#include "platform/ProfileFile.h"
#include "server/AllowedClientsReportUnit.h"
#include "server/ServiceUnit.h"
#include "server/StartupWarningUnit.h"
#include "support/ClientDb.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kTemplate = std::string(DOORLOCK_SOURCE_DIR) + "/packaging/deb/Option.ini";

std::string Folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

// "section\nkey", letter case folded, as the reader matches names.
std::string KeyName(const std::string& section, const std::string& key) {
    return Folded(section) + "\n" + Folded(key);
}

struct TemplateKey {
    std::string section, key, value;
    int line = 0;
};

// The template's keys, each a line ";Key=value" under its section. What
// does not fit (a key set, a key without the line explaining it above it,
// a key twice) goes to `problems`.
std::vector<TemplateKey> ReadTemplate(const std::string& text, std::vector<std::string>& problems) {
    std::vector<TemplateKey> keys;
    std::set<std::string> seen;
    std::istringstream in(text);
    std::string line, section, previous;
    for (int number = 1; std::getline(in, line); ++number, previous = line) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto where = [&] { return "line " + std::to_string(number) + ": " + line; };
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        if (line.front() != ';') {
            problems.push_back(where() + " sets a key: a fresh installation keeps the defaults");
            continue;
        }
        const std::size_t eq = line.find('=');
        const std::string name = eq == std::string::npos ? "" : line.substr(1, eq - 1);
        const bool isKey = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0;
        });
        if (!isKey) {
            continue; // a comment
        }
        if (section.empty()) {
            problems.push_back(where() + " stands before any section");
        }
        const bool explained = previous.size() > 2 && previous.front() == ';' &&
                               previous.find('=') == std::string::npos;
        if (!explained) {
            problems.push_back(where() + " has no line above it saying what it is");
        }
        if (!seen.insert(KeyName(section, name)).second) {
            problems.push_back(where() + " lists the key a second time");
        }
        keys.push_back({section, name, line.substr(eq + 1), number});
    }
    return keys;
}

// A program folder as the installation lays it out, with `options` as its
// Option.ini.
class OptionTemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeClientDb(tmp.file("Client.mdb"), ClientDbSchemaFile(DOORLOCK_SOURCE_DIR));
        text = ReadFileBytes(kTemplate);
        ASSERT_FALSE(text.empty()) << kTemplate;
    }

    TempDir tmp;
    ScopedProgramFolder folder{tmp};
    std::string text;
};

TEST_F(OptionTemplateTest, NamesEveryKeyTheServerReadsAndNoOther) {
    std::vector<std::string> problems;
    const std::vector<TemplateKey> keys = ReadTemplate(text, problems);
    EXPECT_EQ(problems, std::vector<std::string>());
    std::map<std::string, const TemplateKey*> listed;
    for (const TemplateKey& key : keys) {
        listed[KeyName(key.section, key.key)] = &key;
    }

    // Everything the check reads: the settings objects of the start-up, the
    // start-up warnings, the log's space, the record store, the encoder
    // library, who may connect. With the template in place it finds nothing
    // wrong: the default lock type is said, but not counted while the
    // simulator is the encoder.
    WriteFileBytes(tmp.file("Option.ini"), text);
    profile::TakeLookupsForTesting();
    profile::RecordLookupsForTesting(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int exitCode = RunCheck(tmp.dir(), tmp.dir());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    profile::RecordLookupsForTesting(false);
    EXPECT_EQ(exitCode, 0) << err;
    EXPECT_EQ(out, "no problem found in the settings of " + tmp.dir() + "\n") << err;
    EXPECT_NE(err.find("warning: [DoorlockOption] LockTypeName=IC (the default) is not RW-21"),
              std::string::npos)
        << err;

    std::set<std::string> read;
    for (const profile::KeyLookup& lookup : profile::TakeLookupsForTesting()) {
        if (lookup.fileName == tmp.file("Option.ini")) {
            read.insert(KeyName(lookup.section, lookup.key));
        }
    }
    ASSERT_FALSE(read.empty());
    for (const std::string& key : read) {
        EXPECT_TRUE(listed.contains(key))
            << "the server reads [" << key.substr(0, key.find('\n')) << "] "
            << key.substr(key.find('\n') + 1) << ", which the template does not list";
    }
    for (const TemplateKey& key : keys) {
        EXPECT_TRUE(read.contains(KeyName(key.section, key.key)))
            << "line " << key.line << ": the server does not read [" << key.section << "] "
            << key.key;
    }
}

// What the settings objects hold after loading the folder's Option.ini.
std::string Loaded(const std::string& dir) {
    const std::string file = dir + "Option.ini";
    std::ostringstream s;
    TOption lock(file);
    lock.Load();
    const TOptionValues l = lock.Snapshot();
    s << "lock " << l.PortName << "|" << l.Password << "|" << l.LockTypeName << "|" << l.SectorNo
      << "|" << l.ClientID << "|" << l.PubDoor << "\n";
    TSysOption sys(file);
    sys.Load();
    s << "sys " << sys.Password << "|" << sys.DoorlockPortNo << "|" << sys.PolicePortNo << "|"
      << sys.MemberPortNo << "|" << sys.ScanPortNo << "|" << sys.DelayMinutes << "|"
      << sys.DelayMinutes2 << "|" << sys.UseNativeDoorlockDb << "|" << sys.SaveDoorlockRecord << "|"
      << sys.AllowedClients << "|" << sys.AllowedClientsRepeated.size() << "|"
      << sys.MaxClientConnections << "|" << sys.MaxConnections << "|" << sys.CardWaitTimeout
      << "\n";
    const TAllowedClientsReport clients =
        ReportAllowedClients(sys.AllowedClients, sys.AllowedClientsRepeated);
    s << "clients " << clients.Summary << "|" << clients.Warnings.size() << "\n";
    const TLogSpaceSetting log = ReadLogSpaceSetting(file);
    s << "log " << (log.MinFreeBytes ? std::to_string(*log.MinFreeBytes) : "default") << "|"
      << log.Warning << "\n";
    TRecordStoreOption store;
    store.Load(file);
    s << "store " << store.Connection << "|" << store.RoomLockTimeout << "|" << store.PasswordFile
      << "|" << store.PasswordFileNamed << "|" << store.Desk << "\n";
    TEncoderOption encoder;
    encoder.Load(dir);
    s << "encoder " << encoder.Library << "|" << encoder.Bridge << "|" << encoder.Dll << "|"
      << encoder.Wine << "|" << encoder.CallTimeout << "\n";
    for (std::string warning : StartupWarnings(dir, l, sys.DoorlockPortNo)) {
        // Said of a key at its default whether it is written or not.
        if (const std::size_t at = warning.find(" (the default)"); at != std::string::npos) {
            warning.erase(at, 14);
        }
        s << "warning " << warning << "\n";
    }
    return s.str();
}

TEST_F(OptionTemplateTest, EachValueShownIsTheKeysDefault) {
    std::vector<std::string> problems;
    const std::vector<TemplateKey> keys = ReadTemplate(text, problems);
    ASSERT_FALSE(keys.empty());
    WriteFileBytes(tmp.file("Option.ini"), text);
    const std::string commented = Loaded(tmp.dir());

    // Every key taken in as shown. The two passwords' defaults come from
    // Defaults.ini and cannot be written: an empty value would be an empty
    // password, so they stay out.
    std::string uncommented;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const bool password = line.starts_with(";Password=");
        const bool key = line.starts_with(";") && line.find('=') != std::string::npos &&
                         line.find(' ') > line.find('=');
        if (password) {
            EXPECT_EQ(line, ";Password=") << "a password's default is no value to show";
        }
        uncommented += (key && !password ? line.substr(1) : line) + "\n";
    }
    ASSERT_NE(uncommented, text);
    WriteFileBytes(tmp.file("Option.ini"), uncommented);
    EXPECT_EQ(Loaded(tmp.dir()), commented) << uncommented;
}

} // namespace
