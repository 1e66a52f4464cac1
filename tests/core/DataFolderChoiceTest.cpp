// Which data folder a run is given: --folder over DOORLOCK_FOLDER over the
// program's folder, made absolute and ending in "/".

#include "server/ProgramArguments.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks the choice of data folder in two steps, as pure functions: a command line is parsed, then
// the parsed arguments, an environment value and a working folder give the folder's name. Both the
// environment and the working folder are passed in, so the tests change nothing in their own
// process.
TProgramArguments Parse(std::vector<const char*> arguments) {
    // Parsing expects the layout of argv, where the first element is the program's name and not an
    // argument.
    arguments.insert(arguments.begin(), "Dediru73DArudiver");
    return ParseProgramArguments(static_cast<int>(arguments.size()), arguments.data());
}

TEST(DataFolderChoiceTest, ArgumentOverEnvironmentOverProgramFolder) {
    struct Case {
        std::vector<const char*> arguments;
        // Null stands for a variable that is not set; an empty one counts the same.
        const char* environment;
        // None when neither source names a folder, which leaves the program's own.
        std::optional<std::string> expected;
    };
    // Relative names start from /work: "../desks/./front" goes up to the root and becomes
    // /desks/front/. In "/srv//a/../b" the doubled slash and the step into a and back vanish.
    const std::vector<Case> cases = {
        {{}, nullptr, std::nullopt},
        {{}, "", std::nullopt},
        {{}, "/srv/desk1", "/srv/desk1/"},
        {{}, "desk1", "/work/desk1/"},
        {{"--folder", "/srv/desk2/"}, "/srv/desk1", "/srv/desk2/"},
        {{"--folder=/srv/desk2"}, nullptr, "/srv/desk2/"},
        {{"--folder", "../desks/./front"}, nullptr, "/desks/front/"},
        {{"--check", "--folder", "/srv//a/../b"}, "", "/srv/b/"},
    };
    for (const Case& c : cases) {
        const TProgramArguments arguments = Parse(c.arguments);
        ASSERT_NE(arguments.Action, TProgramAction::UsageError) << arguments.Error;
        EXPECT_EQ(NamedDataFolder(arguments, c.environment, "/work"), c.expected)
            << testing::PrintToString(c.arguments) << " " << (c.environment ? c.environment : "-");
    }
}

// Of several arguments one action wins: help over version, version over check, and check over a
// plain run. --new-certificate instead refuses a second command, with an error that names it.
TEST(DataFolderChoiceTest, WhatEachArgumentAsksFor) {
    EXPECT_EQ(Parse({}).Action, TProgramAction::Run);
    EXPECT_EQ(Parse({"--folder", "/x"}).Action, TProgramAction::Run);
    EXPECT_EQ(Parse({"--folder", "/x", "--check"}).Action, TProgramAction::Check);
    EXPECT_EQ(Parse({"--check", "--version"}).Action, TProgramAction::Version);
    EXPECT_EQ(Parse({"--version", "--help"}).Action, TProgramAction::Help);
    EXPECT_EQ(Parse({"--new-certificate", "--folder", "/x"}).Action,
              TProgramAction::NewCertificate);
    // One command at a time.
    for (const char* other : {"--check", "--set-password"}) {
        const TProgramArguments both = Parse({"--new-certificate", other});
        EXPECT_EQ(both.Action, TProgramAction::UsageError) << other;
        EXPECT_NE(both.Error.find("--new-certificate"), std::string::npos) << both.Error;
    }
    // A folder named "--check" is a folder.
    const TProgramArguments odd = Parse({"--folder", "--check"});
    // The word after --folder is taken as its value even when it looks like an option.
    EXPECT_EQ(odd.Action, TProgramAction::Run);
    EXPECT_EQ(odd.Folder, "--check");
}

} // namespace
