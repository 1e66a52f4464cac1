// An error that no route of the console catches: answered as a plain 500
// with a JSON error and nothing of its text in the answer (no header names
// it), while standard error gets the text.

#include "server/console/ConsoleErrorUnit.h"

#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace {

// Starts a real HTTP server on a loopback port with two routes that throw, one a
// std::runtime_error and the other a plain int, so that an error without a what() is covered too.
// A client asks both while standard error is captured. The server is stopped before the answers
// and the captured text are checked.
TEST(ConsoleErrorTest, ARouteThatThrowsAnswers500WithoutTheErrorsText) {
    httplib::Server server;
    SetUncaughtErrorAnswer(server);
    server.Get("/std", [](const httplib::Request&, httplib::Response& res) {
        // Set before the throw, so the check below shows that headers of the half-made answer are
        // dropped.
        res.set_header("Set-Cookie", "half=done");
        throw std::runtime_error("cannot open /srv/secret/Option.ini");
    });
    server.Get("/other", [](const httplib::Request&, httplib::Response&) { throw 42; });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    // Binding alone does not start serving; the loop waits until the other thread does.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    httplib::Client client("127.0.0.1", port);
    testing::internal::CaptureStderr();
    const auto thrown = client.Get("/std");
    const auto other = client.Get("/other");
    const std::string err = testing::internal::GetCapturedStderr();
    // Stopped and joined before the ASSERTs: a failed one returns at once, and destroying a
    // joinable std::thread terminates the program.
    server.stop();
    serving.join();

    for (const auto* res : {&thrown, &other}) {
        ASSERT_TRUE(*res);
        EXPECT_EQ((*res)->status, 500);
        EXPECT_FALSE((*res)->has_header("EXCEPTION_WHAT"));
        EXPECT_FALSE((*res)->has_header("Set-Cookie"));
        for (const auto& [name, value] : (*res)->headers) {
            EXPECT_EQ(value.find("secret"), std::string::npos) << name;
        }
        EXPECT_EQ((*res)->body.find("secret"), std::string::npos);
        const auto body = nlohmann::json::parse((*res)->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << (*res)->body;
        EXPECT_EQ(body["error"], "internal");
    }
    EXPECT_NE(err.find("GET /std"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot open /srv/secret/Option.ini"), std::string::npos) << err;
    EXPECT_NE(err.find("GET /other"), std::string::npos) << err;
}

} // namespace
