#pragma once
// Runs a command (doorlock-client, cmake --install) to its end for the
// end-to-end tests, with its standard output and error kept. Every run has a
// time limit; a command still running at the limit is killed.

#include "support/TempDir.h"

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {

// The command-line client as the build puts it, beside the program.
inline const std::string kClientPath = std::string(DOORLOCK_PROGRAM_DIR) + "/doorlock-client";

struct CommandResult {
    std::optional<int> exitCode; // nullopt: killed at the time limit, or ended by a signal
    std::string out;
    std::string err;
};

// `dropVariables`: environment variables the command must not see.
inline CommandResult RunCommand(const std::vector<std::string>& command,
                                std::chrono::milliseconds limit = std::chrono::seconds(30),
                                const std::vector<std::string>& dropVariables = {}) {
    TempDir temp;
    const std::string outFile = temp.file("out"), errFile = temp.file("err");

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool drop = false;
        for (const std::string& name : dropVariables) {
            drop = drop || entry.rfind(name + "=", 0) == 0;
        }
        if (!drop) {
            environment.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);

    CommandResult result;
    if (spawned != 0) {
        result.err = "cannot start " + command.front();
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    result.out = ReadFileBytes(outFile);
    result.err = ReadFileBytes(errFile);
    return result;
}

// doorlock-client with these arguments.
inline CommandResult RunClient(std::vector<std::string> arguments,
                               const std::string& client = kClientPath) {
    arguments.insert(arguments.begin(), client);
    return RunCommand(arguments);
}

} // namespace e2e
