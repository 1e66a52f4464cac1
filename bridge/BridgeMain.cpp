// btlock73-bridge.exe: the Windows side of the encoder bridge. It loads the
// vendor's btlock73L.dll and serves its four functions to the Linux library
// over standard input and output, as BridgeProtocol.h describes.
//
//   btlock73-bridge.exe [--dll PATH]
//
// Without --dll it loads btlock73L.dll from its own folder. It writes the
// first line, then answers one request frame at a time until its standard
// input ends. The protocol has standard output to itself: before the DLL is
// loaded, the process's standard output (the Windows handle and the C
// runtime's descriptor 1) is pointed at standard error, so anything the DLL
// prints goes there.
//
// Exit codes:
//    0  standard input ended between frames
//    2  the DLL could not be loaded
//    3  one of the four functions is missing from the DLL
//   64  wrong arguments
//   65  a frame head announced 0 or more than kMaxFrame bytes, or standard
//       input ended inside a frame: the stream is out of step
//   70  an unexpected failure inside the bridge
//   74  standard input or output failed

#include "BridgeProtocol.h"
#include "driver/Btlock73L.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <io.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace {

// The functions' types, taken from the header so that the 32-bit build calls
// them as stdcall.
using WriteFn = decltype(&::Write_Guest_Card);
using ReadFn = decltype(&::Read_Guest_Card);
using AlarmFn = decltype(&::Reader_Alarm);
using SerialFn = decltype(&::SerialNo_FromNow);

enum ExitCode : int {
    kExitInputEnded = 0,
    kExitNoDll = 2,
    kExitNoFunction = 3,
    kExitUsage = 64,
    kExitOutOfStep = 65,
    kExitFailure = 70,
    kExitIo = 74,
};

constexpr std::string_view kUsage = "btlock73-bridge.exe [--dll PATH]";

// A name for the first line: one line (a control character becomes '?'),
// short enough that the line stays within kMaxGreeting bytes; a cut falls
// between two UTF-8 characters.
std::string LineName(std::string name) {
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    constexpr std::size_t kRoom = bridge::kMaxGreeting - 64;
    if (name.size() > kRoom) {
        std::size_t cut = kRoom;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0u) == 0x80u) {
            --cut;
        }
        name.resize(cut);
    }
    return name;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// The program's own path.
std::wstring ModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring FullPath(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return path;
    }
    std::wstring full(n, L'\0');
    const DWORD m = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (m == 0 || m >= n) {
        return path;
    }
    full.resize(m);
    return full;
}

// The DLL to load, or nothing for wrong arguments.
std::optional<std::wstring> DllPathFromArguments() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        return std::nullopt;
    }
    std::vector<std::wstring> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    LocalFree(argv);

    if (args.empty()) {
        std::wstring self = ModulePath();
        const std::size_t slash = self.find_last_of(L"\\/");
        self.resize(slash == std::wstring::npos ? 0 : slash + 1);
        return self + L"btlock73L.dll";
    }
    if (args.size() == 2 && args[0] == L"--dll" && !args[1].empty()) {
        return FullPath(args[1]);
    }
    return std::nullopt;
}

// Standard output belongs to the protocol alone: the protocol keeps its own
// handle, and the process's standard output becomes standard error for
// everyone else (the DLL included).
HANDLE TakeProtocolOutput() {
    const HANDLE process = GetCurrentProcess();
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(process, GetStdHandle(STD_OUTPUT_HANDLE), process, &out, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return GetStdHandle(STD_OUTPUT_HANDLE);
    }
    std::fflush(stdout);
    if (_dup2(_fileno(stderr), _fileno(stdout)) == 0) {
        SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    }
    return out;
}

bool WriteAll(HANDLE out, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk =
            bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(out, bytes.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

enum class ReadOutcome { kFull, kEnded, kPartial, kFailed };

// Reads exactly `size` bytes. kEnded: the input ended before the first byte.
ReadOutcome ReadAll(HANDLE in, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        DWORD n = 0;
        if (!ReadFile(in, data + got, static_cast<DWORD>(size - got), &n, nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) {
                return ReadOutcome::kFailed;
            }
            n = 0;
        }
        if (n == 0) {
            return got == 0 ? ReadOutcome::kEnded : ReadOutcome::kPartial;
        }
        got += n;
    }
    return ReadOutcome::kFull;
}

struct Library {
    WriteFn write = nullptr;
    ReadFn read = nullptr;
    AlarmFn alarm = nullptr;
    SerialFn serial = nullptr;
};

// A function by its plain name, or by the names a stdcall export takes
// (`_Name@N`, `Name@N`, N the bytes of its arguments).
FARPROC FindFunction(HMODULE dll, const char* name, unsigned argumentBytes) {
    const std::string suffix = "@" + std::to_string(argumentBytes);
    const std::string names[] = {name, "_" + std::string(name) + suffix, name + suffix};
    for (const std::string& candidate : names) {
        if (const FARPROC f = GetProcAddress(dll, candidate.c_str())) {
            return f;
        }
    }
    return nullptr;
}

template <typename Fn> Fn As(FARPROC f) {
    // FARPROC is a pointer to a function of another type; the real type is
    // the one the header declares.
    Fn typed = nullptr;
    static_assert(sizeof(typed) == sizeof(f));
    std::memcpy(&typed, &f, sizeof(typed));
    return typed;
}

std::string TextOf(const char* buffer, std::size_t size) {
    return std::string(buffer, strnlen(buffer, size));
}

bridge::Answer Call(const Library& lib, const bridge::Request& request) {
    bridge::Answer answer;
    answer.op = bridge::OperationOf(request);
    if (const auto* w = std::get_if<bridge::WriteRequest>(&request)) {
        const bridge::CardBlock& b = w->block;
        answer.result = lib.write(b.port, b.locktype, b.sector, b.password.c_str(), b.clientid,
                                  w->cardno, w->arg7, w->arg8, w->room.c_str(), w->arg10.c_str(),
                                  w->pubdoor.c_str(), w->start.c_str(), w->end.c_str());
    } else if (const auto* r = std::get_if<bridge::ReadRequest>(&request)) {
        const bridge::CardBlock& b = r->block;
        std::int32_t cardno = 0;
        std::uint32_t arg7 = 0;
        std::int32_t arg8 = 0;
        std::array<char, bridge::kRoomChars + 1> room{};
        std::array<char, bridge::kArg10Chars + 1> arg10{};
        std::array<char, bridge::kPubDoorChars + 1> pubdoor{};
        std::array<char, bridge::kValidityChars + 1> start{};
        std::array<char, bridge::kValidityChars + 1> end{};
        const std::int16_t result =
            lib.read(b.port, b.locktype, b.sector, b.password.c_str(), b.clientid, &cardno, &arg7,
                     &arg8, room.data(), arg10.data(), pubdoor.data(), start.data(), end.data());
        answer.result = result;
        if (result == 0) {
            // A library that fills a buffer to its end leaves no NUL of its own.
            room.back() = arg10.back() = pubdoor.back() = start.back() = end.back() = '\0';
            bridge::ReadCardData card;
            card.cardno = cardno;
            card.arg7 = arg7;
            card.arg8 = arg8;
            card.room = TextOf(room.data(), room.size());
            card.arg10 = TextOf(arg10.data(), arg10.size());
            card.pubdoor = TextOf(pubdoor.data(), pubdoor.size());
            card.start = TextOf(start.data(), start.size());
            card.end = TextOf(end.data(), end.size());
            answer.card = std::move(card);
        }
    } else if (const auto* a = std::get_if<bridge::AlarmRequest>(&request)) {
        answer.result = lib.alarm(a->port, a->locktype, a->mode);
    } else {
        answer.result = lib.serial();
    }
    return answer;
}

bridge::Answer Refusal(std::string_view body) {
    bridge::Answer answer;
    answer.op = 'E';
    answer.result = 1;
    const char op = body.empty() ? '\0' : body.front();
    answer.error = op == 'W' || op == 'R' || op == 'A' || op == 'S' ? "malformed request"
                                                                    : "unknown operation";
    return answer;
}

int Serve(HANDLE in, HANDLE out, const Library& lib) {
    std::string body;
    for (;;) {
        unsigned char head[4];
        switch (ReadAll(in, reinterpret_cast<char*>(head), sizeof head)) {
        case ReadOutcome::kFull:
            break;
        case ReadOutcome::kEnded:
            return kExitInputEnded;
        case ReadOutcome::kPartial:
            return kExitOutOfStep;
        case ReadOutcome::kFailed:
            return kExitIo;
        }
        const std::optional<std::size_t> length = bridge::FrameLength(head);
        if (!length) {
            std::fputs("btlock73-bridge: bad frame length, stopping\n", stderr);
            return kExitOutOfStep;
        }
        body.assign(*length, '\0');
        switch (ReadAll(in, body.data(), body.size())) {
        case ReadOutcome::kFull:
            break;
        case ReadOutcome::kEnded:
        case ReadOutcome::kPartial:
            return kExitOutOfStep;
        case ReadOutcome::kFailed:
            return kExitIo;
        }
        const std::optional<bridge::Request> request = bridge::DecodeRequest(body);
        const bridge::Answer answer = request ? Call(lib, *request) : Refusal(body);
        if (!WriteAll(out, bridge::EncodeFrame(bridge::EncodeAnswer(answer)))) {
            return kExitIo;
        }
    }
}

int Run() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = TakeProtocolOutput();

    const std::optional<std::wstring> dllPath = DllPathFromArguments();
    if (!dllPath) {
        WriteAll(out, bridge::ErrorLine(ERROR_INVALID_PARAMETER, "usage", kUsage));
        return kExitUsage;
    }
    const std::string dllName = LineName(Utf8(*dllPath));
    const HMODULE dll = LoadLibraryExW(dllPath->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == nullptr) {
        const DWORD error = GetLastError();
        WriteAll(out, bridge::ErrorLine(error, "LoadLibrary", dllName));
        return kExitNoDll;
    }

    struct Wanted {
        const char* name;
        unsigned argumentBytes;
        FARPROC found;
    };
    Wanted wanted[] = {{"Write_Guest_Card", 52, nullptr},
                       {"Read_Guest_Card", 52, nullptr},
                       {"Reader_Alarm", 12, nullptr},
                       {"SerialNo_FromNow", 0, nullptr}};
    for (Wanted& w : wanted) {
        w.found = FindFunction(dll, w.name, w.argumentBytes);
        if (w.found == nullptr) {
            const DWORD error = GetLastError();
            WriteAll(out, bridge::ErrorLine(error != 0 ? error : ERROR_PROC_NOT_FOUND,
                                            "GetProcAddress", w.name));
            return kExitNoFunction;
        }
    }
    Library lib;
    lib.write = As<WriteFn>(wanted[0].found);
    lib.read = As<ReadFn>(wanted[1].found);
    lib.alarm = As<AlarmFn>(wanted[2].found);
    lib.serial = As<SerialFn>(wanted[3].found);

    if (!WriteAll(out, bridge::ReadyLine(dllName))) {
        return kExitIo;
    }
    return Serve(in, out, lib);
}

} // namespace

int main() {
    try {
        return Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "btlock73-bridge: %s\n", e.what());
    } catch (...) {
        std::fputs("btlock73-bridge: unexpected failure\n", stderr);
    }
    return kExitFailure;
}
