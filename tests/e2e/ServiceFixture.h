#pragma once
// What the fault tests share: the program started from a copy of its folder
// with the options of a test, requests built and answers read by the same
// code as the command-line client, and bounded waits.

#include "ProgramRunner.h"
#include "doorlock/DoorlockMessageUnit.h"
#include "platform/DateTime.h"
#include "support/TcpClient.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>

namespace e2e {

// The lines of [DoorlockOption] that put the record store to work.
inline const std::string kUseStoreOptions =
    "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n";
inline const std::string kSaveRecordsOnly = "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n";

// An IssueCard request on the wire for one guest of one room.
inline std::string IssueCardWire(const std::string& registerId, const std::string& roomNo,
                                 bool isCopy = false) {
    TIssueCardRequest request;
    request.RegisterId = registerId;
    request.RoomBuildingCode = "01";
    request.RoomFloorCode = "02";
    request.RoomNo = roomNo;
    request.GuestName = "Guest " + registerId;
    request.CheckIn = EncodeDateTime(2030, 5, 20, 14, 30, 0, 0);
    request.CheckOut = EncodeDateTime(2030, 5, 21, 12, 0, 0, 0);
    request.IsCopy = isCopy;
    return RequestToWire(BuildIssueCardRequest(request));
}

inline std::string ReadCardWire() {
    return RequestToWire(BuildRequest("ReadCard"));
}

// True when the bytes are a whole answer of the service.
inline bool IsAnswer(const std::optional<std::string>& bytes) {
    return bytes.has_value() && !bytes->empty() && bytes->back() == '\0' &&
           ParseResponse(*bytes).has_value();
}

// Polls `condition` until it holds or `limit` has passed.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The program in a folder of its own, started and restarted on one port.
class ServiceFixture : public ::testing::Test {
protected:
    // Writes Option.ini (the port and `moreOptions`) and starts the program.
    void StartProgram(const std::string& moreOptions = "") {
        if (port_ == 0) {
            port_ = FreeTcpPort();
            ASSERT_NE(port_, 0);
        }
        folder_.WriteOptions(port_, moreOptions);
        Restart();
    }

    // Starts the program again with the same Option.ini.
    void Restart() {
        program_.reset();
        program_ = std::make_unique<RunningProgram>(folder_, "stderr.txt");
        ASSERT_TRUE(program_->Started());
        ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();
    }

    std::optional<std::string> Send(const std::string& bytes,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return Exchange("127.0.0.1", port_, bytes, limit);
    }

    std::optional<TResponse> SendAndParse(const std::string& bytes) {
        const std::optional<std::string> answer = Send(bytes);
        return answer ? ParseResponse(*answer) : std::nullopt;
    }

    void StopAndExpectCleanExit() {
        EXPECT_EQ(program_->Stop(SIGTERM), 0) << program_->StandardError();
    }

    // The day's log file, "" before the program has written one.
    std::string LogFileName() const {
        for (const auto& entry : std::filesystem::directory_iterator(folder_.dir())) {
            if (entry.path().extension() == ".LOG") {
                return entry.path().string();
            }
        }
        return "";
    }

    ProgramFolder folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<RunningProgram> program_;
};

} // namespace e2e
