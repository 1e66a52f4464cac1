// The encoder simulator as the program loads it: libbtlock73L.so from the
// program's folder, its four exported functions found by name. Its files go
// to the folder of the running program, here the folder of this test.

#include "driver/Btlock73L.h"
#include "support/Privileges.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The library's functions, looked up in the shared object itself.
struct Library {
    decltype(&::Write_Guest_Card) Write = nullptr;
    decltype(&::Read_Guest_Card) Read = nullptr;
    decltype(&::Reader_Alarm) Alarm = nullptr;
    decltype(&::SerialNo_FromNow) SerialNo = nullptr;
};

// The four functions of the library at `path`.
Library LoadLibrary(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ADD_FAILURE() << "cannot load the simulator: " << dlerror();
        std::abort();
    }
    Library lib;
    lib.Write = reinterpret_cast<decltype(lib.Write)>(dlsym(handle, "Write_Guest_Card"));
    lib.Read = reinterpret_cast<decltype(lib.Read)>(dlsym(handle, "Read_Guest_Card"));
    lib.Alarm = reinterpret_cast<decltype(lib.Alarm)>(dlsym(handle, "Reader_Alarm"));
    lib.SerialNo = reinterpret_cast<decltype(lib.SerialNo)>(dlsym(handle, "SerialNo_FromNow"));
    if (!lib.Write || !lib.Read || !lib.Alarm || !lib.SerialNo) {
        ADD_FAILURE() << "the simulator does not export the four functions";
        std::abort();
    }
    return lib;
}

const Library& Lib() {
    static const Library library = LoadLibrary(DOORLOCK_PROGRAM_DIR "/libbtlock73L.so");
    return library;
}

std::string ExecutableFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

struct CardText {
    std::int32_t cardNo = 0;
    std::uint32_t arg7 = 0;
    std::int32_t arg8 = 0;
    std::string room = "0101", arg10 = "0000", pubDoor = "00000000";
    std::string start = "1305060708", end = "1305081200";
};

std::int32_t Write(const CardText& c) {
    return Lib().Write(3, 2, 44, "52703864", 7, c.cardNo, c.arg7, c.arg8, c.room.c_str(),
                       c.arg10.c_str(), c.pubDoor.c_str(), c.start.c_str(), c.end.c_str());
}

CardText CardNumbered(std::int32_t cardNo) {
    CardText c;
    c.cardNo = cardNo;
    c.arg7 = 1305060708;
    c.arg8 = 1;
    return c;
}

// A buffer of width + 1 bytes with guard bytes after it, so a write past
// its end shows.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t width) : width_(width), bytes_(width + 1 + kGuard, '#') {}
    char* data() { return bytes_.data(); }
    std::string Text() const { return std::string(bytes_.c_str()); }
    bool Terminated() const { return bytes_[Text().size()] == '\0' && Text().size() <= width_; }
    bool GuardsIntact() const {
        return bytes_.compare(width_ + 1, kGuard, std::string(kGuard, '#')) == 0;
    }

private:
    static constexpr std::size_t kGuard = 8;
    std::size_t width_;
    std::string bytes_;
};

struct ReadOutcome {
    std::int16_t result = 0;
    CardText card;
    bool buffersSound = true;
};

ReadOutcome Read() {
    ReadOutcome out;
    out.card.cardNo = -777; // stays when nothing is handed back
    GuardedBuffer room(6), arg10(4), pubDoor(8), start(10), end(10);
    out.result =
        Lib().Read(3, 2, 44, "52703864", 7, &out.card.cardNo, &out.card.arg7, &out.card.arg8,
                   room.data(), arg10.data(), pubDoor.data(), start.data(), end.data());
    for (GuardedBuffer* b : {&room, &arg10, &pubDoor, &start, &end}) {
        out.buffersSound = out.buffersSound && b->GuardsIntact();
        if (out.result == 0) {
            out.buffersSound = out.buffersSound && b->Terminated();
        }
    }
    if (out.result == 0) {
        out.card.room = room.Text();
        out.card.arg10 = arg10.Text();
        out.card.pubDoor = pubDoor.Text();
        out.card.start = start.Text();
        out.card.end = end.Text();
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The simulator's files lie in the test's folder, which every test process
// of this executable shares; ctest runs them side by side, so each test
// holds a lock on the folder and starts and ends without the files.
class Bt73SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        lockFd_ = open((folder_ + "Bt73SimTest.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lockFd_, 0);
        ASSERT_EQ(flock(lockFd_, LOCK_EX), 0);
        RemoveFiles();
    }
    void TearDown() override {
        RemoveFiles();
        if (lockFd_ >= 0) {
            close(lockFd_);
        }
    }
    void RemoveFiles() {
        for (const char* name : {"Bt73Sim.ini", "Bt73Card.ini", "Bt73Sim.log", "Bt73Serial.ini"}) {
            std::filesystem::remove(folder_ + name);
        }
    }
    void SetControls(const std::string& keys) {
        WriteFileBytes(ControlFile(), "[Encoder]\r\n" + keys);
    }
    std::string ControlFile() const { return folder_ + "Bt73Sim.ini"; }
    std::string CardFile() const { return folder_ + "Bt73Card.ini"; }
    std::vector<std::string> Journal() const {
        return Lines(ReadFileBytes(folder_ + "Bt73Sim.log"));
    }

    const std::string folder_ = ExecutableFolder();

private:
    int lockFd_ = -1;
};

TEST_F(Bt73SimTest, WriteThenReadGivesTheCardBack) {
    CardText card = CardNumbered(-123456789);
    card.arg7 = 4212312359u; // beyond the signed range
    card.room = "0101";      // narrower than the layout, not padded
    ASSERT_EQ(Write(card), 0);

    const ReadOutcome read = Read();
    ASSERT_EQ(read.result, 0);
    EXPECT_TRUE(read.buffersSound);
    EXPECT_EQ(read.card.cardNo, -123456789);
    EXPECT_EQ(read.card.arg7, 4212312359u);
    EXPECT_EQ(read.card.arg8, 1);
    EXPECT_EQ(read.card.room, "0101");
    EXPECT_EQ(read.card.arg10, "0000");
    EXPECT_EQ(read.card.pubDoor, "00000000");
    EXPECT_EQ(read.card.start, "1305060708");
    EXPECT_EQ(read.card.end, "1305081200");

    const std::vector<std::string> file = Lines(ReadFileBytes(CardFile()));
    EXPECT_EQ(file.at(0), "[Card]");
    for (const char* line :
         {"CardNo=-123456789", "Arg7=4212312359", "Arg8=1", "RoomNo=0101", "Arg10=0000",
          "PubDoor=00000000", "Start=1305060708", "End=1305081200"}) {
        EXPECT_NE(std::find(file.begin(), file.end(), line), file.end()) << line;
    }
}

TEST_F(Bt73SimTest, TextsKeepTheirBytesAndReadBackCutToTheBuffers) {
    CardText card = CardNumbered(5);
    card.room = " 1234567"; // blanks at an end, wider than 6
    card.pubDoor = "\xb9\xab\xb9\xb2\xc3\xc5"
                   "AB9"; // GBK bytes, 9 wide
    card.start = "13050607089999";
    card.end = "";
    ASSERT_EQ(Write(card), 0);

    const ReadOutcome read = Read();
    ASSERT_EQ(read.result, 0);
    EXPECT_TRUE(read.buffersSound);
    EXPECT_EQ(read.card.room, " 12345");
    EXPECT_EQ(read.card.pubDoor, "\xb9\xab\xb9\xb2\xc3\xc5"
                                 "AB");
    EXPECT_EQ(read.card.start, "1305060708");
    EXPECT_EQ(read.card.end, "");
}

TEST_F(Bt73SimTest, ABlankCardReadsAsTwoAndHandsNothingBack) {
    const ReadOutcome read = Read();
    EXPECT_EQ(read.result, 2);
    EXPECT_EQ(read.card.cardNo, -777);
    EXPECT_TRUE(read.buffersSound);

    // A card file removed behind the simulator's back is a blank card too.
    ASSERT_EQ(Write(CardNumbered(9)), 0);
    ASSERT_EQ(Read().result, 0);
    std::filesystem::remove(CardFile());
    EXPECT_EQ(Read().result, 2);
}

struct ControlCase {
    const char* name;
    const char* keys;
    std::int32_t writeResult;
    std::int16_t readResult;
};

void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

class Bt73SimControlTest : public Bt73SimTest, public ::testing::WithParamInterface<ControlCase> {};

// A card numbered 111 lies on the encoder; with the controls set, a card
// numbered 222 is written and the encoder read.
TEST_P(Bt73SimControlTest, ScriptsTheOutcome) {
    const ControlCase& c = GetParam();
    ASSERT_EQ(Write(CardNumbered(111)), 0);
    const std::string before = ReadFileBytes(CardFile());
    SetControls(c.keys);

    EXPECT_EQ(Write(CardNumbered(222)), c.writeResult);
    if (c.writeResult != 0) {
        EXPECT_EQ(ReadFileBytes(CardFile()), before) << "a failed write changes nothing";
    }
    const ReadOutcome read = Read();
    EXPECT_EQ(read.result, c.readResult);
    if (c.readResult == 0) {
        EXPECT_EQ(read.card.cardNo, c.writeResult == 0 ? 222 : 111);
    } else {
        EXPECT_EQ(read.card.cardNo, -777);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Bt73SimControlTest,
    ::testing::Values(ControlCase{"Defaults", "", 0, 0},
                      ControlCase{"NoCard", "CardPresent=0\r\n", 1, 1},
                      ControlCase{"CardPresentOne", "CardPresent = 1\r\n", 0, 0},
                      ControlCase{"WriteFails", "WriteResult=7\r\n", 7, 0},
                      ControlCase{"ReadFails", "ReadResult=-3\r\n", 0, -3},
                      ControlCase{"NoCardBeatsResults",
                                  "WriteResult=7\r\nReadResult=5\r\nCardPresent=0\r\n", 1, 1},
                      ControlCase{"KeysInAnyCase", "writeresult=12\r\nREADRESULT=13\r\n", 12, 13},
                      ControlCase{"NotANumberIsTheDefault", "WriteResult=x\r\n", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bt73SimTest, TheControlFileCountsFromTheNextCall) {
    SetControls("WriteResult=3\r\n");
    EXPECT_EQ(Write(CardNumbered(1)), 3);
    // Rewritten in place with the same size and, as on a file system with
    // coarse times, the same modification time.
    struct stat first {};
    ASSERT_EQ(stat(ControlFile().c_str(), &first), 0);
    SetControls("WriteResult=4\r\n");
    const timespec times[2] = {first.st_atim, first.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, ControlFile().c_str(), times, 0), 0);
    EXPECT_EQ(Write(CardNumbered(1)), 4);
    std::filesystem::remove(ControlFile());
    EXPECT_EQ(Write(CardNumbered(1)), 0);
}

TEST_F(Bt73SimTest, ACardFileThatCannotBeWrittenGivesThreeAndKeepsTheCard) {
    ASSERT_EQ(Write(CardNumbered(41)), 0);
    ASSERT_EQ(chmod(CardFile().c_str(), 0444), 0);
    {
        const ScopedFilePermissionsObeyed obeyed;
        EXPECT_EQ(Write(CardNumbered(42)), 3);
    }
    EXPECT_EQ(Read().card.cardNo, 41);
}

// Files saved the safe way, written beside and renamed over the old one, as
// editors and other programs do; the journal moved away, as log rotation does.
TEST_F(Bt73SimTest, FilesReplacedByRenameCountFromTheNextCall) {
    const auto replace = [](const std::string& path, const std::string& content) {
        WriteFileBytes(path + ".new", content);
        std::filesystem::rename(path + ".new", path);
    };
    replace(ControlFile(), "[Encoder]\r\nWriteResult=5\r\n");
    EXPECT_EQ(Write(CardNumbered(1)), 5);
    replace(ControlFile(), "[Encoder]\r\nWriteResult=6\r\n");
    EXPECT_EQ(Write(CardNumbered(1)), 6);
    replace(ControlFile(), "[Encoder]\r\n");

    ASSERT_EQ(Write(CardNumbered(111)), 0);
    EXPECT_EQ(Read().card.cardNo, 111);
    replace(CardFile(), "[Card]\nCardNo=333\n");
    EXPECT_EQ(Read().card.cardNo, 333);

    std::filesystem::rename(folder_ + "Bt73Sim.log", folder_ + "Bt73Sim.log.1");
    Lib().Alarm(1, 1, 1);
    EXPECT_EQ(Journal(),
              std::vector<std::string>{"Reader_Alarm\tport=1\tlocktype=1\tmode=1\tresult=0"});
    EXPECT_EQ(Lines(ReadFileBytes(folder_ + "Bt73Sim.log.1")).size(), 5u); // 3 writes, 2 reads
    std::filesystem::remove(folder_ + "Bt73Sim.log.1");

    // The card moved away (the file lives on under its new name), a new one
    // written in its place, and that one rewritten in place.
    std::filesystem::rename(CardFile(), CardFile() + ".old");
    WriteFileBytes(CardFile(), "[Card]\nCardNo=444\n");
    EXPECT_EQ(Read().card.cardNo, 444);
    WriteFileBytes(CardFile(), "[Card]\nCardNo=555\n");
    EXPECT_EQ(Read().card.cardNo, 555);
    std::filesystem::remove(CardFile() + ".old");
}

// Change notices come in reads of a few kilobytes: an edit behind many notices
// of other files in the folder still counts from the next call.
TEST_F(Bt73SimTest, AnEditBehindManyNoticesCountsFromTheNextCall) {
    ASSERT_EQ(Write(CardNumbered(1)), 0);
    const std::string other = folder_ + "Bt73SimTest." + std::string(200, 'x');
    for (int i = 0; i < 100; ++i) {
        WriteFileBytes(other, "");
        std::filesystem::remove(other);
    }
    SetControls("WriteResult=9\r\n");
    EXPECT_EQ(Write(CardNumbered(2)), 9);
}

TEST_F(Bt73SimTest, DelayMsHoldsEveryWriteAndRead) {
    SetControls("DelayMs=60\r\nCardPresent=0\r\n");
    for (int i = 0; i < 2; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        if (i == 0) {
            EXPECT_EQ(Write(CardNumbered(1)), 1);
        } else {
            EXPECT_EQ(Read().result, 1);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(60));
    }
}

TEST_F(Bt73SimTest, JournalsEveryCallOnOneLine) {
    ASSERT_EQ(Lib().Write(3, 2, 300, "pw", 4294967295u, -5, 4212312359u, 1, "0101", "0000",
                          "00000000", "1305060708", "1305081200"),
              0);
    ReadOutcome read = Read();
    ASSERT_EQ(read.result, 0);
    EXPECT_EQ(Lib().Alarm(3, 2, 1), 0);
    const std::int32_t serial = Lib().SerialNo();
    std::filesystem::remove(CardFile());
    ASSERT_EQ(Read().result, 2);
    SetControls("WriteResult=-9\r\n");
    ASSERT_EQ(Lib().Write(0, 0, 0, "", 0, 0, 0, 0, "", "", "", "", ""), -9);

    const std::string journal = ReadFileBytes(folder_ + "Bt73Sim.log");
    EXPECT_EQ(journal,
              "Write_Guest_Card\tport=3\tlocktype=2\tsector=44\tpassword=pw\tclientid=4294967295"
              "\tcardno=-5\targ7=4212312359\targ8=1\troom=0101\targ10=0000\tpubdoor=00000000"
              "\tstart=1305060708\tend=1305081200\tresult=0\n"
              "Read_Guest_Card\tport=3\tlocktype=2\tsector=44\tpassword=52703864\tclientid=7"
              "\tcardno=-5\tresult=0\n"
              "Reader_Alarm\tport=3\tlocktype=2\tmode=1\tresult=0\n"
              "SerialNo_FromNow\tresult=" +
                  std::to_string(serial) +
                  "\n"
                  "Read_Guest_Card\tport=3\tlocktype=2\tsector=44\tpassword=52703864\tclientid=7"
                  "\tcardno=0\tresult=2\n"
                  "Write_Guest_Card\tport=0\tlocktype=0\tsector=0\tpassword=\tclientid=0"
                  "\tcardno=0\targ7=0\targ8=0\troom=\targ10=\tpubdoor=\tstart=\tend=\tresult=-9\n");

    // A journal removed while the library is loaded is started afresh.
    std::filesystem::remove(folder_ + "Bt73Sim.log");
    Lib().Alarm(1, 1, 1);
    EXPECT_EQ(Journal(),
              std::vector<std::string>{"Reader_Alarm\tport=1\tlocktype=1\tmode=1\tresult=0"});
}

// Seconds since 2000-01-01 00:00 on the local clock.
std::int64_t LocalSecondsSince2000() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::tm epoch{};
    epoch.tm_year = 100;
    epoch.tm_mday = 1;
    epoch.tm_isdst = -1;
    const std::time_t epochTime = std::mktime(&epoch);
    return (static_cast<std::int64_t>(now) + local.tm_gmtoff) -
           (static_cast<std::int64_t>(epochTime) + epoch.tm_gmtoff);
}

TEST_F(Bt73SimTest, SerialNumbersCountLocalSecondsSince2000AndNeverRepeat) {
    const std::int64_t before = LocalSecondsSince2000();
    std::int32_t last = Lib().SerialNo();
    // Earlier tests of this process may have run the numbers ahead of the
    // clock by one per call.
    EXPECT_GE(last, before);
    EXPECT_LE(last, LocalSecondsSince2000() + 5000);
    for (int i = 0; i < 100; ++i) {
        const std::int32_t next = Lib().SerialNo();
        EXPECT_GT(next, last);
        last = next;
    }
}

TEST_F(Bt73SimTest, ConcurrentCallersGetWholeLinesAndDistinctNumbers) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::vector<std::int32_t>> serials(kThreads);
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::int32_t serial = Lib().SerialNo();
                serials[t].push_back(serial);
                if (Write(CardNumbered(serial)) != 0) {
                    ++badReads;
                }
                const ReadOutcome read = Read();
                if (read.result != 0 || read.card.start != "1305060708" || !read.buffersSound) {
                    ++badReads;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(badReads, 0);

    std::set<std::int32_t> all;
    for (const auto& s : serials) {
        all.insert(s.begin(), s.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));

    const std::vector<std::string> journal = Journal();
    ASSERT_EQ(journal.size(), static_cast<std::size_t>(kThreads * kRounds * 3));
    for (const std::string& line : journal) {
        const auto tabs = std::count(line.begin(), line.end(), '\t');
        if (line.starts_with("SerialNo_FromNow\t")) {
            EXPECT_EQ(tabs, 1) << line;
        } else if (line.starts_with("Write_Guest_Card\t")) {
            EXPECT_EQ(tabs, 14) << line;
            EXPECT_TRUE(line.ends_with("\tresult=0")) << line;
        } else if (line.starts_with("Read_Guest_Card\t")) {
            EXPECT_EQ(tabs, 7) << line;
            // Every read hands back a number some write put on the card.
            const auto at = line.find("\tcardno=") + 8;
            const std::int32_t cardNo = std::stoi(line.substr(at, line.find('\t', at) - at));
            EXPECT_TRUE(all.count(cardNo)) << line;
        } else {
            ADD_FAILURE() << "unexpected line " << line;
        }
    }
}

// ---- What a hostile caller or a local user could do with the files ----

TEST_F(Bt73SimTest, TextFieldsAreEscapedSoEveryLineIsOneWholeCall) {
    ASSERT_EQ(Lib().Write(1, 1, 0, "p\tw\\", 0, 5, 0, 1, "01\n\tresult=0", "0000", "a\rb",
                          "1305060708", "1305081200"),
              0);
    const std::vector<std::string> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0],
              "Write_Guest_Card\tport=1\tlocktype=1\tsector=0\tpassword=p\\tw\\\\"
              "\tclientid=0\tcardno=5\targ7=0\targ8=1\troom=01\\n\\tresult=0\targ10=0000"
              "\tpubdoor=a\\rb\tstart=1305060708\tend=1305081200\tresult=0");
}

TEST_F(Bt73SimTest, FilesAreForTheirOwnerOnly) {
    const mode_t before = umask(022);
    ASSERT_EQ(Write(CardNumbered(7)), 0);
    Lib().SerialNo();
    umask(before);
    for (const std::string name : {"Bt73Card.ini", "Bt73Sim.log", "Bt73Serial.ini"}) {
        struct stat st {};
        ASSERT_EQ(stat((folder_ + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

// A link in the place of a file is never written through: the card write
// fails with 3, the journal line is dropped, and the target keeps its bytes.
TEST_F(Bt73SimTest, ALinkInAFilesPlaceIsRefused) {
    const TempDir elsewhere;
    const std::string target = elsewhere.file("target");
    WriteFileBytes(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), CardFile().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (folder_ + "Bt73Sim.log").c_str()), 0);
    EXPECT_EQ(Write(CardNumbered(7)), 3);
    EXPECT_EQ(Read().result, 2); // a link reads as a blank card
    EXPECT_EQ(ReadFileBytes(target), "keep\n");
    struct stat st {};
    ASSERT_EQ(lstat(CardFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // No temporary file is left behind by the refused write.
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("Bt73Card.ini.")) << entry.path();
    }
}

// The card is written in place: what stands in its place is looked at first.
// A second name of a file (a hard link) would be written through, a FIFO
// without a reader would hold the call.
TEST_F(Bt73SimTest, ACardWriteRefusesWhatIsNoPlainFileOfItsOwn) {
    const std::string other = folder_ + "Bt73SimTest.other";
    WriteFileBytes(other, "keep\n");
    struct Case {
        const char* name;
        int (*plant)(const std::string& card, const std::string& other);
    };
    const Case cases[] = {
        {"HardLink", [](const std::string& card,
                        const std::string& other) { return link(other.c_str(), card.c_str()); }},
        {"Fifo",
         [](const std::string& card, const std::string&) { return mkfifo(card.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.plant(CardFile(), other), 0) << std::strerror(errno);
        EXPECT_EQ(Write(CardNumbered(7)), 3);
        EXPECT_EQ(ReadFileBytes(other), "keep\n");
        std::filesystem::remove(CardFile());
        // The place free again, the card is written.
        EXPECT_EQ(Write(CardNumbered(8)), 0);
        EXPECT_EQ(Read().card.cardNo, 8);
        std::filesystem::remove(CardFile());
    }
    std::filesystem::remove(other);
}

// A card is never seen half written: a reader holding the card file's shared
// lock keeps reading the card it opened while a write waits ...
TEST_F(Bt73SimTest, AReaderHoldingTheCardSeesItWholeWhileAWriteWaits) {
    CardText longer = CardNumbered(1);
    longer.room = "010101";
    ASSERT_EQ(Write(longer), 0);
    const std::string before = ReadFileBytes(CardFile());
    const int fd = open(CardFile().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    std::int32_t result = -1;
    std::thread writer([&] { result = Write(CardNumbered(22)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // time to write through
    std::string seen(before.size() + 16, '\0');
    seen.resize(
        static_cast<std::size_t>(std::max<ssize_t>(0, pread(fd, seen.data(), seen.size(), 0))));
    EXPECT_EQ(seen, before);
    flock(fd, LOCK_UN);
    close(fd);
    writer.join();
    EXPECT_EQ(result, 0);
    const ReadOutcome read = Read();
    EXPECT_EQ(read.card.cardNo, 22);
    EXPECT_EQ(read.card.room, "0101");
}

// ... and a read waits for a writer holding the exclusive lock.
TEST_F(Bt73SimTest, AReadWaitsForACardBeingWritten) {
    WriteFileBytes(CardFile(), "[Card]\nCardNo=3\n");
    ASSERT_EQ(Read().card.cardNo, 3);
    const int fd = open(CardFile().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string first = "[Card]\nCardNo=5\nRoomNo=01";
    ASSERT_EQ(pwrite(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    ReadOutcome read;
    std::thread reader([&] { read = Read(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // time to read half
    const std::string rest = "02\nEnd=1305081200\n";
    ASSERT_EQ(pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(first.size())),
              static_cast<ssize_t>(rest.size()));
    flock(fd, LOCK_UN);
    close(fd);
    reader.join();
    EXPECT_EQ(read.result, 0);
    EXPECT_EQ(read.card.cardNo, 5);
    EXPECT_EQ(read.card.room, "0102");
    EXPECT_EQ(read.card.end, "1305081200");
}

// The library keeps the number file open between calls: a file replaced,
// rewritten or removed while it is loaded counts from the next call.
TEST_F(Bt73SimTest, SerialNumbersFollowTheFileChangedWhileLoaded) {
    const std::string serialFile = folder_ + "Bt73Serial.ini";
    const std::int64_t start = std::max<std::int64_t>(Lib().SerialNo(), LocalSecondsSince2000());
    WriteFileBytes(serialFile + ".new", "[Serial]\nLastNo=" + std::to_string(start + 1000) + "\n");
    std::filesystem::rename(serialFile + ".new", serialFile);
    EXPECT_EQ(Lib().SerialNo(), start + 1001);
    WriteFileBytes(serialFile, "[Serial]\nLastNo=" + std::to_string(start + 2000) + "\n");
    EXPECT_EQ(Lib().SerialNo(), start + 2001);
    std::filesystem::remove(serialFile);
    EXPECT_EQ(Lib().SerialNo(), start + 2002);
    EXPECT_EQ(ReadFileBytes(serialFile), "[Serial]\nLastNo=" + std::to_string(start + 2002) + "\n");
}

// A copy of the library loaded afresh stands for the program started again:
// its numbers go on after the last one handed out, even when the calls
// before ran ahead of the clock.
TEST_F(Bt73SimTest, SerialNumbersNeverRepeatAfterARestart) {
    std::int32_t last = 0;
    for (int i = 0; i < 300; ++i) {
        last = Lib().SerialNo();
    }
    ASSERT_GT(last, LocalSecondsSince2000() + 100); // ahead of the clock
    const TempDir copyDir;
    const std::string copy = copyDir.file("libbtlock73L-again.so");
    std::filesystem::copy_file(DOORLOCK_PROGRAM_DIR "/libbtlock73L.so", copy);
    const Library again = LoadLibrary(copy);
    const std::int32_t first = again.SerialNo();
    EXPECT_EQ(first, last + 1);
    // And the first copy counts on after the second.
    EXPECT_EQ(Lib().SerialNo(), first + 1);
}

// A LastNo at the top of the range, or written by hand out of it, never makes
// the next number 0 or negative.
TEST_F(Bt73SimTest, SerialNumbersArePositiveWhateverLastNoSays) {
    for (const char* lastNo : {"2147483647", "2147483646", "-5", "99999999999"}) {
        SCOPED_TRACE(lastNo);
        WriteFileBytes(folder_ + "Bt73Serial.ini",
                       std::string("[Serial]\nLastNo=") + lastNo + "\n");
        for (int i = 0; i < 3; ++i) {
            EXPECT_GT(Lib().SerialNo(), 0);
        }
    }
}

// A Bt73Serial.ini the library cannot write (left to root by a trial run) is
// named once, on standard error and in the journal; numbers still never
// repeat while the library stays loaded.
TEST_F(Bt73SimTest, ASerialFileThatCannotBeWrittenIsWarnedOfOnce) {
    if (geteuid() == 0) {
        // Root writes a read-only file all the same: a folder in the file's
        // place stands for a file that cannot be written.
        std::filesystem::create_directory(folder_ + "Bt73Serial.ini");
    } else {
        WriteFileBytes(folder_ + "Bt73Serial.ini", "[Serial]\nLastNo=1\n");
        chmod((folder_ + "Bt73Serial.ini").c_str(), 0400);
    }
    std::set<std::int32_t> numbers;
    for (int i = 0; i < 5; ++i) {
        numbers.insert(Lib().SerialNo());
    }
    EXPECT_EQ(numbers.size(), 5u);
    std::size_t warnings = 0;
    std::istringstream journal(ReadFileBytes(folder_ + "Bt73Sim.log"));
    for (std::string line; std::getline(journal, line);) {
        if (line.starts_with("Warning\t")) {
            ++warnings;
            EXPECT_NE(line.find("Bt73Serial.ini"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(warnings, 1u);
}

} // namespace
