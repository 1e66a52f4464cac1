// Whether the service manager starts the program again after the console's
// restart: only the package's unit says so, and only to the process it
// started itself.

#include "server/ServiceManagerUnit.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

struct Case {
    const char* what;
    std::map<std::string, std::string> variables;
    bool restarts;
};

TEST(ServiceManagerTest, OnlyTheUnitsMarkerForTheProcessItStartedOffersTheRestart) {
    constexpr pid_t kSelf = 4242;
    const Case cases[] = {
        {"started by hand", {}, false},
        {"INVOCATION_ID alone (a shell inside some unit)", {{"INVOCATION_ID", "0af3c1"}}, false},
        {"INVOCATION_ID and SYSTEMD_EXEC_PID of another unit",
         {{"INVOCATION_ID", "0af3c1"}, {"SYSTEMD_EXEC_PID", "4242"}},
         false},
        {"the marker inherited by a child of the unit's process",
         {{"DOORLOCK_RESTART_EXIT_STATUS", "75"}, {"SYSTEMD_EXEC_PID", "4241"}},
         false},
        {"the marker without SYSTEMD_EXEC_PID", {{"DOORLOCK_RESTART_EXIT_STATUS", "75"}}, false},
        {"a unit that restarts after another status",
         {{"DOORLOCK_RESTART_EXIT_STATUS", "76"}, {"SYSTEMD_EXEC_PID", "4242"}},
         false},
        {"a marker that is no number",
         {{"DOORLOCK_RESTART_EXIT_STATUS", "75x"}, {"SYSTEMD_EXEC_PID", "4242"}},
         false},
        {"a process id that is no number",
         {{"DOORLOCK_RESTART_EXIT_STATUS", "75"}, {"SYSTEMD_EXEC_PID", "4242 "}},
         false},
        {"the package's unit",
         {{"DOORLOCK_RESTART_EXIT_STATUS", "75"},
          {"SYSTEMD_EXEC_PID", "4242"},
          {"INVOCATION_ID", "0af3c1"}},
         true},
    };
    for (const Case& c : cases) {
        const auto variable = [&c](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(ServiceManagerRestartsAfter(75, variable, kSelf), c.restarts) << c.what;
    }
}

} // namespace
