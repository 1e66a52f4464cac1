// Our profile reader held against the Windows one: every case of the reading
// rules (support/ProfileReadCases.h) is asked of GetPrivateProfileStringA,
// through a small Windows program under wine64, in the Chinese ANSI code page
// (936) that the program's files are written in. Where the two disagree and
// the program's own rules decide, the case says so here.

#include "support/ProfileReadCases.h"
#include "support/TempDir.h"
#include "support/Wine.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#ifndef DOORLOCK_WIN64_TEST_DLL_DIR
#define DOORLOCK_WIN64_TEST_DLL_DIR ""
#endif

namespace {

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

TEST(ProfileWineTest, TheWindowsReaderReadsEveryCaseAsOurReaderDoes) {
    const std::string probe = DOORLOCK_WIN64_TEST_DLL_DIR "/tools/profile-probe.exe";
    if (wine::Loader().empty()) {
        GTEST_SKIP() << wine::MissingText();
    }
    if (!std::filesystem::exists(probe)) {
        GTEST_SKIP() << "no Windows build of profile-probe.exe (the mingw-w64 compilers are "
                        "missing: bash scripts/setup installs them)";
    }
    std::string why;
    ASSERT_FALSE(wine::SharedPrefix(&why).empty()) << why;
    wine::ApplyToThisProcess();

    TempDir temp;
    std::string queries;
    std::size_t index = 0;
    for (const ProfileReadCase& c : kProfileReadCases) {
        const std::string file = temp.file("case" + std::to_string(index++) + ".ini");
        WriteFileBytes(file, std::string(c.content));
        queries += Hex(wine::WindowsPath(file)) + "\t" + Hex(c.section) + "\t" + Hex(c.key) + "\n";
    }
    WriteFileBytes(temp.file("queries"), queries);
    // The Chinese ANSI code page, as on the front desk's Windows.
    const std::string command = "LANG=zh_CN.GBK LC_ALL=zh_CN.GBK timeout 300 '" + wine::Loader() +
                                "' '" + probe + "' <'" + temp.file("queries") + "' >'" +
                                temp.file("answers") + "' 2>'" + temp.file("stderr") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFileBytes(temp.file("stderr"));

    std::istringstream answers(ReadFileBytes(temp.file("answers")));
    std::size_t compared = 0;
    for (const ProfileReadCase& c : kProfileReadCases) {
        std::string line;
        ASSERT_TRUE(std::getline(answers, line)) << "no answer for " << c.name;
        ASSERT_FALSE(line.empty()) << c.name;
        const char* const shown = c.expected ? c.expected : "<default>";
        const std::string windows = line[0] == '=' ? FromHex(line.substr(1)) : "<default>";
        EXPECT_EQ(windows, shown) << c.name << ": the Windows reader reads otherwise";
        ++compared;
    }
    EXPECT_EQ(compared, std::size(kProfileReadCases));
}

} // namespace
