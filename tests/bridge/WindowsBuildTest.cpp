// The Windows builds looked at without running them, so that the 32-bit ones
// are checked also where the kernel runs no 32-bit program (our development
// machines; BridgeEncoderTest runs them where it does): objdump of the
// mingw-w64 binutils reads the simulator DLLs, the bridge programs and the
// stand-in DLLs the build made.
//   - each file is the right kind of PE file for its architecture;
//   - it needs nothing but DLLs that come with Windows (no libstdc++,
//     libgcc or winpthread DLL beside it);
//   - the simulator DLLs export exactly the four functions, by the names a
//     vendor's DLL of that architecture has, and the 32-bit ones are stdcall:
//     each pops its own arguments;
//   - the bridge programs are console programs;
//   - the stand-in DLLs export exactly the names their tests rely on.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

#ifdef DOORLOCK_WINDOWS_BUILDS
const std::string kWin32Dir = DOORLOCK_WIN32_DIR;
const std::string kWin64Dir = DOORLOCK_WIN64_DIR;
const std::string kTestDllDir = DOORLOCK_WIN64_TEST_DLL_DIR;
#endif

enum class Arch { k32, k64 };

std::string Objdump(Arch arch) {
    return arch == Arch::k32 ? "i686-w64-mingw32-objdump" : "x86_64-w64-mingw32-objdump";
}

// Everything a command writes to its standard output; `ok` false when it
// could not be run or did not exit with 0.
std::string RunCommand(const std::string& command, bool& ok) {
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        ok = false;
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    ok = pclose(pipe) == 0;
    return out;
}

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trimmed(const std::string& s) {
    const std::size_t begin = s.find_first_not_of(" \t\r");
    const std::size_t end = s.find_last_not_of(" \t\r");
    return begin == std::string::npos ? std::string() : s.substr(begin, end - begin + 1);
}

// What objdump -p tells of a PE file.
struct PeFile {
    bool read = false;
    std::string format;            // "pei-i386" or "pei-x86-64"
    std::string magic;             // "010b" (PE32) or "020b" (PE32+)
    std::string subsystem;         // "00000003" for a console program
    std::set<std::string> imports; // DLL names, lower case
    std::set<std::string> exports; // names of the export table
};

PeFile ReadPe(Arch arch, const std::string& path) {
    PeFile pe;
    bool ok = false;
    const std::string text = RunCommand(Objdump(arch) + " -p " + Quoted(path), ok);
    pe.read = ok;
    bool inExportNames = false;
    for (const std::string& line : Lines(text)) {
        if (const auto at = line.find("file format "); at != std::string::npos) {
            pe.format = Trimmed(line.substr(at + 12));
        }
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "Magic") {
            pe.magic = second;
        } else if (first == "Subsystem") {
            pe.subsystem = second;
        } else if (first == "DLL" && second == "Name:") {
            std::string name;
            words >> name;
            pe.imports.insert(Lower(name));
        }
        // The export names: "\t[   0] Name" lines after this heading, up to
        // the next blank line.
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            inExportNames = true;
            continue;
        }
        if (inExportNames) {
            const auto close = line.find(']');
            if (Trimmed(line).empty() || Trimmed(line)[0] != '[' || close == std::string::npos) {
                inExportNames = false;
            } else {
                pe.exports.insert(Trimmed(line.substr(close + 1)));
            }
        }
    }
    return pe;
}

// The DLLs every Windows has, that a program built here may import.
const std::set<std::string> kWindowsDlls = {
    "kernel32.dll", "msvcrt.dll", "advapi32.dll", "shell32.dll",  "user32.dll",  "ntdll.dll",
    "ws2_32.dll",   "bcrypt.dll", "ole32.dll",    "oleaut32.dll", "shlwapi.dll", "userenv.dll"};

struct Binary {
    const char* name;
    Arch arch;
    bool program; // the bridge (.exe), not a DLL
};

void PrintTo(const Binary& b, std::ostream* os) {
    *os << (b.arch == Arch::k32 ? "win32/" : "win64/") << b.name;
}

std::string PathOf(const Binary& b) {
#ifdef DOORLOCK_WINDOWS_BUILDS
    return (b.arch == Arch::k32 ? kWin32Dir : kWin64Dir) + "/" + b.name;
#else
    return b.name;
#endif
}

std::string Describe(const testing::TestParamInfo<Binary>& info) {
    std::string name = std::string(info.param.arch == Arch::k32 ? "Win32_" : "Win64_") +
                       (info.param.program ? "Bridge" : "SimulatorDll");
    return name;
}

class WindowsBuildTest : public testing::TestWithParam<Binary> {
protected:
    void SetUp() override {
#ifndef DOORLOCK_WINDOWS_BUILDS
        GTEST_SKIP() << "the Windows programs are not built: the build needs the mingw-w64 "
                        "cross compilers (Debian packages g++-mingw-w64-i686 and "
                        "g++-mingw-w64-x86-64)";
#endif
    }
};

TEST_P(WindowsBuildTest, IsAPeFileOfItsArchitectureNeedingOnlyWindowsDlls) {
    const Binary& b = GetParam();
    const PeFile pe = ReadPe(b.arch, PathOf(b));
    ASSERT_TRUE(pe.read) << Objdump(b.arch) << " could not read " << PathOf(b);
    if (b.arch == Arch::k32) {
        EXPECT_EQ(pe.format, "pei-i386");
        EXPECT_EQ(pe.magic, "010b") << "not PE32";
    } else {
        EXPECT_EQ(pe.format, "pei-x86-64");
        EXPECT_EQ(pe.magic, "020b") << "not PE32+";
    }
    EXPECT_TRUE(pe.imports.count("kernel32.dll") == 1);
    for (const std::string& dll : pe.imports) {
        EXPECT_TRUE(kWindowsDlls.count(dll) == 1)
            << PathOf(b) << " imports " << dll << ", which Windows does not have";
    }
}

TEST_P(WindowsBuildTest, ExportsWhatItsKindExports) {
    const Binary& b = GetParam();
    const PeFile pe = ReadPe(b.arch, PathOf(b));
    ASSERT_TRUE(pe.read) << Objdump(b.arch) << " could not read " << PathOf(b);
    if (b.program) {
        EXPECT_EQ(pe.subsystem, "00000003") << "the bridge is not a console program";
        return;
    }
    // mingw's __declspec(dllexport) __stdcall names a 32-bit export Name@N,
    // N the bytes of its arguments, as the vendor's DLL has them.
    const std::set<std::string> expected =
        b.arch == Arch::k32 ? std::set<std::string>{"Write_Guest_Card@52", "Read_Guest_Card@52",
                                                    "Reader_Alarm@12", "SerialNo_FromNow@0"}
                            : std::set<std::string>{"Write_Guest_Card", "Read_Guest_Card",
                                                    "Reader_Alarm", "SerialNo_FromNow"};
    EXPECT_EQ(pe.exports, expected);
}

INSTANTIATE_TEST_SUITE_P(Builds, WindowsBuildTest,
                         testing::Values(Binary{"btlock73L.dll", Arch::k32, false},
                                         Binary{"btlock73-bridge.exe", Arch::k32, true},
                                         Binary{"btlock73L.dll", Arch::k64, false},
                                         Binary{"btlock73-bridge.exe", Arch::k64, true}),
                         Describe);

// A stdcall function takes its arguments off the stack itself: every return
// of the 32-bit simulator's functions is "ret $N" with N the bytes of its
// arguments (a cdecl function returns with a plain "ret" and leaves them to
// the caller, whose stack would then be off by N at every call).
TEST(WindowsBuild32, SimulatorFunctionsPopTheirOwnArguments) {
#ifndef DOORLOCK_WINDOWS_BUILDS
    GTEST_SKIP() << "the Windows programs are not built";
#else
    const std::string dll = kWin32Dir + "/btlock73L.dll";
    const std::map<std::string, int> argumentBytes = {{"Write_Guest_Card", 52},
                                                      {"Read_Guest_Card", 52},
                                                      {"Reader_Alarm", 12},
                                                      {"SerialNo_FromNow", 0}};
    for (const auto& [function, bytes] : argumentBytes) {
        // The symbol table names the function as the compiler did: _Name@N.
        const std::string symbol = "_" + function + "@" + std::to_string(bytes);
        bool ok = false;
        const std::string code =
            RunCommand(Objdump(Arch::k32) + " -d --no-show-raw-insn " +
                           Quoted("--disassemble=" + symbol) + " " + Quoted(dll),
                       ok);
        ASSERT_TRUE(ok) << "cannot disassemble " << dll;
        // objdump goes on past the function's end into the ones after it:
        // only the lines from its label to the next label count.
        std::vector<std::string> returns;
        bool inside = false;
        for (const std::string& line : Lines(code)) {
            const std::string trimmed = Trimmed(line);
            if (trimmed.size() >= 2 && trimmed.compare(trimmed.size() - 2, 2, ">:") == 0) {
                inside = trimmed.find("<" + symbol + ">:") != std::string::npos;
                continue;
            }
            if (!inside) {
                continue;
            }
            std::istringstream fields(line.substr(std::min(line.find(':'), line.size())));
            std::string colon, mnemonic, operand;
            fields >> colon >> mnemonic >> operand;
            if (mnemonic == "ret" || mnemonic == "retl") {
                returns.push_back(operand);
            }
        }
        char expected[16];
        std::snprintf(expected, sizeof expected, "$0x%x", static_cast<unsigned>(bytes));
        ASSERT_FALSE(returns.empty()) << "no code found for " << symbol;
        for (const std::string& operand : returns) {
            EXPECT_EQ(operand, bytes == 0 ? std::string() : std::string(expected))
                << symbol << " returns with \"ret " << operand << "\"";
        }
    }
#endif
}

// The stand-in DLLs of the bridge's tests: each exports what its test
// expects and nothing more, and needs only Windows DLLs.
TEST(WindowsBuildTestDlls, ExportExactlyTheirNames) {
#ifndef DOORLOCK_WINDOWS_BUILDS
    GTEST_SKIP() << "the Windows programs are not built";
#else
    const std::map<std::string, std::set<std::string>> expected = {
        {"plain", {"Write_Guest_Card", "Read_Guest_Card", "Reader_Alarm", "SerialNo_FromNow"}},
        {"decorated",
         {"_Write_Guest_Card@52", "Read_Guest_Card@52", "_Reader_Alarm@12", "SerialNo_FromNow@0"}},
        {"incomplete", {"Write_Guest_Card", "Reader_Alarm", "SerialNo_FromNow"}},
    };
    for (const auto& [kind, names] : expected) {
        const std::string path = kTestDllDir + "/" + kind + "/btlock73L.dll";
        const PeFile pe = ReadPe(Arch::k64, path);
        ASSERT_TRUE(pe.read) << "cannot read " << path;
        EXPECT_EQ(pe.format, "pei-x86-64") << path;
        EXPECT_EQ(pe.exports, names) << path;
        for (const std::string& dll : pe.imports) {
            EXPECT_TRUE(kWindowsDlls.count(dll) == 1) << path << " imports " << dll;
        }
    }
#endif
}

} // namespace
