// The server without any window: its start and stop lines go to the sink it
// is given, its requests reach the handler and the driver, and a port it
// cannot bind is named; RunWithDriver sets and clears the driver.

#include "admin/SysOptionUnit.h"
#include "driver/BaseDoorlockUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"
#include "server/DoorlockServerUnit.h"
#include "server/ServiceUnit.h"
#include "support/RecordingDoorlock.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Gives each test its own log, options and free port. The server under test is a local of the test
// body, so it is destroyed before TearDown takes away the globals.
class DoorlockServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLogFile = std::make_unique<TLogFile>(dir_.file("20261215.LOG"));
        gSysOption = std::make_unique<TSysOption>(dir_.file("Option.ini"));
        port_ = FreeTcpPort();
        // Port 0 means that no free port was found, and the test ends here.
        ASSERT_NE(port_, 0);
        // The server is given no port by the tests. It takes this one from the options, so it must
        // be set before Start.
        gSysOption->DoorlockPortNo = port_;
    }
    void TearDown() override {
        gSysOption.reset();
        gLogFile.reset();
    }

    // The returned function keeps a pointer to the fixture and appends to lines_, so the server's
    // lines can be compared in order.
    TDoorlockServer::TLineSink Sink() {
        return [this](const std::string& line) { lines_.push_back(line); };
    }

    TempDir dir_;
    std::uint16_t port_ = 0;
    std::vector<std::string> lines_;
};

TEST_F(DoorlockServerTest, ServesRequestsBetweenItsStartAndStopLines) {
    // The order of these three matters: they are destroyed in reverse, so the server goes first,
    // then the setting of the driver, then the driver itself.
    RecordingDoorlock driver;
    ScopedDoorlock scoped(&driver);
    TDoorlockServer server(Sink());
    server.Start();
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.Port(), port_);
    EXPECT_EQ(lines_, std::vector<std::string>{GBK("门锁接口监听服务器已经启动...")});

    // The NUL that ends a request is appended separately, because a string made from a literal
    // would stop at it.
    const auto answer = Exchange(
        "127.0.0.1", port_, std::string("<Request type=\"ReadCard\"/>") + std::string(1, '\0'));
    ASSERT_TRUE(answer.has_value());
    // 517 is the number the recording driver gives, so it can only have come through the handler
    // from the driver.
    EXPECT_NE(answer->find("<CardNo>517</CardNo>"), std::string::npos) << *answer;
    EXPECT_EQ(driver.Reads(), 1);

    server.Stop();
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(lines_, (std::vector<std::string>{GBK("门锁接口监听服务器已经启动..."),
                                                GBK("接口监听服务器已经停止。")}));
    // Active() alone would not show that the socket is closed, so the port is tried from outside.
    EXPECT_FALSE(PortAcceptsConnections(port_));
}

TEST_F(DoorlockServerTest, APortItCannotBindRaisesAndIsNamed) {
    // Occupies the server's port before Start, so that binding must fail.
    auto holder = std::make_unique<PortHolder>(port_);
    ASSERT_TRUE(holder->Holds());

    TDoorlockServer server(Sink());
    // Stays empty if Start does not throw, and then the comparison below fails.
    std::string failure;
    try {
        server.Start();
    } catch (const std::exception& e) {
        failure = ListenerFailure(e);
    }
    holder.reset();
    // The message is made of the port and the system's own text for an address in use, joined to
    // the fixed words.
    EXPECT_EQ(failure, GBK("门锁接口无法在端口 ") + std::to_string(port_) + GBK(" 上监听：") +
                           std::generic_category().message(EADDRINUSE));
    EXPECT_FALSE(server.Active());
    // The start line came first; the stop line still comes with Stop.
    server.Stop();
    EXPECT_EQ(lines_, (std::vector<std::string>{GBK("门锁接口监听服务器已经启动..."),
                                                GBK("接口监听服务器已经停止。")}));
}

TEST(RunWithDriverTest, SetsTheDriverForTheBodyAndClearsItHoweverTheBodyEnds) {
    struct Case {
        const char* name;
        bool raises;
        // What RunWithDriver must return: 0 when the body ends normally, 1 when it throws.
        int exitCode;
    };
    for (const Case& c : {Case{"ends", false, 0}, Case{"raises", true, 1}}) {
        TBaseDoorlock* during = nullptr;
        std::vector<std::string> shown;
        const int code = RunWithDriver(
            [&] {
                // The driver is noted inside the body, as it is set only while the body runs.
                during = gDoorlock;
                if (c.raises) {
                    throw std::runtime_error("the body failed");
                }
            },
            [&](const std::string& error) { shown.push_back(error); });
        EXPECT_EQ(code, c.exitCode) << c.name;
        EXPECT_NE(during, nullptr) << c.name;
        // Checked for both cases: the driver must be cleared after an exception too, and the
        // interface kind must be 1.
        EXPECT_EQ(gDoorlock, nullptr) << c.name;
        EXPECT_EQ(gInterfaceKind, 1) << c.name;
        // The exception does not leave RunWithDriver. Its text reaches the second function exactly
        // once, and a body that ends normally shows nothing.
        EXPECT_EQ(shown, c.raises ? std::vector<std::string>{"the body failed"}
                                  : std::vector<std::string>{})
            << c.name;
    }
}

} // namespace
