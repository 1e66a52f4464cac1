// The bridge program btlock73-bridge.exe, 64-bit, run under wine as the
// Linux library runs it: its first line, the frames it answers, its exit
// codes. Against the encoder simulator built as a Windows DLL, and against
// stand-in DLLs that export the four functions by plain names, by stdcall
// names only, or without Read_Guest_Card. Every wait is bounded; a bridge
// still running when its test ends is killed.
//
// Each start of a Windows program costs wine about 2.5 s, so a test runs
// several checks on one bridge, and starts the bridges it needs at once.

#include "BridgeProtocol.h"
#include "support/TempDir.h"
#include "support/Wine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

// Where the build puts the Windows programs and the stand-in DLLs.
#ifndef DOORLOCK_WIN64_DIR
#define DOORLOCK_WIN64_DIR DOORLOCK_PROGRAM_DIR "/win64"
#endif
#ifndef DOORLOCK_WIN32_DIR
#define DOORLOCK_WIN32_DIR DOORLOCK_PROGRAM_DIR "/win32"
#endif
#ifndef DOORLOCK_WIN64_TEST_DLL_DIR
#define DOORLOCK_WIN64_TEST_DLL_DIR DOORLOCK_PROGRAM_DIR "/../tests/win64-dlls"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kWin64Dir = DOORLOCK_WIN64_DIR;
const std::string kWin32Dir = DOORLOCK_WIN32_DIR;
const std::string kTestDllDir = DOORLOCK_WIN64_TEST_DLL_DIR;
const std::string kBridgeName = "btlock73-bridge.exe";
const std::string kDllName = "btlock73L.dll";

// Far above what wine needs on a busy machine; they only keep a broken
// bridge from hanging the test.
constexpr auto kFirstLineLimit = 90s;
constexpr auto kAnswerLimit = 30s;
constexpr auto kEndLimit = 30s;

// One bridge program under wine, its three standard streams on pipes.
class Bridge {
public:
    Bridge(const std::string& program, const std::vector<std::string>& arguments) {
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> args = {wine::Loader(), program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment = wine::ChildEnvironment();
        std::vector<char*> envp;
        for (std::string& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const int spawned =
            posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        toBridge_ = in[1];
        fromBridge_ = out[0];
        errors_ = err[0];
        fcntl(fromBridge_, F_SETFL, O_NONBLOCK);
        fcntl(errors_, F_SETFL, O_NONBLOCK);
        if (spawned != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
        }
    }

    ~Bridge() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {toBridge_, fromBridge_, errors_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The first line with its LF; what came when it did not come whole.
    std::string FirstLine() {
        const auto deadline = Clock::now() + kFirstLineLimit;
        while (out_.find('\n') == std::string::npos && Pump(deadline)) {
        }
        const std::size_t lf = out_.find('\n');
        const std::string line = lf == std::string::npos ? out_ : out_.substr(0, lf + 1);
        out_.erase(0, line.size());
        return line;
    }

    void Send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(toBridge_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ADD_FAILURE() << "the bridge takes no more input: " << std::strerror(errno);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The body of the next answer frame; nothing when none came in time.
    std::optional<std::string> NextBody() {
        const auto deadline = Clock::now() + kAnswerLimit;
        while (out_.size() < 4 && Pump(deadline)) {
        }
        if (out_.size() < 4) {
            return std::nullopt;
        }
        const auto length =
            bridge::FrameLength(reinterpret_cast<const unsigned char*>(out_.data()));
        if (!length) {
            ADD_FAILURE() << "an answer frame with a bad head";
            return std::nullopt;
        }
        while (out_.size() < 4 + *length && Pump(deadline)) {
        }
        if (out_.size() < 4 + *length) {
            return std::nullopt;
        }
        std::string body = out_.substr(4, *length);
        out_.erase(0, 4 + *length);
        return body;
    }

    // Sends a request frame's body and reads the answer.
    bridge::Answer AskRaw(const std::string& body) {
        Send(bridge::EncodeFrame(body));
        const std::optional<std::string> answer = NextBody();
        if (!answer) {
            ADD_FAILURE() << "no answer; the bridge's standard error:\n" << err_;
            return {};
        }
        const std::optional<bridge::Answer> decoded = bridge::DecodeAnswer(*answer);
        if (!decoded) {
            ADD_FAILURE() << "an answer that does not decode";
            return {};
        }
        return *decoded;
    }
    bridge::Answer Ask(const bridge::Request& request) {
        return AskRaw(bridge::EncodeRequest(request));
    }

    // Ends its standard input and waits for it to end; its exit code, or
    // nothing when it did not end in time (it is then killed) or ended by a
    // signal. Whatever else it wrote to standard output is in Rest().
    std::optional<int> End() {
        if (toBridge_ >= 0) {
            close(toBridge_);
            toBridge_ = -1;
        }
        const auto deadline = Clock::now() + kEndLimit;
        int status = 0;
        while (pid_ > 0) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (!Pump(std::min(deadline, Clock::now() + 50ms)) && Clock::now() >= deadline) {
                ADD_FAILURE() << "the bridge did not end; its standard error:\n" << err_;
                return std::nullopt;
            }
        }
        // What it wrote last; its output ends with it (a grace period in case
        // a process it started holds the pipe).
        const auto drained = Clock::now() + 2s;
        while (Pump(drained)) {
        }
        if (!WIFEXITED(status)) {
            return std::nullopt;
        }
        return WEXITSTATUS(status);
    }

    const std::string& Rest() const { return out_; }
    const std::string& Errors() const { return err_; }

private:
    // Takes what the bridge wrote, waiting at most until `deadline`; false
    // at the deadline or once its standard output has ended.
    bool Pump(Clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || fromBridge_ < 0) {
                return false;
            }
            pollfd fds[2] = {{fromBridge_, POLLIN, 0}, {errors_, POLLIN, 0}};
            const int ready = poll(fds, errors_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            bool gotOutput = false;
            std::array<char, 65536> buffer;
            if (errors_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t n = read(errors_, buffer.data(), buffer.size());
                if (n > 0) {
                    err_.append(buffer.data(), static_cast<std::size_t>(n));
                } else if (n == 0) {
                    close(errors_);
                    errors_ = -1;
                }
            }
            if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t n = read(fromBridge_, buffer.data(), buffer.size());
                if (n > 0) {
                    out_.append(buffer.data(), static_cast<std::size_t>(n));
                    gotOutput = true;
                } else if (n == 0) {
                    close(fromBridge_);
                    fromBridge_ = -1;
                    return false;
                }
            }
            if (gotOutput) {
                return true;
            }
        }
    }

    pid_t pid_ = -1;
    int toBridge_ = -1, fromBridge_ = -1, errors_ = -1;
    std::string out_, err_;
};

bridge::Greeting ParsedFirstLine(Bridge& bridge) {
    const std::string line = bridge.FirstLine();
    EXPECT_TRUE(!line.empty() && line.back() == '\n') << "first line: " << line;
    const std::optional<bridge::Greeting> greeting = bridge::ParseGreeting(line);
    EXPECT_TRUE(greeting.has_value()) << "first line: " << line << "\nstandard error:\n"
                                      << bridge.Errors();
    return greeting.value_or(bridge::Greeting{});
}

// Copies the plain files of `from` into `to`, made if missing.
void CopyFiles(const std::string& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        if (entry.is_regular_file()) {
            fs::copy_file(entry.path(), to / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
    }
}

std::string Windows(const fs::path& path) {
    return wine::WindowsPath(path.string());
}

bridge::WriteRequest GuestCard(std::int32_t cardno) {
    bridge::WriteRequest w;
    w.block = {3, 4, 200, "\x80\xFF\xC3\xDC pw", 0xFEDCBA98u};
    w.cardno = cardno;
    w.arg7 = 2601011200u;
    w.arg8 = 1;
    w.room = "\xB7\xBF\x80\xFF"
             "01";
    w.arg10 = "0000";
    w.pubdoor = "PUBDOOR1";
    w.start = "2601011200";
    w.end = "2601021200";
    return w;
}

bridge::ReadRequest ReadOf(const bridge::WriteRequest& w) {
    bridge::ReadRequest r;
    r.block = w.block;
    return r;
}

// The card the stand-in DLLs hand back.
void ExpectStandInCard(const bridge::Answer& read) {
    EXPECT_EQ(read.op, 'R');
    EXPECT_EQ(read.result, 0);
    ASSERT_TRUE(read.card.has_value());
    EXPECT_EQ(read.card->cardno, 777);
    EXPECT_EQ(read.card->arg7, 1234u);
    EXPECT_EQ(read.card->arg8, 1);
    EXPECT_EQ(read.card->room, "ROOM01");
    EXPECT_EQ(read.card->arg10, "0000");
    EXPECT_EQ(read.card->pubdoor, "PUBDOOR1");
    EXPECT_EQ(read.card->start, "2601011200");
    EXPECT_EQ(read.card->end, "2601021200");
}

class BridgeProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (wine::Loader().empty()) {
            GTEST_SKIP() << wine::MissingText();
        }
        if (!fs::exists(kWin64Dir + "/" + kBridgeName)) {
#ifdef DOORLOCK_WINDOWS_BUILDS
            FAIL() << "the build makes the 64-bit bridge program, but " << kWin64Dir << "/"
                   << kBridgeName << " is missing";
#endif
            GTEST_SKIP() << "no 64-bit bridge program in " << kWin64Dir
                         << " (the build makes it with the Debian package g++-mingw-w64-x86-64)";
        }
        std::string why;
        ASSERT_FALSE(wine::SharedPrefix(&why).empty()) << why;
    }

    TempDir temp_;
};

// The simulator beside the bridge, in a folder whose name is not ASCII: the
// bridge finds the DLL by its own path, carries every argument and result
// exactly, bytes 0x80-0xFF included, answers a request it cannot read with
// 'E' and serves the next, and ends with 0 when its input ends.
TEST_F(BridgeProgramTest, SimulatorBesideTheBridgeServesEveryCall) {
    const fs::path folder = temp_.path() / "\xE5\x89\x8D\xE5\x8F\xB0 bridge"; // 前台 bridge
    CopyFiles(kWin64Dir, folder);
    Bridge b((folder / kBridgeName).string(), {});
    const bridge::Greeting greeting = ParsedFirstLine(b);
    ASSERT_TRUE(greeting.ready) << greeting.code << " " << greeting.failure;
    EXPECT_EQ(greeting.dll, Windows(folder / kDllName));

    const bridge::Answer serial = b.Ask(bridge::SerialRequest{});
    EXPECT_EQ(serial.op, 'S');
    EXPECT_GT(serial.result, 0);

    const bridge::WriteRequest card = GuestCard(serial.result);
    const bridge::Answer written = b.Ask(card);
    EXPECT_EQ(written.op, 'W');
    EXPECT_EQ(written.result, 0);

    const bridge::Answer read = b.Ask(ReadOf(card));
    EXPECT_EQ(read.op, 'R');
    EXPECT_EQ(read.result, 0);
    ASSERT_TRUE(read.card.has_value());
    EXPECT_EQ(read.card->cardno, card.cardno);
    EXPECT_EQ(read.card->arg7, card.arg7);
    EXPECT_EQ(read.card->arg8, card.arg8);
    EXPECT_EQ(read.card->room, card.room);
    EXPECT_EQ(read.card->arg10, card.arg10);
    EXPECT_EQ(read.card->pubdoor, card.pubdoor);
    EXPECT_EQ(read.card->start, card.start);
    EXPECT_EQ(read.card->end, card.end);

    const bridge::Answer alarm = b.Ask(bridge::AlarmRequest{1, 2, 1});
    EXPECT_EQ(alarm.op, 'A');
    EXPECT_EQ(alarm.result, 0);

    // Requests it cannot read, then one it can.
    const std::string writeBody = bridge::EncodeRequest(card);
    for (const std::string& bad :
         {std::string("X"), writeBody.substr(0, writeBody.size() - 1), std::string("S") + '\0'}) {
        const bridge::Answer refused = b.AskRaw(bad);
        EXPECT_EQ(refused.op, 'E');
        EXPECT_EQ(refused.result, 1);
        EXPECT_FALSE(refused.error.empty());
    }
    const bridge::Answer next = b.Ask(bridge::SerialRequest{});
    EXPECT_EQ(next.op, 'S');
    EXPECT_GT(next.result, serial.result);

    // Failures of the library come back with their sign: Read_Guest_Card's
    // 16-bit result widened, Write_Guest_Card's as it is.
    WriteFileBytes((folder / "Bt73Sim.ini").string(),
                   "[Encoder]\r\nReadResult=-2\r\nWriteResult=-70000\r\n");
    const bridge::Answer failedWrite = b.Ask(card);
    EXPECT_EQ(failedWrite.op, 'W');
    EXPECT_EQ(failedWrite.result, -70000);
    const bridge::Answer failedRead = b.Ask(ReadOf(card));
    EXPECT_EQ(failedRead.op, 'R');
    EXPECT_EQ(failedRead.result, -2);
    EXPECT_FALSE(failedRead.card.has_value());

    EXPECT_EQ(b.End(), 0) << b.Errors();
    EXPECT_EQ(b.Rest(), "");

    // The arguments reached the DLL in their places.
    const std::string journal = ReadFileBytes((folder / "Bt73Sim.log").string());
    EXPECT_NE(journal.find("Write_Guest_Card\tport=3\tlocktype=4\tsector=200\tpassword=\x80\xFF"
                           "\xC3\xDC pw\tclientid=4275878552\tcardno=" +
                           std::to_string(card.cardno) +
                           "\targ7=2601011200\targ8=1\troom=\xB7\xBF\x80\xFF"
                           "01\targ10=0000\tpubdoor=PUBDOOR1\tstart=2601011200\tend=2601021200"
                           "\tresult=0\n"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("Reader_Alarm\tport=1\tlocktype=2\tmode=1\t"), std::string::npos)
        << journal;
}

// A DLL in another folder, named by --dll, found by its plain names or by its
// stdcall names only. A frame head out of range ends the bridge with 65 and
// no answer.
TEST_F(BridgeProgramTest, DllNamedByArgumentAnswersByPlainOrStdcallNames) {
    const std::string plainSource = kTestDllDir + "/plain";
    const std::string decorated = kTestDllDir + "/decorated/" + kDllName;
    ASSERT_TRUE(fs::exists(plainSource + "/" + kDllName)) << plainSource;
    ASSERT_TRUE(fs::exists(decorated)) << decorated;
    const fs::path plainFolder = temp_.path() / "\xE9\x97\xA8\xE9\x94\x81 dll"; // 门锁 dll
    CopyFiles(plainSource, plainFolder);
    const std::string plain = Windows(plainFolder / kDllName);
    const std::string program = kWin64Dir + "/" + kBridgeName;

    // Both start at once.
    Bridge byPlain(program, {"--dll", plain});
    Bridge byStdcall(program, {"--dll", wine::WindowsPath(decorated)});

    for (Bridge* b : {&byPlain, &byStdcall}) {
        const bool isPlain = b == &byPlain;
        SCOPED_TRACE(isPlain ? "plain names" : "stdcall names");
        const bridge::Greeting greeting = ParsedFirstLine(*b);
        ASSERT_TRUE(greeting.ready) << greeting.code << " " << greeting.failure;
        EXPECT_EQ(greeting.dll, isPlain ? plain : wine::WindowsPath(decorated));

        const bridge::Answer serial = b->Ask(bridge::SerialRequest{});
        EXPECT_EQ(serial.op, 'S');
        EXPECT_EQ(serial.result, 4242);
        ExpectStandInCard(b->Ask(ReadOf(GuestCard(1))));
        const bridge::Answer written = b->Ask(GuestCard(1));
        EXPECT_EQ(written.op, 'W');
        EXPECT_EQ(written.result, 0);
        const bridge::Answer alarm = b->Ask(bridge::AlarmRequest{1, 1, 1});
        EXPECT_EQ(alarm.op, 'A');
        EXPECT_EQ(alarm.result, 0);
    }

    EXPECT_EQ(byPlain.End(), 0) << byPlain.Errors();
    EXPECT_EQ(byPlain.Rest(), "");

    const std::uint32_t tooLong = bridge::kMaxFrame + 1;
    std::string head;
    for (int i = 0; i < 4; ++i) {
        head.push_back(static_cast<char>((tooLong >> (8 * i)) & 0xFFu));
    }
    byStdcall.Send(head + "S");
    EXPECT_EQ(byStdcall.End(), 65) << byStdcall.Errors();
    EXPECT_EQ(byStdcall.Rest(), "");
}

// A bridge that cannot serve says why on its first line, writes nothing
// more, and ends with the code of the failure.
TEST_F(BridgeProgramTest, FailuresAreNamedOnTheFirstLine) {
    const std::string incomplete = wine::WindowsPath(kTestDllDir + "/incomplete/" + kDllName);
    ASSERT_TRUE(fs::exists(kTestDllDir + "/incomplete/" + kDllName));
    // The bridge alone, without a DLL beside it.
    const fs::path lonely = temp_.path() / "lonely";
    fs::create_directories(lonely);
    fs::copy_file(kWin64Dir + "/" + kBridgeName, lonely / kBridgeName);
    const std::string program = kWin64Dir + "/" + kBridgeName;

    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> arguments;
        std::uint32_t code;
        std::string failure;
        int exitCode;
    };
    std::vector<Case> cases = {
        {"no Read_Guest_Card",
         program,
         {"--dll", incomplete},
         127,
         "GetProcAddress Read_Guest_Card",
         3},
        {"no DLL beside the bridge",
         (lonely / kBridgeName).string(),
         {},
         126,
         "LoadLibrary " + Windows(lonely / kDllName),
         2},
        {"no DLL where --dll says",
         program,
         {"--dll", Windows(lonely / kDllName)},
         126,
         "LoadLibrary " + Windows(lonely / kDllName),
         2},
        {"--dll without a path",
         program,
         {"--dll"},
         87,
         "usage btlock73-bridge.exe [--dll PATH]",
         64},
    };
    // A 32-bit DLL is no library for the 64-bit bridge: Windows's own code
    // comes through.
    if (fs::exists(kWin32Dir + "/" + kDllName)) {
        const std::string dll32 = wine::WindowsPath(kWin32Dir + "/" + kDllName);
        cases.push_back(
            {"a 32-bit DLL", program, {"--dll", dll32}, 193, "LoadLibrary " + dll32, 2});
    }
    std::vector<std::unique_ptr<Bridge>> bridges;
    for (const Case& c : cases) {
        bridges.push_back(std::make_unique<Bridge>(c.program, c.arguments));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Bridge& b = *bridges[i];
        const bridge::Greeting greeting = ParsedFirstLine(b);
        EXPECT_FALSE(greeting.ready);
        EXPECT_EQ(greeting.code, cases[i].code);
        EXPECT_EQ(greeting.failure, cases[i].failure);
        EXPECT_EQ(b.End(), cases[i].exitCode) << b.Errors();
        EXPECT_EQ(b.Rest(), "");
    }
}

// ---- The Windows folders as they are shipped ----

// What a PE file (.exe or .dll) needs and offers: its machine, the DLLs it
// imports and the names it exports.
struct PeFile {
    std::uint16_t machine = 0;
    std::vector<std::string> imports;
    std::vector<std::string> exports;
};

std::optional<PeFile> ReadPe(const std::string& bytes) {
    const auto u16 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 2 > bytes.size()) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                          (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    const auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        const auto low = u16(at), high = u16(at + 2);
        if (!low || !high) {
            return std::nullopt;
        }
        return *low | (*high << 16);
    };
    if (bytes.compare(0, 2, "MZ") != 0 || !u32(0x3C)) {
        return std::nullopt;
    }
    const std::size_t pe = *u32(0x3C);
    if (bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
        return std::nullopt;
    }
    PeFile file;
    const auto machine = u16(pe + 4), sections = u16(pe + 6), optionalSize = u16(pe + 20);
    const std::size_t optional = pe + 24;
    const auto magic = u16(optional);
    if (!machine || !sections || !optionalSize || !magic) {
        return std::nullopt;
    }
    file.machine = static_cast<std::uint16_t>(*machine);
    const std::size_t directories = optional + (*magic == 0x20B ? 112 : 96);
    const std::size_t table = optional + *optionalSize;
    // A relative virtual address as an offset in the file.
    const auto offset = [&](std::uint32_t rva) -> std::optional<std::size_t> {
        for (std::uint32_t i = 0; i < *sections; ++i) {
            const std::size_t s = table + 40 * i;
            const auto size = u32(s + 8), address = u32(s + 12), raw = u32(s + 20);
            if (size && address && raw && rva >= *address && rva < *address + *size) {
                return rva - *address + *raw;
            }
        }
        return std::nullopt;
    };
    const auto name = [&](std::uint32_t rva) -> std::string {
        const auto at = offset(rva);
        if (!at || *at >= bytes.size()) {
            return {};
        }
        return std::string(bytes.c_str() + *at, strnlen(bytes.c_str() + *at, bytes.size() - *at));
    };
    if (const auto exportRva = u32(directories); exportRva && *exportRva != 0) {
        const auto at = offset(*exportRva);
        const auto count = at ? u32(*at + 24) : std::nullopt;
        const auto names = at ? u32(*at + 32) : std::nullopt;
        const auto namesAt = names ? offset(*names) : std::nullopt;
        for (std::uint32_t i = 0; count && namesAt && i < *count; ++i) {
            if (const auto rva = u32(*namesAt + 4 * i)) {
                file.exports.push_back(name(*rva));
            }
        }
    }
    if (const auto importRva = u32(directories + 8); importRva && *importRva != 0) {
        const auto at = offset(*importRva);
        for (std::size_t d = at.value_or(bytes.size());; d += 20) {
            const auto dllName = u32(d + 12);
            if (!dllName || *dllName == 0) {
                break;
            }
            file.imports.push_back(name(*dllName));
        }
    }
    return file;
}

std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Each Windows folder works on a Windows or wine system as it is: the bridge
// and the simulator DLL import nothing but Windows's own DLLs (no mingw
// runtime DLL left behind), are built for the folder's machine, and the DLL
// exports each function under a name the bridge looks for. The 32-bit pair
// cannot run here; this is what can be checked of it.
TEST(BridgeFolderTest, WindowsFoldersNeedOnlyWindowsAndFitTogether) {
    const struct {
        std::string dir;
        std::uint16_t machine;
    } folders[] = {{kWin32Dir, 0x14C}, {kWin64Dir, 0x8664}};
    const std::vector<std::string> system = {"kernel32.dll", "msvcrt.dll",   "shell32.dll",
                                             "user32.dll",   "advapi32.dll", "ntdll.dll"};
    int checked = 0;
    for (const auto& folder : folders) {
        if (!fs::exists(folder.dir + "/" + kBridgeName)) {
            continue;
        }
        ++checked;
        for (const std::string& file : {kBridgeName, kDllName}) {
            SCOPED_TRACE(folder.dir + "/" + file);
            const auto pe = ReadPe(ReadFileBytes(folder.dir + "/" + file));
            ASSERT_TRUE(pe.has_value());
            EXPECT_EQ(pe->machine, folder.machine);
            EXPECT_FALSE(pe->imports.empty());
            for (const std::string& dll : pe->imports) {
                const std::string lower = Lower(dll);
                EXPECT_TRUE(std::find(system.begin(), system.end(), lower) != system.end() ||
                            lower.rfind("api-ms-win-", 0) == 0)
                    << "imports " << dll;
            }
            if (file == kDllName) {
                for (const auto& [function, bytesOfArguments] :
                     {std::pair{"Write_Guest_Card", 52}, std::pair{"Read_Guest_Card", 52},
                      std::pair{"Reader_Alarm", 12}, std::pair{"SerialNo_FromNow", 0}}) {
                    const std::string plain = function;
                    const std::string suffix = "@" + std::to_string(bytesOfArguments);
                    const auto& e = pe->exports;
                    EXPECT_TRUE(std::find(e.begin(), e.end(), plain) != e.end() ||
                                std::find(e.begin(), e.end(), "_" + plain + suffix) != e.end() ||
                                std::find(e.begin(), e.end(), plain + suffix) != e.end())
                        << "exports no " << plain;
                }
            }
        }
    }
    if (checked == 0) {
#ifdef DOORLOCK_WINDOWS_BUILDS
        FAIL() << "the build makes the Windows programs, but neither " << kWin32Dir << " nor "
               << kWin64Dir << " holds " << kBridgeName;
#endif
        GTEST_SKIP() << "no Windows programs built (the build makes them with the Debian "
                        "packages g++-mingw-w64-i686 and g++-mingw-w64-x86-64)";
    }
}

} // namespace
