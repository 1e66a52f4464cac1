/*
 * Writes the console's counters as one Prometheus text answer, family after family, each opened by
 * its HELP and TYPE lines and followed by its samples. No state is kept between calls, so the
 * caller decides how fresh the numbers are. A family with labels shows only its two head lines
 * while its map is empty; the ones without labels still print one sample, even for zero.
 */
#include "server/console/ConsoleMetricsUnit.h"

#include <cstdint>

std::string MetricsText(const TRequestCounts& counts, int eventStreams,
                        std::chrono::seconds uptime) {
    std::string out;
    out += "# HELP doorlock_requests_total Card requests by kind and answer code.\n"
           "# TYPE doorlock_requests_total counter\n";
    // Summed while the requests are printed, so these also count in doorlock_requests_total: 2
    // dropped of one kind and 3 of another give 5 below.
    std::uint64_t dropped = 0;
    for (const auto& [key, count] : counts.ByKindAndCode) {
        out += "doorlock_requests_total{kind=\"" + key.first + "\",code=\"" + key.second + "\"} " +
               std::to_string(count) + "\n";
        if (key.second == "dropped") {
            dropped += count;
        }
    }
    out += "# HELP doorlock_card_operation_seconds Card operations at the encoder, with "
           "their bookkeeping.\n# TYPE doorlock_card_operation_seconds summary\n";
    for (const auto& [kind, value] : counts.Durations) {
        // The pair holds the count first and the sum second, the reverse of the order printed.
        out += "doorlock_card_operation_seconds_sum{kind=\"" + kind + "\"} " +
               std::to_string(value.second) + "\n";
        out += "doorlock_card_operation_seconds_count{kind=\"" + kind + "\"} " +
               std::to_string(value.first) + "\n";
    }
    out += "# HELP doorlock_encoder_failures_total Failed calls of the encoder library by "
           "its code.\n# TYPE doorlock_encoder_failures_total counter\n";
    for (const auto& [code, count] : counts.EncoderFailures) {
        out += "doorlock_encoder_failures_total{code=\"" + code + "\"} " + std::to_string(count) +
               "\n";
    }
    out += "# HELP doorlock_dropped_card_operations_total Card operations dropped before "
           "their turn.\n# TYPE doorlock_dropped_card_operations_total counter\n"
           "doorlock_dropped_card_operations_total " +
           std::to_string(dropped) + "\n";
    out += "# HELP doorlock_console_event_streams Live lists open on the console.\n"
           "# TYPE doorlock_console_event_streams gauge\n"
           "doorlock_console_event_streams " +
           std::to_string(eventStreams) + "\n";
    out += "# HELP doorlock_uptime_seconds Seconds since the server started.\n"
           "# TYPE doorlock_uptime_seconds gauge\ndoorlock_uptime_seconds " +
           std::to_string(uptime.count()) + "\n";
    return out;
}
