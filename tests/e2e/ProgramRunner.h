#pragma once
// Runs the real program from a copy of its folder, without a display, for
// the end-to-end tests. Every wait has a time limit; a program still running
// when its runner goes is killed.

#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

using namespace std::chrono_literals;

// The service program, which the tests run; the window program beside it,
// which without a display runs exactly as the service program does.
inline const std::string kProgramName = "doorlockd";
inline const std::string kWindowProgramName = "Dediru73DArudiver";

// The window program is built beside the service program (not in a build
// without the GUI).
inline bool WindowProgramBuilt() {
    return std::filesystem::exists(std::string(DOORLOCK_PROGRAM_DIR) + "/" + kWindowProgramName);
}

// A copy of the program's folder (the programs, encoder library, Client.mdb,
// Defaults.ini) in a temporary folder: <temp>/program/.
class ProgramFolder {
public:
    explicit ProgramFolder(bool withDatabase = true) {
        std::filesystem::create_directory(dir());
        for (const std::string& name : {kProgramName, std::string("libbtlock73L.so"),
                                        std::string("Defaults.ini"), std::string("Client.mdb")}) {
            if (name == "Client.mdb" && !withDatabase) {
                continue;
            }
            std::filesystem::copy_file(std::string(DOORLOCK_PROGRAM_DIR) + "/" + name,
                                       dir() + name);
        }
        if (WindowProgramBuilt()) {
            std::filesystem::copy_file(std::string(DOORLOCK_PROGRAM_DIR) + "/" + kWindowProgramName,
                                       dir() + kWindowProgramName);
        }
    }

    // The folder, ending in "/".
    std::string dir() const { return temp_.dir() + "program/"; }
    std::string file(const std::string& name) const { return dir() + name; }
    // A file beside the program's folder, for what the test keeps.
    std::string outside(const std::string& name) const { return temp_.file(name); }

    // An Option.ini with the listening port and any further lines.
    void WriteOptions(std::uint16_t port, const std::string& moreLines = "") const {
        WriteFileBytes(file("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                               "\r\n" + moreLines);
    }

    // The lines of the encoder simulator's journal for one function, each
    // ending in a TAB so that a field can be looked for as "\tname=value\t".
    std::vector<std::string> Journal(const std::string& function) const {
        std::vector<std::string> lines;
        const std::string journal = ReadFileBytes(file("Bt73Sim.log"));
        for (std::size_t at = 0; at < journal.size();) {
            const std::size_t end = std::min(journal.find('\n', at), journal.size());
            const std::string line = journal.substr(at, end - at);
            if (line.rfind(function + "\t", 0) == 0) {
                lines.push_back(line + "\t");
            }
            at = end + 1;
        }
        return lines;
    }

    // The day's log (the only *.LOG file), "" when there is none.
    std::string Log() const {
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            if (entry.path().extension() == ".LOG") {
                return ReadFileBytes(entry.path().string());
            }
        }
        return "";
    }

private:
    TempDir temp_;
};

// The texts of a log's lines (GBK), without their time stamps: one per line,
// so that a continuation line counts as an entry of its own.
inline std::vector<std::string> LogLineTexts(const std::string& log) {
    std::vector<std::string> entries;
    for (std::size_t start = 0; start < log.size();) {
        std::size_t end = log.find("\r\n", start);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string line = log.substr(start, end - start);
        entries.push_back(line.size() > 20 ? line.substr(20) : line);
        start = end + 2;
    }
    return entries;
}

// One run of the program in a folder, with the display variables removed
// and standard error kept in a file.
class RunningProgram {
public:
    // `offscreen`: set QT_QPA_PLATFORM=offscreen; otherwise leave it unset,
    // so that the program finds out itself that there is no display.
    // `openFilesLimit` (when not 0): the program runs with this soft and
    // hard limit of open files. `arguments`: the program's arguments (none
    // by default); `variables`: "NAME=value" entries added to its
    // environment. DOORLOCK_FOLDER of the test's own environment is never
    // passed on. `programName`: which program of the folder runs.
    RunningProgram(const ProgramFolder& folder, const std::string& stderrName,
                   bool offscreen = true, unsigned openFilesLimit = 0,
                   const std::vector<std::string>& arguments = {},
                   const std::vector<std::string>& variables = {},
                   const std::string& programName = kProgramName)
        : stderrFile_(folder.outside(stderrName)) {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
                entry.rfind("DOORLOCK_FOLDER=", 0) == 0) {
                continue;
            }
            environment.push_back(entry);
        }
        if (offscreen) {
            environment.push_back("QT_QPA_PLATFORM=offscreen");
        }
        environment.insert(environment.end(), variables.begin(), variables.end());
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Started from another working folder: the program must find its
        // files through its own path.
        posix_spawn_file_actions_addchdir_np(&actions, "/");
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, stderrFile_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string program = folder.file(programName);
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        // The shell sets the limit and then becomes the program.
        std::string shell = "/bin/sh";
        std::string script =
            "ulimit -n " + std::to_string(openFilesLimit) + " && exec \"$0\" \"$@\"";
        std::string dashC = "-c";
        std::vector<char*> limitedArgv = {shell.data(), dashC.data(), script.data()};
        limitedArgv.insert(limitedArgv.end(), argv.begin(), argv.end());
        const bool limited = openFilesLimit != 0;
        if (posix_spawn(&pid_, limited ? shell.c_str() : program.c_str(), &actions, nullptr,
                        limited ? limitedArgv.data() : argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~RunningProgram() {
        if (pid_ > 0 && !exitStatus_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    bool Running() {
        Reap(false);
        return pid_ > 0 && !exitStatus_;
    }

    // Waits until the program accepts connections on `port` (or has ended).
    bool WaitUntilListening(std::uint16_t port, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (PortAcceptsConnections(port)) {
                return true;
            }
            if (!Running()) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Waits until standard error holds `text` (UTF-8).
    bool WaitForStandardError(const std::string& text, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (StandardError().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Sends the signal and waits for the end; the exit code, or nullopt when
    // the program did not end normally within the limit (it is killed then).
    std::optional<int> Stop(int signalNumber = SIGTERM, std::chrono::milliseconds limit = 30s) {
        if (pid_ <= 0) {
            return std::nullopt;
        }
        if (!exitStatus_) {
            kill(pid_, signalNumber);
        }
        return WaitForExit(limit);
    }

    std::optional<int> WaitForExit(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exitStatus_ && std::chrono::steady_clock::now() < deadline) {
            Reap(false);
            if (!exitStatus_) {
                std::this_thread::sleep_for(20ms);
            }
        }
        if (!exitStatus_) {
            kill(pid_, SIGKILL);
            Reap(true);
            return std::nullopt;
        }
        if (!WIFEXITED(*exitStatus_)) {
            return std::nullopt;
        }
        return WEXITSTATUS(*exitStatus_);
    }

    std::string StandardError() const { return ReadFileBytes(stderrFile_); }

private:
    void Reap(bool block) {
        if (pid_ <= 0 || exitStatus_) {
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
            exitStatus_ = status;
        }
    }

    std::string stderrFile_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

} // namespace e2e
