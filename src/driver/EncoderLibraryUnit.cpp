/*
 * Decides at start-up which table of four encoder functions card operations call, and keeps that
 * choice in one pointer, inUse. StartEncoderLibrary reads Option.ini, then takes the encoder for
 * this process, or on a check looks who holds it, and only then lets the simulator or the bridge
 * be reached. Where that fails, inUse points at a table of stubs that return an error code, so
 * callers need no test of their own. For the bridge, the wine prefix must be ready before the COM
 * port is mapped in it, and both before the bridge starts. The outcome stays in file-level
 * variables that the query functions read; StopEncoderLibrary ends the bridge and then lets the
 * encoder go.
 */
#include "driver/EncoderLibraryUnit.h"

#include "driver/Btlock73Bridge.h"
#include "driver/EncoderLockUnit.h"
#include "driver/OptionUnit.h"
#include "driver/WinePrefixUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <dlfcn.h>
#include <optional>
#include <unistd.h>

namespace {

const TEncoderFunctions kLinkedLibrary = {&::Write_Guest_Card, &::Read_Guest_Card, &::Reader_Alarm,
                                          &::SerialNo_FromNow};

// Where no library can serve: every card operation fails, nothing is written.
int32_t BTLOCK73L_CALL NoWrite(int32_t, int32_t, uint32_t, const char*, uint32_t, int32_t, uint32_t,
                               int32_t, const char*, const char*, const char*, const char*,
                               const char*) {
    return BTLOCK73_BRIDGE_NOT_STARTED;
}
// The output parameters stay as the caller set them, so a caller must test the result before it
// uses a card number or a room from here.
int16_t BTLOCK73L_CALL NoRead(int32_t, int32_t, uint32_t, const char*, uint32_t, int32_t*,
                              uint32_t*, int32_t*, char*, char*, char*, char*, char*) {
    return BTLOCK73_BRIDGE_NOT_STARTED;
}
int32_t BTLOCK73L_CALL NoAlarm(int32_t, int32_t, int32_t) {
    return BTLOCK73_BRIDGE_NOT_STARTED;
}
// Serves both stub tables: this function returns a serial number and no error code, so 0 is all it
// can give.
int32_t BTLOCK73L_CALL NoSerialNo(void) {
    return 0;
}
const TEncoderFunctions kNoLibrary = {&NoWrite, &NoRead, &NoAlarm, &NoSerialNo};

// Where another process drives the encoder: the same, with a code of its own.
int32_t BTLOCK73L_CALL BusyWrite(int32_t, int32_t, uint32_t, const char*, uint32_t, int32_t,
                                 uint32_t, int32_t, const char*, const char*, const char*,
                                 const char*, const char*) {
    return kEncoderInUse;
}
int16_t BTLOCK73L_CALL BusyRead(int32_t, int32_t, uint32_t, const char*, uint32_t, int32_t*,
                                uint32_t*, int32_t*, char*, char*, char*, char*, char*) {
    // The read function returns 16 bits; 9004 is below 32767, so the cast keeps the value. A new
    // code above that limit would reach the caller changed.
    return static_cast<int16_t>(kEncoderInUse);
}
int32_t BTLOCK73L_CALL BusyAlarm(int32_t, int32_t, int32_t) {
    return kEncoderInUse;
}
const TEncoderFunctions kEncoderBusy = {&BusyWrite, &BusyRead, &BusyAlarm, &NoSerialNo};

// Never null: it starts at the linked library and is only ever pointed at one of the tables in
// this unit. It has no lock, so it must not change while card operations run.
const TEncoderFunctions* inUse = &kLinkedLibrary;
// Filled one symbol at a time, so it can be half filled when a symbol is missing. inUse is pointed
// here only after all the lookups, the prefix and the port have succeeded.
TEncoderFunctions bridgeFunctions{};
void (*stopBridge)() = nullptr;
bool started = false;
// A check's problems besides a library not started; a library not started
// for a reason that is no problem (held elsewhere, another account's prefix).
int checkProblems = 0;
bool notStartedExcused = false;
bool inUseElsewhere = false;
std::string inUseLine;
// The encoder this process holds.
TEncoderLock encoderLock;

// A bridge start's time limit for wine's own commands (a new prefix takes
// 15 to 60 seconds).
constexpr int kWineCommandSeconds = 300;

// Changes the ASCII letters A to Z only, whatever the locale: 'B' is 66 and becomes 98, 'b'.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

// Joins without adding a separator, so dir must end in "/". An absolute path comes back unchanged,
// and an empty one gives dir itself.
std::string InFolder(const std::string& dir, const std::string& path) {
    return !path.empty() && path.front() == '/' ? path : dir + path;
}

// Keeps the final slash so that a file name can be appended directly: "/opt/desk/win32/x.exe"
// gives "/opt/desk/win32/". A path without a slash gives an empty string.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The bridge library's messages (UTF-8) go to the log and, headless, to
// standard error.
void ReportBridge(const char* message) {
    WriteErrorLog(Utf8ToGbk(message));
}

// T comes from the variable passed in, so the signature is the one the header declares; dlsym
// itself checks the name and not the type.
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
    // Needs Bridge to be set already, because the default lies beside it. With dir "/opt/desk/"
    // and neither entry given, Bridge is "/opt/desk/win32/btlock73-bridge.exe" and Dll is
    // "/opt/desk/win32/btlock73L.dll".
    Dll = dll.empty() ? FolderOf(Bridge) + "btlock73L.dll" : InFolder(dir, dll);
    Wine = file.String("Encoder", "Wine", "wine");
    if (Wine.empty()) {
        Wine = "wine";
    }
    // Out-of-range values are pulled to the nearest limit: 0 becomes 1 and 900 becomes 600. The
    // upper limit also keeps the later conversion to milliseconds, at most 600000, well inside 32
    // bits.
    CallTimeout = std::clamp(file.Integer("Encoder", "CallTimeout", 20), 1, 600);
    SerialDevice = file.String("Encoder", "SerialDevice", "");
    WinePrefix = file.String("Encoder", "WinePrefix", "");
    if (WinePrefix.empty()) {
        WinePrefix = DefaultWinePrefix();
    }
    WinePrefix = InFolder(dataDir, WinePrefix);
    // Paths below the prefix are built by appending "/dosdevices/...", so trailing slashes go:
    // "/srv/wine//" becomes "/srv/wine". The size test keeps a lone "/" from becoming empty.
    while (WinePrefix.size() > 1 && WinePrefix.back() == '/') {
        WinePrefix.pop_back();
    }
    // A temporary TOptionValues is used just for its GetPortNo, so the rule that turns a port name
    // into a number is not repeated here.
    TOptionValues lockOptions;
    lockOptions.PortName = file.String("DoorlockOption", "PortName", "COM1");
    Port = lockOptions.GetPortNo();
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

// Tells the outcome of the start itself. A bridge that failed then and answers at a later call
// does not change it.
bool EncoderLibraryStarted() {
    return started;
}

int EncoderCheckProblems() {
    // A library that did not start adds one unless it is excused. A wrong mapping plus a bridge
    // that does not answer gives 1 + 1 = 2; a wrong mapping while another process holds the port
    // gives 1.
    return checkProblems + (started || notStartedExcused ? 0 : 1);
}

bool EncoderInUseElsewhere() {
    return inUseElsewhere;
}

std::string EncoderInUseLine() {
    return inUseLine;
}

namespace {

std::string HolderText(std::optional<pid_t> holder) {
    // The lock unit reports 0 when the encoder is held but no process id could be read, so 0 and
    // no value both read as "another process".
    return holder && *holder > 0 ? GBK("进程 ") + std::to_string(*holder) : GBK("另一个进程");
}

// Another process holds the encoder: nothing of this process reaches it.
std::string RefuseEncoder(const std::string& what, std::optional<pid_t> holder, TEncoderStart how) {
    // Done for a check as well, so even there no call through EncoderFunctions() can reach an
    // encoder that another process drives.
    inUse = &kEncoderBusy;
    inUseElsewhere = true;
    notStartedExcused = true;
    std::string line = GBK("编码器 ") + what + GBK(" 正由") + HolderText(holder) +
                       GBK("使用：一个编码器只由一个进程驱动");
    if (how == TEncoderStart::kRun) {
        line += GBK("，本进程不驱动它，卡操作失败（错误码 ") + std::to_string(kEncoderInUse) +
                GBK("）");
        WriteLog(line);
    } else {
        line += GBK("，检查不启动它的库");
    }
    inUseLine = line;
    return line;
}

// Takes (kRun) or looks at (kCheck) the simulator's folder; false when
// another process holds it.
bool TakeSimulatorFolder(const std::string& dataDir, TEncoderStart how,
                         std::vector<std::string>& lines) {
    const std::string what = GBK("模拟器文件夹 ") + dataDir;
    // FolderHolder creates no lock file and keeps no lock, so a check leaves the folder as it was.
    if (how == TEncoderStart::kCheck) {
        if (const std::optional<pid_t> holder = TEncoderLock::FolderHolder(dataDir)) {
            lines.push_back(RefuseEncoder(what, holder, how));
            return false;
        }
        return true;
    }
    encoderLock = TEncoderLock::TakeFolder(dataDir);
    if (!encoderLock.Held()) {
        lines.push_back(RefuseEncoder(what, encoderLock.Holder(), how));
        return false;
    }
    // TakeFolder reports Held() together with a failure text when it could not open a lock file.
    // Nothing is locked then, so the simulator still runs, but with a warning.
    if (!encoderLock.Failure().empty()) {
        lines.push_back("warning: " + encoderLock.Failure() +
                        GBK("：不能保证只有本进程驱动模拟器"));
    }
    return true;
}

// The bridge's wine prefix, made when missing; false when the bridge cannot
// run in it (the line says why).
bool PrepareWinePrefix(const TEncoderOption& option, TEncoderStart how,
                       const std::function<void(const std::string&)>& progress,
                       std::vector<std::string>& lines) {
    const TPrefixInfo prefix = LookAtPrefix(option.WinePrefix);
    switch (prefix.State) {
    case TPrefixState::kReady:
        return true;
    case TPrefixState::kOtherOwner: {
        std::string line = GBK("wine 前缀 ") + option.WinePrefix + GBK(" 属于账户 ") +
                           prefix.Owner + GBK("，wine 只使用本账户的前缀");
        if (how == TEncoderStart::kCheck) {
            // A check as root beside the service's prefix: the bridge is for
            // that account to try. As any other account it is a problem: the
            // library not started counts it.
            notStartedExcused = geteuid() == 0;
            lines.push_back(line + GBK("：检查不启动桥接程序（以 ") + prefix.Owner +
                            GBK(" 运行检查：runuser -u ") + prefix.Owner +
                            " -- doorlockd --check）");
        } else {
            line += GBK("：以该账户运行本程序；卡操作失败（错误码 9001）");
            WriteLog(line);
            lines.push_back(line);
        }
        // The caller has already set inUse to the table without a library, so returning false is
        // enough to make card operations fail.
        return false;
    }
    case TPrefixState::kNotFolder: {
        const std::string line =
            GBK("wine 前缀 ") + option.WinePrefix + GBK(" 不是文件夹；卡操作失败（错误码 9001）");
        WriteLog(line);
        lines.push_back(line);
        return false;
    }
    case TPrefixState::kMissing:
    case TPrefixState::kEmpty:
        break;
    }
    // Only root stops here. A check under any other account goes on and makes the prefix, which
    // will then belong to that account.
    if (how == TEncoderStart::kCheck && geteuid() == 0) {
        // Root's prefix would be of no use to the service account.
        notStartedExcused = true;
        lines.push_back(GBK("wine 前缀 ") + option.WinePrefix +
                        GBK(" 还没有建立：服务启动时建立；以 root 运行的检查不建立它，"
                            "也不启动桥接程序"));
        return false;
    }
    const std::string making =
        GBK("wine 前缀 ") + option.WinePrefix + GBK(" 还没有建立，现在建立（需要 15 到 60 秒）");
    // Making the prefix blocks for a long time, while the returned lines are shown only after the
    // start has ended; progress lets the user see the reason for the wait at once.
    if (progress) {
        progress(making);
    } else {
        lines.push_back(making);
    }
    WriteLog(making);
    std::string why;
    if (!MakeWinePrefix(option.Wine, option.WinePrefix, kWineCommandSeconds, why)) {
        const std::string line = GBK("不能建立 wine 前缀 ") + option.WinePrefix + ": " + why +
                                 GBK("；卡操作失败（错误码 9001）");
        WriteLog(line);
        lines.push_back(line);
        return false;
    }
    const std::string made = GBK("wine 前缀 ") + option.WinePrefix + GBK(" 已建立");
    WriteLog(made);
    lines.push_back(made);
    return true;
}

// The serial device of the bridge's COM port: mapped to SerialDevice (kRun)
// and taken for this process. False when another process holds it, or the
// mapping could not be made (the lines say which).
bool TakeSerialPort(const TEncoderOption& option, TEncoderStart how,
                    std::vector<std::string>& lines) {
    const std::string com = "COM" + std::to_string(option.Port);
    // Without a COM number there is nothing to map and no device to lock. The result is still
    // true, so the bridge starts without an encoder lock.
    if (option.Port == 0) {
        if (!option.SerialDevice.empty()) {
            const std::string line = "warning: [Encoder] SerialDevice=" + option.SerialDevice +
                                     GBK("，但 [DoorlockOption] PortName 不是 COM1-COM6：没有映射");
            lines.push_back(line);
            if (how == TEncoderStart::kCheck) {
                ++checkProblems;
            }
        }
        return true;
    }
    const std::string mapped = MappedDevice(option.WinePrefix, option.Port);
    const std::string link = option.WinePrefix + "/dosdevices/com" + std::to_string(option.Port);
    const std::string inForce =
        com + " -> " + (mapped.empty() ? GBK("（没有设备）") : mapped) + " (" + link + ")";
    if (how == TEncoderStart::kCheck) {
        lines.push_back(GBK("串口映射: ") + inForce);
        // The link is the mapping in force; the registry on disk may lag
        // behind a running wine server, and the server writes it at start.
        if (!option.SerialDevice.empty() && mapped != option.SerialDevice) {
            ++checkProblems;
            lines.push_back("warning: [Encoder] SerialDevice=" + option.SerialDevice +
                            GBK("，但 ") + com + GBK(" 映射到 ") +
                            (mapped.empty() ? GBK("（没有设备）") : mapped) +
                            GBK("：服务启动时把它映射到 SerialDevice"));
        }
        // Looks at the device that a real start would take: SerialDevice when it is set, otherwise
        // the one already mapped.
        const std::string device = option.SerialDevice.empty() ? mapped : option.SerialDevice;
        if (!device.empty()) {
            if (const std::optional<pid_t> holder = TEncoderLock::DeviceHolder(device)) {
                lines.push_back(RefuseEncoder(GBK("串口 ") + device, holder, how));
                return false;
            }
        }
        return true;
    }

    // The mapping is looked at and changed by one process at a time: two
    // desks started at once would otherwise both find COMn free and both
    // map it. The mapping as found under the lock is the one that counts.
    const TPrefixPortLock prefixLock(option.WinePrefix, kWineCommandSeconds);
    if (!prefixLock.Held()) {
        lines.push_back("warning: " + prefixLock.Failure() + GBK("：不能保证只有本进程映射 ") +
                        com);
    }
    const std::string mappedNow = MappedDevice(option.WinePrefix, option.Port);
    const std::string device = option.SerialDevice.empty() ? mappedNow : option.SerialDevice;
    // Neither the option nor the prefix names a device, so there is nothing to lock. The bridge is
    // still started, after the warning.
    if (device.empty()) {
        lines.push_back("warning: " + com + GBK(" 在 wine 前缀 ") + option.WinePrefix +
                        GBK(" 中没有映射到设备：用 [Encoder] SerialDevice 指定编码器的串口"));
        return true;
    }
    // Taken before the mapping is touched, so a device that another process drives is never mapped
    // into this prefix by this start.
    encoderLock = TEncoderLock::TakeDevice(device);
    if (!encoderLock.Held()) {
        lines.push_back(RefuseEncoder(GBK("串口 ") + device, encoderLock.Holder(), how));
        return false;
    }
    if (!encoderLock.Failure().empty()) {
        lines.push_back("warning: " + encoderLock.Failure());
    }
    // Example: COM1 leads to /dev/ttyUSB0, which process 4242 drives, and this desk wants
    // /dev/ttyUSB1; remapping COM1 would take the port from that desk, so this start is refused.
    // If both names lead to one device, the lock file found is this process's own, which
    // DeviceHolder does not count as held.
    if (!option.SerialDevice.empty() && mappedNow != option.SerialDevice && !mappedNow.empty()) {
        // COMn of this prefix may be another desk's port: it is not taken
        // from a process that drives its device.
        if (const std::optional<pid_t> holder = TEncoderLock::DeviceHolder(mappedNow)) {
            // This process will not use the device it has just taken, so it is freed for others
            // before the refusal is reported.
            encoderLock.Release();
            lines.push_back(RefuseEncoder(com + GBK("（wine 前缀 ") + option.WinePrefix +
                                              GBK(" 中映射到 ") + mappedNow +
                                              GBK("；给本台另一个 PortName）"),
                                          holder, how));
            return false;
        }
    }
    // Runs even when the link already names SerialDevice, so the link alone does not decide that
    // nothing is left to do.
    if (!option.SerialDevice.empty()) {
        std::string why;
        if (!MapSerialPort(option.Wine, option.WinePrefix, option.Port, option.SerialDevice,
                           kWineCommandSeconds, why)) {
            const std::string line = GBK("不能把 ") + com + GBK(" 映射到 ") + option.SerialDevice +
                                     ": " + why + GBK("；卡操作失败（错误码 9001）");
            WriteLog(line);
            lines.push_back(line);
            encoderLock.Release();
            inUse = &kNoLibrary;
            return false;
        }
    }
    lines.push_back(GBK("串口映射: ") + com + " -> " + device + " (" + link + ")");
    return true;
}

} // namespace

// Every path out leaves inUse on a complete table. The lines gathered on the way are returned also
// on failure, so the caller can show how far the start came.
std::vector<std::string>
StartEncoderLibrary(const std::string& dataDir, const std::string& dir, TEncoderStart how,
                    const std::function<void(const std::string&)>& progress) {
    TEncoderOption option;
    option.Load(dataDir, dir);
    started = false;
    checkProblems = 0;
    notStartedExcused = false;
    inUseElsewhere = false;
    inUseLine.clear();
    // Must come before the new lock is taken. An flock belongs to one opening of a file, so a
    // second start in this process would find its own old lock in the way and report the encoder
    // as held elsewhere.
    encoderLock.Release();
    // An unknown name does not fall back to the simulator. started stays false without an excuse,
    // so a check counts it as a problem.
    if (!option.KnownLibrary()) {
        inUse = &kNoLibrary;
        const std::string line = "[Encoder] Library=" + option.Library +
                                 GBK(" 既不是 simulator 也不是 bridge：不能写任何卡");
        WriteLog(line);
        return {GBK("编码器库: 无"), line};
    }
    if (!option.UsesBridge()) {
        std::vector<std::string> lines = {GBK("编码器库: 模拟器 ") + dir + "libbtlock73L.so"};
        if (TakeSimulatorFolder(dataDir, how, lines)) {
            inUse = &kLinkedLibrary;
            started = true;
        }
        return lines;
    }

    std::vector<std::string> lines = {GBK("编码器库: 桥接 ") + dir + "libbtlock73L-bridge.so" +
                                      GBK("，厂商的库 ") + option.Dll + GBK("，桥接程序 ") +
                                      option.Bridge + GBK("，wine 命令 ") + option.Wine +
                                      GBK("，wine 前缀 ") + option.WinePrefix};
    // Set before anything can fail: until the bridge table is put in use, each early return leaves
    // either this table or the busy one.
    inUse = &kNoLibrary;
    const std::string library = dir + "libbtlock73L-bridge.so";
    // The bridge library exports the same function names as the linked simulator. RTLD_LOCAL keeps
    // them out of the global symbol scope, so they are reached through dlsym alone. RTLD_NOW makes
    // an unresolved function fail here and not in the middle of a card operation. The handle is
    // not closed, because the function pointers lead into the library.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    decltype(&::Btlock73Bridge_Start) start = nullptr;
    // The chain stops at the first failure, so dlerror() below describes exactly that one.
    // stopBridge is looked up last and is kept only when everything else was found.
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
    // The library loads: now the prefix and the encoder's port, before any
    // of its functions is used.
    if (!PrepareWinePrefix(option, how, progress, lines) || !TakeSerialPort(option, how, lines)) {
        return lines;
    }
    // Set before the bridge is started and kept if that fails, so that later card operations reach
    // the bridge library, which then tries again. The encoder lock is kept for the same reason.
    inUse = &bridgeFunctions;

    Btlock73BridgeSettings settings{};
    settings.wine = option.Wine.c_str();
    settings.bridge = option.Bridge.c_str();
    settings.dll = option.Dll.c_str();
    // Option.ini counts in seconds and the bridge in milliseconds: the default 20 becomes 20000.
    settings.callTimeoutMs = option.CallTimeout * 1000;
    settings.report = &ReportBridge;
    settings.winePrefix = option.WinePrefix.c_str();
    // Zeroed, so the text is an empty string if start writes nothing into it. It arrives in UTF-8
    // and is converted to GBK like the other lines.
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
    // Null unless a bridge library was loaded with all its functions, so with the simulator only
    // the lock is released.
    if (stopBridge != nullptr) {
        stopBridge();
    }
    // Comes after the bridge has been told to stop; the other way round, another process could
    // take the encoder while this bridge still drives it.
    encoderLock.Release();
}
