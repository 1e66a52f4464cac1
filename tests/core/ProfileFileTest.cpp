// The profile-file reader and writer: the Windows profile rules, value forms,
// safe replacement, permissions and failures.

#include "platform/ProfileFile.h"

#include "platform/Exceptions.h"
#include "support/Privileges.h"
#include "support/ProfileReadCases.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

unsigned FileMode(const std::string& fileName) {
    struct stat st {};
    EXPECT_EQ(stat(fileName.c_str(), &st), 0);
    return st.st_mode & 07777;
}

size_t EntriesIn(const fs::path& dir) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// ---- Reading ------------------------------------------------------------------

using ReadCase = ProfileReadCase;

class ProfileReadTest : public ::testing::TestWithParam<ReadCase> {};

// The same cases are held against the Windows reader under wine
// (tests/bridge/ProfileWineTest.cpp).
TEST_P(ProfileReadTest, FindsTheValueAsTheWindowsReaderDoes) {
    const ReadCase& c = GetParam();
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    WriteFileBytes(file, std::string(c.content));
    const std::string got = profile::ReadString(file, c.section, c.key, "<default>");
    EXPECT_EQ(got, c.expected ? c.expected : "<default>");
    const std::optional<std::string> expected =
        c.expected ? std::optional<std::string>(c.expected) : std::nullopt;
    EXPECT_EQ(profile::FindValue(c.content, c.section, c.key), expected);
    // The file read once, as the settings objects read it.
    EXPECT_EQ(profile::Profile::Read(file).Value(c.section, c.key), expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileReadTest, ::testing::ValuesIn(kProfileReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileFileTest, MissingFileGivesTheDefault) {
    TempDir tmp;
    EXPECT_EQ(profile::ReadString(tmp.file("none.ini"), "S", "K", "dflt"), "dflt");
    EXPECT_EQ(profile::ReadInteger(tmp.file("none.ini"), "S", "K", 42), 42);
    EXPECT_FALSE(profile::ReadValue(tmp.file("none.ini"), "S", "K"));
    EXPECT_FALSE(fs::exists(tmp.file("none.ini")));
}

// Runs `work` on a thread of its own; when it has not returned within a few
// seconds (an open that waits for a FIFO's writer), a writer is opened to let
// it go and the test fails.
template <typename Work> void FinishesWithoutWaiting(const std::string& fifo, Work work) {
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        const int reader = writer < 0 ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        thread.join();
        close(writer >= 0 ? writer : reader);
        FAIL() << "waited on the FIFO";
    }
    thread.join();
    done.get();
}

// A FIFO in the file's place never holds a reader or a writer: it reads as a
// missing file, with a warning naming it, and a write to it fails.
TEST(ProfileFileTest, AFifoReadsAsMissingAtOnceAndIsNotWritten) {
    TempDir tmp;
    const std::string fifo = tmp.file("Option.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    FinishesWithoutWaiting(fifo, [&] {
        EXPECT_EQ(profile::ReadString(fifo, "S", "K", "dflt"), "dflt");
        const profile::Profile file = profile::Profile::Read(fifo);
        EXPECT_EQ(file.Integer("S", "K", 42), 42);
        EXPECT_FALSE(file.Value("S", "K"));
    });
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find(fifo + " is not a regular file"), std::string::npos) << warnings;
    FinishesWithoutWaiting(
        fifo, [&] { EXPECT_THROW(profile::WriteString(fifo, "S", "K", "v"), EIniFileError); });
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ProfileFileTest, ReadOnceAnswersLikeTheKeyByKeyReader) {
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    WriteFileBytes(file, "[A]\r\nK=1\r\nS=\"x y\"\r\n[a]\r\nK=2\r\n[B]\r\nT=0x10\r\nF=yes\r\n");
    const profile::Profile read = profile::Profile::Read(file);
    EXPECT_EQ(read.Value("a", "k"), profile::ReadValue(file, "a", "k"));
    EXPECT_EQ(read.Integer("A", "K", 0), 1); // the first of duplicate sections
    EXPECT_EQ(read.String("A", "S", ""), "x y");
    EXPECT_EQ(read.String("A", "None", "d"), "d");
    EXPECT_EQ(read.Integer("B", "T", 0), 16);
    EXPECT_FALSE(read.Bool("B", "F", false));
    EXPECT_TRUE(read.Bool("B", "None", true));
    // What was read stays, whatever happens to the file afterwards.
    fs::remove(file);
    EXPECT_EQ(read.Integer("A", "K", 0), 1);
}

TEST(ProfileFileTest, ReadOnceTakesLinesAcrossItsReadBlocks) {
    // Lines that straddle the reader's 64 KiB blocks, and a large file.
    std::string content = "[S]\r\n";
    for (const std::size_t boundary : {65536u, 2u * 65536u, 3u * 65536u}) {
        content.append(boundary - 3 - content.size(), ';').append("\r\n");
        content += boundary == 2u * 65536u ? "[T]\r\n" : "K" + std::to_string(boundary) + "=v\r\n";
    }
    content += "[S]\r\nLate=1\r\n[U]\r\nLast=end"; // no final line break
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    WriteFileBytes(file, content);
    const profile::Profile read = profile::Profile::Read(file);
    for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
             {"S", "K65536"}, {"T", "K196608"}, {"S", "K196608"}, {"S", "Late"}, {"U", "Last"}}) {
        EXPECT_EQ(read.Value(section, key), profile::FindValue(content, section, key))
            << section << "/" << key;
    }
    EXPECT_EQ(read.Value("T", "K196608"), "v");
    EXPECT_EQ(read.Value("U", "Last"), "end");
    ASSERT_EQ(read.RepeatedSections().size(), 1u);
    EXPECT_EQ(read.RepeatedSections()[0].firstLine, 1);
}

// ---- Value forms --------------------------------------------------------------

struct IntegerCase {
    const char* name;
    const char* text;
    bool valid;
    std::int32_t value;
};
void PrintTo(const IntegerCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ProfileIntegerTest, ReadsTheValueForms) {
    const IntegerCase& c = GetParam();
    std::int32_t value = 12345;
    EXPECT_EQ(profile::TryParseProfileInteger(c.text, value), c.valid);
    if (c.valid) {
        EXPECT_EQ(value, c.value);
    }
    // Through a file: an invalid value gives the default.
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    WriteFileBytes(file, std::string("[S]\r\nK=") + c.text + "\r\n");
    EXPECT_EQ(profile::ReadInteger(file, "S", "K", -777), c.valid ? c.value : -777);
}

const IntegerCase kIntegerCases[] = {
    {"Zero", "0", true, 0},
    {"Decimal", "8886", true, 8886},
    {"Negative", "-5", true, -5},
    {"PlusSign", "+7", true, 7},
    {"LeadingZeros", "007", true, 7},
    {"HexLower0x", "0x22b6", true, 8886},
    {"HexUpper0X", "0X22B6", true, 8886},
    {"HexDollar", "$22B6", true, 8886},
    {"HexLetterX", "x22B6", true, 8886},
    {"HexUpperLetterX", "X1f", true, 31},
    {"HexNegative", "-0x10", true, -16},
    {"HexAllBits", "0xFFFFFFFF", true, -1},
    {"HexHighBit", "$80000000", true, INT32_MIN},
    {"Max", "2147483647", true, INT32_MAX},
    {"Min", "-2147483648", true, INT32_MIN},
    {"AboveMax", "2147483648", false, 0},
    {"BelowMin", "-2147483649", false, 0},
    {"ClientIdUnsignedNotTaken", "4294967295", false, 0},
    {"HexBeyond32Bits", "0x100000000", false, 0},
    {"ZeroXAlone", "0x", false, 0},
    {"DollarAlone", "$", false, 0},
    {"XAlone", "x", false, 0},
    {"SignAlone", "-", false, 0},
    {"Empty", "", false, 0},
    {"Letters", "abc", false, 0},
    {"TrailingGarbage", "12a", false, 0},
    {"BadHexDigit", "0x1G", false, 0},
    {"InnerBlank", "1 2", false, 0},
    {"DecimalPoint", "1.5", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Forms, ProfileIntegerTest, ::testing::ValuesIn(kIntegerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileFileTest, BooleansAreIntegersWithNonZeroTrue) {
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    WriteFileBytes(file, "[S]\r\nTwo=2\r\nYes=yes\r\nZero=0\r\nMinus=-1\r\nEmpty=\r\nHex=$1\r\n");
    EXPECT_TRUE(profile::ReadBool(file, "S", "Two", false));
    EXPECT_FALSE(profile::ReadBool(file, "S", "Yes", false));
    EXPECT_TRUE(profile::ReadBool(file, "S", "Yes", true));
    EXPECT_FALSE(profile::ReadBool(file, "S", "Zero", true));
    EXPECT_TRUE(profile::ReadBool(file, "S", "Minus", false));
    EXPECT_TRUE(profile::ReadBool(file, "S", "Empty", true));
    EXPECT_TRUE(profile::ReadBool(file, "S", "Hex", false));
    EXPECT_TRUE(profile::ReadBool(file, "S", "Missing", true));

    profile::WriteBool(file, "S", "B", true);
    profile::WriteBool(file, "S", "C", false);
    profile::WriteInteger(file, "S", "I", -42);
    EXPECT_EQ(profile::ReadString(file, "S", "B", ""), "1");
    EXPECT_EQ(profile::ReadString(file, "S", "C", ""), "0");
    EXPECT_EQ(profile::ReadString(file, "S", "I", ""), "-42");
}

// ---- Writing ------------------------------------------------------------------

struct WriteCase {
    const char* name;
    const char* before; // nullptr: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWriteTest, ChangesOnlyTheKeysLine) {
    const WriteCase& c = GetParam();
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    if (c.before) {
        WriteFileBytes(file, c.before);
    }
    profile::WriteString(file, c.section, c.key, c.value);
    EXPECT_EQ(ReadFileBytes(file), c.after);
    EXPECT_EQ(profile::ReadString(file, c.section, c.key, "<default>"), c.value);
    EXPECT_EQ(EntriesIn(tmp.path()), 1u) << "no temporary file stays behind";
}

const WriteCase kWriteCases[] = {
    {"CreatesTheFile", nullptr, "S", "K", "v", "[S]\r\nK=v\r\n"},
    {"ReplacesInPlaceKeepingEverythingElse",
     "; head\r\n[S]\r\nA=1\r\n; note\r\nK=old\r\nB=2\r\n[T]\r\nK=t\r\n", "S", "K", "new",
     "; head\r\n[S]\r\nA=1\r\n; note\r\nK=new\r\nB=2\r\n[T]\r\nK=t\r\n"},
    {"KeepsTheKeysSpellingInTheFile", "[sysoption]\r\n  password = x \r\n", "SysOption", "Password",
     "y", "[sysoption]\r\npassword=y\r\n"},
    // A file with a UTF-8 byte order mark stays UTF-8.
    {"WritesAUtf8MarkedFileAsUtf8", "\xEF\xBB\xBF[S]\r\nK=x\r\n", "S", "K", "\xC3\xDC",
     "\xEF\xBB\xBF[S]\r\nK=\xE5\xAF\x86\r\n"},
    {"ReplacesAKeyWithoutValue", "[S]\r\nK\r\nA=1\r\n", "S", "K", "v", "[S]\r\nK=v\r\nA=1\r\n"},
    {"ReplacesOnlyTheFirstDuplicate", "[S]\r\nK=1\r\nK=2\r\n", "S", "K", "3",
     "[S]\r\nK=3\r\nK=2\r\n"},
    {"AddsKeyAtTheEndOfItsSection", "[S]\r\nA=1\r\n\r\n[T]\r\nB=2\r\n", "s", "K", "v",
     "[S]\r\nA=1\r\nK=v\r\n\r\n[T]\r\nB=2\r\n"},
    {"AddsKeyToTheFirstOfDuplicateSections", "[S]\r\nA=1\r\n[S]\r\nB=2\r\n", "S", "K", "v",
     "[S]\r\nA=1\r\nK=v\r\n[S]\r\nB=2\r\n"},
    {"AddsKeyAfterAnUnterminatedLastLine", "[S]\r\nA=1", "S", "K", "v", "[S]\r\nA=1\r\nK=v\r\n"},
    {"AddsSectionAtTheEnd", "[T]\r\nB=2\r\n", "S", "K", "v", "[T]\r\nB=2\r\n\r\n[S]\r\nK=v\r\n"},
    {"AddsSectionAfterAnUnterminatedLine", "[T]\r\nB=2", "S", "K", "v",
     "[T]\r\nB=2\r\n\r\n[S]\r\nK=v\r\n"},
    {"AddsSectionAfterTrailingBlankLine", "[T]\r\nB=2\r\n\r\n", "S", "K", "v",
     "[T]\r\nB=2\r\n\r\n[S]\r\nK=v\r\n"},
    {"LfFileKeepsItsOtherLines", "[S]\nA=1\nK=old\nB=2\n", "S", "K", "new",
     "[S]\nA=1\nK=new\r\nB=2\n"},
    {"EmptyValue", "[S]\r\nK=x\r\n", "S", "K", "", "[S]\r\nK=\r\n"},
    {"GbkBytesUnchanged", "[S]\r\n\xB1\xB8\xD7\xA2=\xC3\xDC\r\n", "S", "K", "\xC3\xDC\xC2\xEB",
     "[S]\r\n\xB1\xB8\xD7\xA2=\xC3\xDC\r\nK=\xC3\xDC\xC2\xEB\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Rules, ProfileWriteTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileFileTest, DeleteKeyRemovesOnlyThatLine) {
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    WriteFileBytes(file, "[S]\r\nA=1\r\nK=2\r\nB=3\r\n");
    profile::DeleteKey(file, "s", "k");
    EXPECT_EQ(ReadFileBytes(file), "[S]\r\nA=1\r\nB=3\r\n");
    profile::DeleteKey(file, "S", "K"); // already gone
    EXPECT_EQ(ReadFileBytes(file), "[S]\r\nA=1\r\nB=3\r\n");
    profile::DeleteKey(tmp.file("none.ini"), "S", "K");
    EXPECT_FALSE(fs::exists(tmp.file("none.ini")));
}

// ---- Line breaks ----------------------------------------------------------------

struct LineBreakCase {
    const char* name;
    std::string section, key, value;
};
void PrintTo(const LineBreakCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileLineBreakTest : public ::testing::TestWithParam<LineBreakCase> {};

// A CR, LF or NUL in any part would end the key's line and begin another:
// the write is refused before the file is touched, in a file of either
// code.
TEST_P(ProfileLineBreakTest, IsRefusedAndNothingIsWritten) {
    const LineBreakCase& c = GetParam();
    for (const std::string& before :
         {std::string("[S]\r\nK=old\r\n"), std::string("\xEF\xBB\xBF[S]\r\nK=old\r\n")}) {
        TempDir tmp;
        const std::string file = tmp.file("Option.ini");
        WriteFileBytes(file, before);
        try {
            profile::WriteString(file, c.section, c.key, c.value);
            ADD_FAILURE() << "the write went through: " << ReadFileBytes(file);
        } catch (const EIniFileError& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFileBytes(file), before);
        EXPECT_EQ(EntriesIn(tmp.path()), 1u) << "no temporary file stays behind";
        EXPECT_THROW(profile::SetValue(before, c.section, c.key, c.value), EIniFileError);
    }
    // Nor is a missing file made.
    TempDir tmp;
    EXPECT_THROW(profile::WriteString(tmp.file("Option.ini"), c.section, c.key, c.value),
                 EIniFileError);
    EXPECT_EQ(EntriesIn(tmp.path()), 0u);
}

const LineBreakCase kLineBreakCases[] = {
    {"LfInValue", "S", "K", "a\nb"},
    {"CrInValue", "S", "K", "a\rb"},
    {"CrLfInValue", "S", "K", "a\r\n[T]\r\nX=1"},
    {"NulInValue", "S", "K", std::string("a\0b", 3)},
    {"LfAtTheEndOfTheValue", "S", "K", "a\n"},
    {"LfInKey", "S", "K\nX", "v"},
    {"CrInKey", "S", "K\r", "v"},
    {"NulInKey", "S", std::string("K\0", 2), "v"},
    {"LfInSection", "S]\n[T", "K", "v"},
    {"CrInSection", "S\r", "K", "v"},
    {"NulInSection", std::string("S\0", 2), "K", "v"},
};

INSTANTIATE_TEST_SUITE_P(Parts, ProfileLineBreakTest, ::testing::ValuesIn(kLineBreakCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A value made to carry a section and keys of its own, as a console field
// might be filled: with the line breaks refused no such key can be read,
// and without them the whole text stays the one value.
TEST(ProfileFileTest, AValueCannotAddASectionOrAKey) {
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    const std::string before = "[DoorlockOption]\r\nPubDoor=00000000\r\nSectorNo=1\r\n";
    WriteFileBytes(file, before);
    EXPECT_THROW(profile::WriteString(file, "DoorlockOption", "PubDoor",
                                      "00000000\r\n[Encoder]\r\nLibrary=bridge\r\nWine=/tmp/x.sh"),
                 EIniFileError);
    EXPECT_EQ(ReadFileBytes(file), before);

    const std::string flat = "00000000 [Encoder] Library=bridge Wine=/tmp/x.sh";
    profile::WriteString(file, "DoorlockOption", "PubDoor", flat);
    const profile::Profile read = profile::Profile::Read(file);
    EXPECT_EQ(read.Value("DoorlockOption", "PubDoor"), flat);
    EXPECT_EQ(read.Value("Encoder", "Library"), std::nullopt);
    EXPECT_EQ(read.Value("Encoder", "Wine"), std::nullopt);
    EXPECT_EQ(read.Value("DoorlockOption", "SectorNo"), "1");
}

// ---- Permissions and failures ---------------------------------------------------

TEST(ProfileFileTest, NewFileIsForItsOwnerOnly) {
    TempDir tmp;
    const mode_t saved = umask(0);
    profile::WriteString(tmp.file("Option.ini"), "S", "K", "v");
    profile::WriteString(tmp.file("Other.ini"), "S", "K", "v", 0640);
    umask(saved);
    EXPECT_EQ(FileMode(tmp.file("Option.ini")), 0600u);
    EXPECT_EQ(FileMode(tmp.file("Other.ini")), 0640u);
}

TEST(ProfileFileTest, ExistingFileKeepsItsPermissions) {
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    WriteFileBytes(file, "[S]\r\nK=1\r\n");
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    profile::WriteString(file, "S", "K", "2");
    EXPECT_EQ(FileMode(file), 0664u);
}

enum class Obstacle { ReadOnlyFile, ReadOnlyFolder, MissingFolder };

class ProfileWriteFailureTest : public ::testing::TestWithParam<Obstacle> {};

TEST_P(ProfileWriteFailureTest, RaisesAnErrorNamingTheFileAndChangesNothing) {
    TempDir tmp;
    std::string file = tmp.file("Option.ini");
    const std::string before = "[S]\r\nK=old\r\n";
    switch (GetParam()) {
    case Obstacle::ReadOnlyFile:
        WriteFileBytes(file, before);
        ASSERT_EQ(chmod(file.c_str(), 0444), 0);
        break;
    case Obstacle::ReadOnlyFolder:
        WriteFileBytes(file, before);
        ASSERT_EQ(chmod(tmp.path().c_str(), 0555), 0);
        break;
    case Obstacle::MissingFolder:
        file = tmp.file("gone/Option.ini");
        break;
    }
    {
        ScopedFilePermissionsObeyed obey;
        try {
            profile::WriteString(file, "S", "K", "new");
            ADD_FAILURE() << "the write went through";
        } catch (const EIniFileError& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
    chmod(tmp.path().c_str(), 0755);
    if (GetParam() == Obstacle::MissingFolder) {
        EXPECT_FALSE(fs::exists(tmp.file("gone")));
    } else {
        EXPECT_EQ(ReadFileBytes(file), before);
        EXPECT_EQ(EntriesIn(tmp.path()), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Obstacles, ProfileWriteFailureTest,
                         ::testing::Values(Obstacle::ReadOnlyFile, Obstacle::ReadOnlyFolder,
                                           Obstacle::MissingFolder),
                         [](const auto& info) {
                             switch (info.param) {
                             case Obstacle::ReadOnlyFile:
                                 return "ReadOnlyFile";
                             case Obstacle::ReadOnlyFolder:
                                 return "ReadOnlyFolder";
                             default:
                                 return "MissingFolder";
                             }
                         });

TEST(ProfileFileTest, ThreadsWritingKeysOfOneFileLoseNone) {
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    constexpr int kThreads = 4;
    constexpr int kKeys = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                profile::WriteInteger(file, "S", "T" + std::to_string(t) + "K" + std::to_string(k),
                                      t * 100 + k);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            EXPECT_EQ(profile::ReadInteger(file, "S",
                                           "T" + std::to_string(t) + "K" + std::to_string(k), -1),
                      t * 100 + k);
        }
    }
}

// A process killed at any moment of a save leaves the old file or the new one.
// The child saves two large contents in turn until the parent kills it; the
// file must then read whole as one of them.
TEST(ProfileFileTest, KillDuringSaveNeverLeavesATornFile) {
    TempDir tmp;
    const std::string file = tmp.file("Option.ini");
    const std::string big(256 * 1024, 'x');
    const std::string contentA = "[S]\r\nBig=" + big + "\r\nK=A\r\n";
    const std::string contentB = "[S]\r\nBig=" + big + "\r\nK=B\r\n";
    WriteFileBytes(file, contentA);

    // The kills fall anywhere within about two saves; how long a save takes
    // differs much between builds (sanitizers), so it is measured here.
    const auto start = std::chrono::steady_clock::now();
    profile::WriteString(file, "S", "K", "A");
    const auto saveMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delayMicros(0, 2 * saveMicros + 100);

    // Enough rounds to catch a few saves half-way, and never more than 300.
    int killedMidway = 0;
    for (int round = 0; round < 300 && (round < 20 || killedMidway < 3); ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            for (int i = 0;; ++i) {
                try {
                    profile::WriteString(file, "S", "K", i % 2 == 0 ? "B" : "A");
                } catch (...) {
                    _exit(2);
                }
                if (i == 0) {
                    // Saving has begun: the kill may come now.
                    const char byte = 1;
                    (void)!write(ready[1], &byte, 1);
                    close(ready[1]);
                }
            }
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own";

        const std::string now = ReadFileBytes(file);
        ASSERT_TRUE(now == contentA || now == contentB)
            << "round " << round << ": a file of " << now.size() << " bytes";
        // A temporary file may stay behind from the killed save; it is never
        // the settings file itself.
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            if (entry.path().filename() != "Option.ini") {
                ++killedMidway;
                fs::remove(entry.path());
            }
        }
    }
    // Saves were caught half-way, or the test proved nothing.
    EXPECT_GT(killedMidway, 0);
    RecordProperty("SavesKilledHalfWay", killedMidway);
}

} // namespace

// ---- Reading once in a scope ----------------------------------------------------

namespace {

// Bytes this process has read through read() so far (/proc/self/io).
long long BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") {
            return value;
        }
    }
    return -1;
}

// A settings file of about `commentBytes` of comment lines with one key.
void WriteLargeProfile(const std::string& fileName, std::size_t commentBytes,
                       const std::string& port) {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    const std::string comment(99, ';');
    for (std::size_t written = 0; written < commentBytes; written += comment.size() + 2) {
        out << comment << "\r\n";
    }
    out << "[SysOption]\r\nDoorlockPortNo=" << port << "\r\n";
}

} // namespace

TEST(ProfileReadOnceTest, AnUnchangedFileIsReadOnceInAScopeAndEveryTimeOutsideIt) {
    TempDir dir;
    const std::string file = dir.file("Option.ini");
    constexpr long long kBytes = 4 << 20;
    WriteLargeProfile(file, kBytes, "8887");

    long long before = BytesReadSoFar();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(profile::Profile::Read(file).Integer("SysOption", "DoorlockPortNo", 0), 8887);
    }
    EXPECT_GE(BytesReadSoFar() - before, 3 * kBytes);

    const profile::ReadOnceScope scope;
    before = BytesReadSoFar();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(profile::Profile::Read(file).Integer("SysOption", "DoorlockPortNo", 0), 8887);
        EXPECT_EQ(profile::ReadInteger(file, "SysOption", "DoorlockPortNo", 0), 8887);
    }
    const long long readInScope = BytesReadSoFar() - before;
    EXPECT_GE(readInScope, kBytes);
    EXPECT_LT(readInScope, 2 * kBytes);
}

TEST(ProfileReadOnceTest, AChangedFileIsReadAgainInTheScope) {
    struct Change {
        const char* name;
        std::function<void(const std::string& file, const std::string& other)> apply;
    };
    const std::vector<Change> changes = {
        {"written by this process",
         [](const std::string& file, const std::string&) {
             profile::WriteString(file, "SysOption", "DoorlockPortNo", "9001");
         }},
        {"replaced by another file (rename)",
         [](const std::string& file, const std::string& other) {
             WriteLargeProfile(other, 1000, "9001");
             fs::rename(other, file);
         }},
        {"rewritten in place, another size",
         [](const std::string& file, const std::string&) {
             WriteLargeProfile(file, 2000, "9001");
         }},
        {"removed", [](const std::string& file, const std::string&) { fs::remove(file); }},
    };
    for (const Change& change : changes) {
        TempDir dir;
        const std::string file = dir.file("Option.ini");
        WriteLargeProfile(file, 1000, "8887");
        const profile::ReadOnceScope scope;
        EXPECT_EQ(profile::ReadInteger(file, "SysOption", "DoorlockPortNo", 0), 8887)
            << change.name;
        change.apply(file, dir.file("Other.ini"));
        const std::int32_t expected = fs::exists(file) ? 9001 : 0;
        EXPECT_EQ(profile::ReadInteger(file, "SysOption", "DoorlockPortNo", 0), expected)
            << change.name;
    }
}
