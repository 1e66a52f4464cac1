// libbtlock73L-bridge.so: the encoder library's four functions, each carried
// to the bridge program btlock73-bridge.exe, which runs under wine and calls
// the vendor's Windows DLL. The bridge is one child process, kept running
// between calls; its standard input and output carry the frames of
// BridgeProtocol.h, its standard error is the program's.

#define BTLOCK73L_BUILDING
#include "BridgeProtocol.h"
#include "driver/Btlock73Bridge.h"
#include "driver/Btlock73L.h"
#include "platform/ChildSpawn.h"
#include "platform/Machine32Bit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutMs = 20000;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// A note after a message, when there is one.
std::string Note(const std::string& note) {
    return note.empty() ? note : "：" + note;
}

// What a wait for a child's end says of it.
std::string ExitText(int status) {
    if (WIFEXITED(status)) {
        return "退出码 " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "被信号 " + std::to_string(WTERMSIG(status)) + " 结束";
    }
    return "状态 " + std::to_string(status);
}

// A Linux path as the bridge, a Windows program, names it: wine's drive Z:
// is the root of the Linux file system.
std::string WindowsPath(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return path;
    }
    std::string windows = "Z:";
    for (const char c : path) {
        windows += c == '/' ? '\\' : c;
    }
    return windows;
}

// Writes all bytes, without a SIGPIPE for a reader that has gone: the error
// comes back as EPIPE instead. false with errno set when it fails.
bool WriteAll(int fd, const std::string& bytes) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == EPIPE && !wasPending) {
        // Takes the SIGPIPE this write raised before the mask comes off.
        const timespec none{};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return error == 0;
}

enum class ReadResult { kDone, kEnd, kTimeout, kError };

class Bridge {
public:
    ~Bridge() { End(); }

    int32_t Start(const Btlock73BridgeSettings& settings, std::string& message) {
        const std::lock_guard guard(mutex_);
        wine_ = settings.wine != nullptr && *settings.wine != '\0' ? settings.wine : "wine";
        program_ = settings.bridge != nullptr ? settings.bridge : "";
        dll_ = settings.dll != nullptr ? settings.dll : "";
        prefix_ = settings.winePrefix != nullptr ? settings.winePrefix : "";
        timeoutMs_ = settings.callTimeoutMs > 0 ? settings.callTimeoutMs : kDefaultTimeoutMs;
        report_ = settings.report;
        configured_ = true;
        End();
        if (!Launch(message, Clock::now() + std::chrono::milliseconds(timeoutMs_))) {
            return BTLOCK73_BRIDGE_NOT_STARTED;
        }
        message = "编码器桥接程序已就绪，厂商的库：" + readyDll_;
        return 0;
    }

    void Stop() {
        const std::lock_guard guard(mutex_);
        End();
    }

    // Carries one request; the answer, or none with `failure` set to the
    // library's error code. One time limit holds for the whole call: a start
    // of the bridge, the request and its answer, and a second start after a
    // bridge that would not take the request.
    std::optional<bridge::Answer> Call(const bridge::Request& request, int32_t& failure) {
        const std::lock_guard guard(mutex_);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        const std::string frame = bridge::EncodeFrame(bridge::EncodeRequest(request));
        // A bridge that has gone since the last call is started again; so is
        // one whose request never reached it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!Alive()) {
                End();
                std::string why;
                if (!Launch(why, deadline)) {
                    Report("编码器桥接程序不能启动：" + why);
                    failure = BTLOCK73_BRIDGE_NOT_STARTED;
                    return std::nullopt;
                }
                Report("编码器桥接程序已重新启动");
            }
            if (WriteAll(toBridge_, frame)) {
                return TakeAnswer(bridge::OperationOf(request), deadline, failure);
            }
            // EPIPE: the bridge ended before it read the request.
            End();
        }
        Report("编码器桥接程序不接收请求");
        failure = BTLOCK73_BRIDGE_BROKEN;
        return std::nullopt;
    }

private:
    std::optional<bridge::Answer> TakeAnswer(char op, Clock::time_point deadline,
                                             int32_t& failure) {
        std::string head, body;
        ReadResult result = Read(head, 4, deadline);
        std::optional<std::size_t> length;
        if (result == ReadResult::kDone) {
            length = bridge::FrameLength(reinterpret_cast<const unsigned char*>(head.data()));
            if (length) {
                result = Read(body, *length, deadline);
            }
        }
        if (result == ReadResult::kTimeout) {
            End();
            Report("编码器桥接程序在 " + std::to_string(timeoutMs_ / 1000) +
                   " 秒内没有应答，已结束，下次调用时重新启动");
            failure = BTLOCK73_BRIDGE_TIMEOUT;
            return std::nullopt;
        }
        if (result != ReadResult::kDone) {
            const std::string how = EndAndTell();
            Report("编码器桥接程序在调用中结束（" + how + "），下次调用时重新启动");
            failure = BTLOCK73_BRIDGE_BROKEN;
            return std::nullopt;
        }
        std::optional<bridge::Answer> answer;
        if (length) {
            answer = bridge::DecodeAnswer(body);
        }
        // Read_Guest_Card's result is 16 bits wide: a wider one belongs to
        // no read, and cut to 16 bits it could read as a success (65536 as 0).
        const bool outOfRange = answer && answer->op == 'R' &&
                                (answer->result < INT16_MIN || answer->result > INT16_MAX);
        if (!answer || answer->op != op || outOfRange) {
            const std::string what = answer && answer->op == 'E' ? "拒绝了请求：" + answer->error
                                     : outOfRange ? "的读卡结果 " + std::to_string(answer->result) +
                                                        " 超出 16 位，与请求不合"
                                                  : std::string("的应答无法读取");
            End();
            Report("编码器桥接程序" + what + "；已结束，下次调用时重新启动");
            failure = BTLOCK73_BRIDGE_BROKEN;
            return std::nullopt;
        }
        return answer;
    }

    // Starts the bridge and waits for its first line until the deadline.
    // Holds mutex_.
    bool Launch(std::string& why, Clock::time_point deadline) {
        if (!configured_) {
            why = "未配置";
            return false;
        }
        struct stat st {};
        if (stat(program_.c_str(), &st) != 0) {
            why = "找不到桥接程序 " + program_ + "：" + ErrnoText(errno);
            return false;
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            why = "pipe: " + ErrnoText(errno);
            return false;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            why = "pipe: " + ErrnoText(errno);
            close(in[0]);
            close(in[1]);
            return false;
        }
        TChildFileActions actions;
        posix_spawn_file_actions_adddup2(actions.get(), in[0], 0);
        posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
        // Nothing else of the program (its listening socket, its clients,
        // its files) goes to wine.
        posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
        const TChildAttributes attributes;

        const std::string dllArgument = WindowsPath(dll_);
        std::vector<std::string> args = {wine_, program_};
        if (!dll_.empty()) {
            args.push_back("--dll");
            args.push_back(dllArgument);
        }
        const std::vector<char*> argv = NullTerminated(args);
        // Wine's own messages stay off the program's standard error unless
        // the administrator asks for them.
        std::vector<std::string> environment;
        bool debugSet = false;
        bool overridesSet = false;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!prefix_.empty() && entry.rfind("WINEPREFIX=", 0) == 0) {
                continue;
            }
            environment.push_back(entry);
            debugSet = debugSet || entry.rfind("WINEDEBUG=", 0) == 0;
            overridesSet = overridesSet || entry.rfind("WINEDLLOVERRIDES=", 0) == 0;
        }
        // Wine writes no menu entries into anybody's home folder when it
        // brings a prefix up to date.
        if (!overridesSet) {
            environment.emplace_back("WINEDLLOVERRIDES=winemenubuilder.exe=d");
        }
        // The prefix of the program's settings, never the caller's.
        if (!prefix_.empty()) {
            environment.push_back("WINEPREFIX=" + prefix_);
        }
        if (!debugSet) {
            environment.emplace_back("WINEDEBUG=-all");
        }
        const std::vector<char*> envp = NullTerminated(environment);

        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, wine_.c_str(), actions.get(), attributes.get(),
                                         argv.data(), envp.data());
        close(in[0]);
        close(out[1]);
        if (spawned != 0) {
            close(in[1]);
            close(out[0]);
            why = "不能运行 wine 命令“" + wine_ + "”：" + ErrnoText(spawned) +
                  Note(No32BitProgramsNote(WineNotExecutable(spawned, 0)));
            return false;
        }
        pid_ = pid;
        toBridge_ = in[1];
        fromBridge_ = out[0];

        // The first line: ready, or why not.
        std::string line;
        ReadResult result = ReadResult::kDone;
        while (line.empty() || line.back() != '\n') {
            if (line.size() >= bridge::kMaxGreeting) {
                result = ReadResult::kError;
                break;
            }
            std::string c;
            result = Read(c, 1, deadline);
            if (result != ReadResult::kDone) {
                break;
            }
            line += c;
        }
        if (result == ReadResult::kTimeout) {
            End();
            why = "桥接程序 " + program_ + " 在 " + std::to_string(timeoutMs_ / 1000) +
                  " 秒内没有应答";
            return false;
        }
        if (result != ReadResult::kDone) {
            std::optional<int> status;
            const std::string how = EndAndTell(&status);
            // wine itself could not run (a shell's exit code 126).
            why = "桥接程序 " + program_ + " 没有应答就结束了（" + how + "）" +
                  Note(No32BitProgramsNote(status && WineNotExecutable(0, *status)));
            return false;
        }
        const std::optional<bridge::Greeting> greeting = bridge::ParseGreeting(line);
        if (!greeting) {
            End();
            why = "桥接程序 " + program_ + " 的第一行无法读取";
            return false;
        }
        if (!greeting->ready) {
            const std::string how = EndAndTell();
            why = "桥接程序不能使用厂商的库：" + greeting->failure + " 失败，Windows 错误码 " +
                  std::to_string(greeting->code) + "（" + how + "）";
            return false;
        }
        readyDll_ = greeting->dll;
        return true;
    }

    // Reads exactly n bytes before the deadline.
    ReadResult Read(std::string& into, std::size_t n, Clock::time_point deadline) {
        const std::size_t start = into.size();
        into.resize(start + n);
        std::size_t done = 0;
        while (done < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return ReadResult::kTimeout;
            }
            pollfd p{fromBridge_, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
            if (ready < 0 && errno != EINTR) {
                return ReadResult::kError;
            }
            if (ready <= 0) {
                // Wine's helper processes may hold the other end of the
                // pipe open: the bridge's end is seen by its exit too.
                if (Exited()) {
                    into.resize(start + done);
                    return ReadResult::kEnd;
                }
                continue;
            }
            const ssize_t got = read(fromBridge_, into.data() + start + done, n - done);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                into.resize(start + done);
                return got == 0 ? ReadResult::kEnd : ReadResult::kError;
            }
            done += static_cast<std::size_t>(got);
        }
        return ReadResult::kDone;
    }

    // Is the bridge there and quiet? Before a request nothing may be waiting
    // on its output: an end of it, or stray bytes, mean it has gone or is out
    // of step.
    bool Alive() {
        if (pid_ <= 0) {
            return false;
        }
        pollfd p{fromBridge_, POLLIN, 0};
        if (poll(&p, 1, 0) != 0) {
            return false;
        }
        return !Exited();
    }

    // Has the bridge exited? Its status is kept for EndAndTell.
    bool Exited() {
        if (exitStatus_) {
            return true;
        }
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitStatus_ = status;
        }
        return r != 0;
    }

    // Ends the bridge and says how it ended: on its own (its wait status in
    // `ended`, when asked for), or killed now.
    std::string EndAndTell(std::optional<int>* ended = nullptr) {
        if (pid_ <= 0) {
            return "未运行";
        }
        // It has closed its output; give it a moment to be gone.
        for (int i = 0; i < 50 && !Exited(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::optional<int> status = exitStatus_;
        if (ended != nullptr) {
            *ended = status;
        }
        End();
        return status ? ExitText(*status) : std::string("仍在运行，已结束");
    }

    // Ends the bridge: its input closes, it has a moment to go, then it is
    // killed; whatever wine started in its group goes with it.
    void End() {
        if (toBridge_ >= 0) {
            close(toBridge_);
            toBridge_ = -1;
        }
        if (pid_ > 0) {
            for (int i = 0; i < 20 && !Exited(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(-pid_, SIGKILL);
            if (!exitStatus_) {
                kill(pid_, SIGKILL);
                int status = 0;
                waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
        exitStatus_.reset();
        CloseStreams();
    }

    void CloseStreams() {
        if (toBridge_ >= 0) {
            close(toBridge_);
            toBridge_ = -1;
        }
        if (fromBridge_ >= 0) {
            close(fromBridge_);
            fromBridge_ = -1;
        }
    }

    void Report(const std::string& message) const {
        if (report_ != nullptr) {
            report_(message.c_str());
        }
    }

    std::mutex mutex_;
    bool configured_ = false;
    std::string wine_, program_, dll_, prefix_, readyDll_;
    int timeoutMs_ = kDefaultTimeoutMs;
    Btlock73BridgeReport report_ = nullptr;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    int toBridge_ = -1;
    int fromBridge_ = -1;
};

Bridge& TheBridge() {
    static Bridge bridge;
    return bridge;
}

// A failed SerialNo_FromNow leaves its code here for the Write_Guest_Card
// that follows it.
std::mutex serialMutex;
int32_t serialFailure = 0;

void SetSerialFailure(int32_t code) {
    const std::lock_guard guard(serialMutex);
    serialFailure = code;
}

int32_t TakeSerialFailure() {
    const std::lock_guard guard(serialMutex);
    const int32_t code = serialFailure;
    serialFailure = 0;
    return code;
}

bridge::CardBlock Block(int32_t port, int32_t locktype, uint32_t sector, const char* password,
                        uint32_t clientid) {
    bridge::CardBlock block;
    block.port = port;
    block.locktype = locktype;
    block.sector = sector;
    block.password = password != nullptr ? password : "";
    block.clientid = clientid;
    return block;
}

// Copies a text into a buffer of width + 1 bytes, cut to the width.
void CopyCut(char* buffer, const std::string& text, std::size_t width) {
    const std::size_t n = std::min(text.size(), width);
    text.copy(buffer, n);
    buffer[n] = '\0';
}

} // namespace

extern "C" {

int32_t Btlock73Bridge_Start(const Btlock73BridgeSettings* settings, char* message, size_t size) {
    std::string text;
    const int32_t result =
        settings != nullptr ? TheBridge().Start(*settings, text) : BTLOCK73_BRIDGE_NOT_STARTED;
    if (message != nullptr && size > 0) {
        CopyCut(message, text, size - 1);
    }
    return result;
}

void Btlock73Bridge_Stop(void) {
    TheBridge().Stop();
}

int32_t BTLOCK73L_CALL Write_Guest_Card(int32_t port, int32_t locktype, uint32_t sector,
                                        const char* password, uint32_t clientid, int32_t cardno,
                                        uint32_t arg7, int32_t arg8, const char* room,
                                        const char* arg10, const char* pubdoor, const char* start,
                                        const char* end) {
    if (const int32_t failed = TakeSerialFailure(); failed != 0) {
        return failed;
    }
    bridge::WriteRequest w;
    w.block = Block(port, locktype, sector, password, clientid);
    w.cardno = cardno;
    w.arg7 = arg7;
    w.arg8 = arg8;
    w.room = room != nullptr ? room : "";
    w.arg10 = arg10 != nullptr ? arg10 : "";
    w.pubdoor = pubdoor != nullptr ? pubdoor : "";
    w.start = start != nullptr ? start : "";
    w.end = end != nullptr ? end : "";
    int32_t failure = 0;
    const auto answer = TheBridge().Call(bridge::Request(std::move(w)), failure);
    return answer ? answer->result : failure;
}

int16_t BTLOCK73L_CALL Read_Guest_Card(int32_t port, int32_t locktype, uint32_t sector,
                                       const char* password, uint32_t clientid, int32_t* cardno,
                                       uint32_t* arg7, int32_t* arg8, char* room, char* arg10,
                                       char* pubdoor, char* start, char* end) {
    TakeSerialFailure();
    bridge::ReadRequest r;
    r.block = Block(port, locktype, sector, password, clientid);
    int32_t failure = 0;
    const auto answer = TheBridge().Call(bridge::Request(std::move(r)), failure);
    if (!answer) {
        return static_cast<int16_t>(failure);
    }
    if (answer->result == 0 && answer->card) {
        const bridge::ReadCardData& c = *answer->card;
        *cardno = c.cardno;
        *arg7 = c.arg7;
        *arg8 = c.arg8;
        CopyCut(room, c.room, bridge::kRoomChars);
        CopyCut(arg10, c.arg10, bridge::kArg10Chars);
        CopyCut(pubdoor, c.pubdoor, bridge::kPubDoorChars);
        CopyCut(start, c.start, bridge::kValidityChars);
        CopyCut(end, c.end, bridge::kValidityChars);
    }
    return static_cast<int16_t>(answer->result);
}

int32_t BTLOCK73L_CALL Reader_Alarm(int32_t port, int32_t locktype, int32_t mode) {
    bridge::AlarmRequest a;
    a.port = port;
    a.locktype = locktype;
    a.mode = mode;
    int32_t failure = 0;
    const auto answer = TheBridge().Call(bridge::Request(a), failure);
    return answer ? answer->result : failure;
}

int32_t BTLOCK73L_CALL SerialNo_FromNow(void) {
    TakeSerialFailure();
    int32_t failure = 0;
    const auto answer = TheBridge().Call(bridge::Request(bridge::SerialRequest{}), failure);
    if (!answer) {
        SetSerialFailure(failure);
        return 0;
    }
    return answer->result;
}

} // extern "C"
