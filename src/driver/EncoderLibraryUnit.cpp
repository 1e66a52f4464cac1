#include "driver/EncoderLibraryUnit.h"

#include "driver/Btlock73Bridge.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <dlfcn.h>

namespace {

const TEncoderFunctions kLinkedLibrary = {&::Write_Guest_Card, &::Read_Guest_Card, &::Reader_Alarm,
                                          &::SerialNo_FromNow};

// Where no library can serve: every card operation fails, nothing is written.
int32_t BTLOCK73L_CALL NoWrite(int32_t, int32_t, uint32_t, const char*, uint32_t, int32_t, uint32_t,
                               int32_t, const char*, const char*, const char*, const char*,
                               const char*) {
    return BTLOCK73_BRIDGE_NOT_STARTED;
}
int16_t BTLOCK73L_CALL NoRead(int32_t, int32_t, uint32_t, const char*, uint32_t, int32_t*,
                              uint32_t*, int32_t*, char*, char*, char*, char*, char*) {
    return BTLOCK73_BRIDGE_NOT_STARTED;
}
int32_t BTLOCK73L_CALL NoAlarm(int32_t, int32_t, int32_t) {
    return BTLOCK73_BRIDGE_NOT_STARTED;
}
int32_t BTLOCK73L_CALL NoSerialNo(void) {
    return 0;
}
const TEncoderFunctions kNoLibrary = {&NoWrite, &NoRead, &NoAlarm, &NoSerialNo};

const TEncoderFunctions* inUse = &kLinkedLibrary;
TEncoderFunctions bridgeFunctions{};
void (*stopBridge)() = nullptr;
bool started = false;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

std::string InFolder(const std::string& dir, const std::string& path) {
    return !path.empty() && path.front() == '/' ? path : dir + path;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The bridge library's messages (UTF-8) go to the log and, headless, to
// standard error.
void ReportBridge(const char* message) {
    WriteErrorLog(Utf8ToGbk(message));
}

template <typename T> bool Find(void* handle, const char* name, T& function) {
    function = reinterpret_cast<T>(dlsym(handle, name));
    return function != nullptr;
}

} // namespace

void TEncoderOption::Load(const std::string& dir) {
    Load(dir, dir);
}

void TEncoderOption::Load(const std::string& dataDir, const std::string& dir) {
    const profile::Profile file = profile::Profile::Read(dataDir + "Option.ini");
    Library = file.String("Encoder", "Library", "simulator");
    Bridge = InFolder(dir, file.String("Encoder", "Bridge", "win32/btlock73-bridge.exe"));
    const std::string dll = file.String("Encoder", "Dll", "");
    Dll = dll.empty() ? FolderOf(Bridge) + "btlock73L.dll" : InFolder(dir, dll);
    Wine = file.String("Encoder", "Wine", "wine");
    if (Wine.empty()) {
        Wine = "wine";
    }
    CallTimeout = std::clamp(file.Integer("Encoder", "CallTimeout", 20), 1, 600);
}

bool TEncoderOption::UsesBridge() const {
    return Lower(Library) == "bridge";
}

bool TEncoderOption::KnownLibrary() const {
    return UsesBridge() || Lower(Library) == "simulator";
}

const TEncoderFunctions& EncoderFunctions() {
    return *inUse;
}

std::vector<std::string> StartEncoderLibrary(const std::string& dir) {
    return StartEncoderLibrary(dir, dir);
}

bool EncoderLibraryStarted() {
    return started;
}

std::vector<std::string> StartEncoderLibrary(const std::string& dataDir, const std::string& dir) {
    TEncoderOption option;
    option.Load(dataDir, dir);
    started = false;
    if (!option.KnownLibrary()) {
        inUse = &kNoLibrary;
        const std::string line = "[Encoder] Library=" + option.Library +
                                 GBK(" 既不是 simulator 也不是 bridge：不能写任何卡");
        WriteLog(line);
        return {GBK("编码器库: 无"), line};
    }
    if (!option.UsesBridge()) {
        inUse = &kLinkedLibrary;
        started = true;
        return {GBK("编码器库: 模拟器 ") + dir + "libbtlock73L.so"};
    }

    std::vector<std::string> lines = {GBK("编码器库: 桥接 ") + dir + "libbtlock73L-bridge.so" +
                                      GBK("，厂商的库 ") + option.Dll + GBK("，桥接程序 ") +
                                      option.Bridge + GBK("，wine 命令 ") + option.Wine};
    const std::string library = dir + "libbtlock73L-bridge.so";
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    decltype(&::Btlock73Bridge_Start) start = nullptr;
    if (handle == nullptr || !Find(handle, "Write_Guest_Card", bridgeFunctions.Write_Guest_Card) ||
        !Find(handle, "Read_Guest_Card", bridgeFunctions.Read_Guest_Card) ||
        !Find(handle, "Reader_Alarm", bridgeFunctions.Reader_Alarm) ||
        !Find(handle, "SerialNo_FromNow", bridgeFunctions.SerialNo_FromNow) ||
        !Find(handle, "Btlock73Bridge_Start", start) ||
        !Find(handle, "Btlock73Bridge_Stop", stopBridge)) {
        const char* why = dlerror();
        inUse = &kNoLibrary;
        stopBridge = nullptr;
        const std::string line = GBK("不能载入桥接库 ") + library + ": " +
                                 (why != nullptr ? why : "") + GBK("；不能写任何卡");
        WriteLog(line);
        lines.push_back(line);
        return lines;
    }
    inUse = &bridgeFunctions;

    Btlock73BridgeSettings settings{};
    settings.wine = option.Wine.c_str();
    settings.bridge = option.Bridge.c_str();
    settings.dll = option.Dll.c_str();
    settings.callTimeoutMs = option.CallTimeout * 1000;
    settings.report = &ReportBridge;
    char message[2048] = {};
    if (start(&settings, message, sizeof message) == 0) {
        started = true;
        lines.push_back(Utf8ToGbk(message));
    } else {
        const std::string line = GBK("编码器桥接程序不能启动：") + Utf8ToGbk(message) +
                                 GBK("；卡操作失败（错误码 9001），每次调用时再试");
        WriteLog(line);
        lines.push_back(line);
    }
    return lines;
}

void StopEncoderLibrary() {
    if (stopBridge != nullptr) {
        stopBridge();
    }
}
