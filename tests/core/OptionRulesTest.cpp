// The rules of the options an administrator edits, through the commands
// that the window's option dialog and the console call: the same entries are
// refused with the same words (the table the console's test runs too), a
// refused entry changes neither the options in force nor the file, a value
// the file held before the rules is kept until it is edited, two saves of
// different fields keep both, and the system options' connection text keeps
// its stored password where it shows "***".

#include "admin/AdminCommandsUnit.h"
#include "admin/OptionRulesUnit.h"
#include "admin/SysOptionUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/ProfileFile.h"
#include "support/OptionEntryCases.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace {

class OptionRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFileBytes(file, "[SysOption]\r\nDoorlockPortNo=8886\r\n[DoorlockOption]\r\n"
                             "PortName=COM1\r\nPubDoor=00000000\r\nSectorNo=1\r\n");
        Reload();
    }
    void TearDown() override {
        gOption.reset();
        gSysOption.reset();
    }
    // The options as the program starts with them.
    void Reload() {
        gOption = std::make_unique<TOption>(file);
        gOption->Load();
        gSysOption = std::make_unique<TSysOption>(file);
        gSysOption->Load();
    }
    static std::string Describe(const TOptionValues& v) {
        return v.PortName + "|" + v.Password + "|" + v.LockTypeName + "|" +
               std::to_string(v.SectorNo) + "|" + std::to_string(v.ClientID) + "|" + v.PubDoor;
    }
    // One field of a form saved as a front end saves it.
    static void Save(const OptionEntryCase& c, const std::string& fileName) {
        const std::string entry = Utf8ToGbk(c.entry);
        if (!c.lock) {
            SaveSystemOptions({{c.key, entry}}, fileName);
            return;
        }
        TLockOptionChanges changes;
        std::optional<std::string>* fields[] = {&changes.PortName, &changes.LockTypeName,
                                                &changes.Password, &changes.ClientID,
                                                &changes.SectorNo, &changes.PubDoor};
        const char* keys[] = {"PortName", "LockTypeName", "Password",
                              "ClientID", "SectorNo",     "PubDoor"};
        for (std::size_t i = 0; i < std::size(keys); ++i) {
            if (c.key == keys[i]) {
                *fields[i] = entry;
            }
        }
        SaveLockOptionChanges(changes);
    }

    TempDir dir;
    ScopedProgramFolder programFolder{dir};
    const std::string file = dir.file("Option.ini");
};

class OptionEntryTest : public OptionRulesTest,
                        public ::testing::WithParamInterface<OptionEntryCase> {};

TEST_P(OptionEntryTest, IsRefusedWithTheOperatorsWordsOrStored) {
    const OptionEntryCase& c = GetParam();
    const std::string before = ReadFileBytes(file);
    const std::string inForce = Describe(gOption->Snapshot());
    std::string section = "DoorlockOption";
    for (const TOptionRule& rule : c.lock ? LockOptionRules() : SystemOptionRules()) {
        if (rule.Key == c.key) {
            section = rule.Section;
        }
    }
    if (c.refusal.empty()) {
        Save(c, file);
        EXPECT_EQ(profile::ReadString(file, section, c.key, "<absent>"), Utf8ToGbk(c.stored));
        return;
    }
    try {
        Save(c, file);
        ADD_FAILURE() << "taken: " << ReadFileBytes(file);
    } catch (const EOptionRefused& e) {
        EXPECT_EQ(GbkToUtf8(e.what()), c.refusal);
    }
    EXPECT_EQ(ReadFileBytes(file), before);
    EXPECT_EQ(Describe(gOption->Snapshot()), inForce);
}

INSTANTIATE_TEST_SUITE_P(Entries, OptionEntryTest, ::testing::ValuesIn(OptionEntryCases()),
                         [](const auto& info) { return info.param.name; });

// Values the file held before the rules (written by hand) stay as they are
// while another field is saved, in the dialog (all six fields as it shows
// them) and on the console (one field); an edited one must keep its rule.
TEST_F(OptionRulesTest, AValueTheFileHeldIsKeptUntilItIsEdited) {
    WriteFileBytes(file, "[DoorlockOption]\r\nPortName=COM9\r\nSectorNo=300\r\n"
                         "PubDoor=123456789\r\nPassword=1234 5678\r\n");
    Reload();
    TLockOptionEntries shown = LockOptionEntriesOf(gOption->Snapshot());
    shown.LockTypeName = "RW-33";
    SaveLockOptions(shown);
    TLockOptionChanges consoleChange;
    consoleChange.ClientID = "7";
    SaveLockOptionChanges(consoleChange);
    const TOptionValues values = gOption->Snapshot();
    EXPECT_EQ(values.SectorNo, 300);
    EXPECT_EQ(values.PubDoor, "123456789");
    EXPECT_EQ(values.Password, "1234 5678");
    EXPECT_EQ(values.LockTypeName, "RW-33");
    EXPECT_EQ(values.ClientID, 7u);
    EXPECT_EQ(values.PortName, ""); // the dialog shows no port for COM9, as before
    shown.SectorNo = "301";
    EXPECT_THROW(SaveLockOptions(shown), EOptionRefused);
}

// Each save reads the values in force under the lock that saves: two
// front ends saving different fields at once keep both.
TEST_F(OptionRulesTest, TwoSavesOfDifferentFieldsKeepBoth) {
    for (int round = 0; round < 20; ++round) {
        TLockOptionChanges door;
        door.PubDoor = "D" + std::to_string(round);
        TLockOptionChanges sector;
        sector.SectorNo = std::to_string(round + 1);
        std::thread one([&] { SaveLockOptionChanges(door); });
        std::thread two([&] { SaveLockOptionChanges(sector); });
        one.join();
        two.join();
        EXPECT_EQ(gOption->Snapshot().PubDoor, *door.PubDoor) << "round " << round;
        EXPECT_EQ(gOption->Snapshot().SectorNo, round + 1) << "round " << round;
        EXPECT_EQ(profile::ReadString(file, "DoorlockOption", "PubDoor", ""), *door.PubDoor);
        EXPECT_EQ(profile::ReadString(file, "DoorlockOption", "SectorNo", ""),
                  std::to_string(round + 1));
    }
}

TEST_F(OptionRulesTest, TheConnectionKeepsItsStoredPasswordWhereItShowsStars) {
    profile::WriteString(file, "RecordStore", "Connection",
                         "host=db1 user=doorlock password=doorlock dbname=doorlock");
    std::string shown;
    for (const TShownSystemOption& option : ShownSystemOptions(profile::Profile::Read(file))) {
        if (std::string(option.Rule->Key) == "Connection") {
            shown = option.Text;
            EXPECT_TRUE(option.Hidden);
        }
    }
    EXPECT_EQ(shown, "host=db1 user=doorlock password=*** dbname=doorlock");

    // Only the host changed.
    SaveSystemOptions({{"Connection", "host=db2 user=doorlock password=*** dbname=doorlock"}},
                      file);
    EXPECT_EQ(profile::ReadString(file, "RecordStore", "Connection", ""),
              "host=db2 user=doorlock password=doorlock dbname=doorlock");
    // The text as shown changes nothing; a password typed is taken.
    SaveSystemOptions({{"Connection", "host=db2 user=doorlock password=*** dbname=doorlock"}},
                      file);
    SaveSystemOptions({{"Connection", "host=db2 user=doorlock password=n3w dbname=doorlock"}},
                      file);
    EXPECT_EQ(profile::ReadString(file, "RecordStore", "Connection", ""),
              "host=db2 user=doorlock password=n3w dbname=doorlock");
    // "***" where the stored text has no password of that kind.
    EXPECT_THROW(
        SaveSystemOptions({{"Connection", "postgresql://doorlock:***@db3/doorlock"}}, file),
        EOptionRefused);
}

// Without the keys in the file the console shows what the program uses, and
// a save of the form as shown is taken.
TEST_F(OptionRulesTest, MissingSystemOptionsShowTheProgramsDefaults) {
    WriteFileBytes(file, "");
    std::vector<std::string> texts;
    std::vector<TSystemOptionEntry> form;
    for (const TShownSystemOption& option : ShownSystemOptions(profile::Profile::Read(file))) {
        EXPECT_FALSE(option.Stored) << option.Rule->Key;
        texts.push_back(option.Text);
        form.push_back({option.Rule->Key, option.Text});
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"8886", "0", "0", "0", "0", "", "20", "", "", "5", ""}));
    SaveSystemOptions(form, file);
    EXPECT_EQ(profile::ReadString(file, "SysOption", "CardWaitTimeout", ""), "20");
}

TEST(OptionRuleLabelsTest, EverySystemOptionHasAChineseLabelAndHelp) {
    for (const auto* rules : {&LockOptionRules(), &SystemOptionRules()}) {
        for (const TOptionRule& rule : *rules) {
            const std::string label = OptionLabel(rule);
            EXPECT_TRUE(
                std::any_of(label.begin(), label.end(),
                            [](char c) { return IsGbkLeadByte(static_cast<unsigned char>(c)); }))
                << rule.Key << ": " << rule.Label;
            EXPECT_FALSE(OptionHelp(rule).empty()) << rule.Key;
            EXPECT_EQ(OptionHelp(rule).find_first_of("\r\n"), std::string::npos) << rule.Key;
        }
    }
    const TOptionRule* port = FindOptionRule("SysOption", "DoorlockPortNo");
    ASSERT_NE(port, nullptr);
    EXPECT_NE(std::string(port->Help).find("控制台的端口随它而定"), std::string::npos);
}

} // namespace
