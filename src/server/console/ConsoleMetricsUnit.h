#pragma once
// The console's /metrics text (Prometheus' text format): the requests by
// kind and answer code, the card operations' time at the encoder, the
// encoder library's failures by code, the dropped card operations, the live
// lists open and the time since the start. A plain function of the counts:
// who may read it is the routes' business ([WebConsole] MetricsClients).

#include "doorlock/RequestEventUnit.h"

#include <chrono>
#include <string>

std::string MetricsText(const TRequestCounts& counts, int eventStreams,
                        std::chrono::seconds uptime);
