#pragma once
// One request on a connection of its own, as the property-management software
// sends it: connect, send the request bytes (with their 0x00), read the answer
// up to its 0x00. Everything happens within one time limit.

#include <chrono>
#include <cstdint>
#include <string>

struct TExchangeResult {
    enum class Outcome {
        Answered,            // an answer ended by its 0x00 came
        Refused,             // nothing listens at the address
        ClosedWithoutAnswer, // the server closed (or reset) the connection first
        TimedOut,            // no complete answer within the time limit
        Failed,              // the host does not resolve, or the network fails
    };
    Outcome outcome = Outcome::Failed;
    std::string answer; // the answer's bytes before its 0x00 (Answered only)
    std::string reason; // why no answer came, for the operator (not Answered)
};

// `request` is sent as it is (the caller ends it with its 0x00). Every address
// `host` resolves to is tried in turn until one accepts the connection.
TExchangeResult ExchangeRequest(const std::string& host, std::uint16_t port,
                                const std::string& request, std::chrono::milliseconds timeout);
