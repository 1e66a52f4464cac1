#pragma once
// What became of each card request, for those who watch the server (the
// console's status page and its live list, the metrics): the last 100
// outcomes, counts by kind and answer, card operation times and dropped
// operations. The handler publishes; watchers read or wait.
//
// Threads: any. One small lock guards the list and the counts; publishing
// takes it for a push and a count, and wakes the waiting watchers. Nothing
// else is called under it.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct TRequestEvent {
    std::uint64_t Sequence = 0; // set by PublishRequestEvent, from 1
    std::string Time;           // "yyyy-mm-dd hh:nn:ss"
    std::string Client;         // the client's address, "" when unknown
    std::string Kind;           // "IssueCard", "ReadCard", "EraseCard"
    std::string Room;           // the room key (IssueCard), program text
    std::string ResultCode;     // "200", "500", or "dropped"
    std::int64_t CardNo = 0;
    double Seconds = 0; // from the end of its check to its outcome
    // Program text: the failure entries the log took of the request's
    // operation (the encoder's code, the store's message), "" for none.
    std::string Reason;
};

// The client address of the request the calling thread handles (set by the
// listener around its handler's first step).
void SetCurrentRequestClient(std::string address);
const std::string& CurrentRequestClient();

// Keeps the event (the last 100), counts it, and wakes the watchers.
void PublishRequestEvent(TRequestEvent event);

// The kept events after `afterSequence`, oldest first; waits up to `wait`
// for one when there is none yet. Returns at once after StopRequestWatchers.
std::vector<TRequestEvent> RequestEventsAfter(std::uint64_t afterSequence,
                                              std::chrono::milliseconds wait);

// Wakes every waiting watcher and makes later waits return at once (at
// shutdown); ResumeRequestWatchers undoes it.
void StopRequestWatchers();
void ResumeRequestWatchers();

struct TRequestCounts {
    // (kind, answer code) -> count, since the start.
    std::map<std::pair<std::string, std::string>, std::uint64_t> ByKindAndCode;
    // kind -> (count, total seconds) of the card operations done.
    std::map<std::string, std::pair<std::uint64_t, double>> Durations;
    // Encoder failures by the library's code (text).
    std::map<std::string, std::uint64_t> EncoderFailures;
    // The sequence of the last event counted (0: none yet), so that a
    // watcher counts on from the events after it.
    std::uint64_t LastSequence = 0;
};
TRequestCounts RequestCounts();

// Counts one failed call of the encoder library with its code.
void CountEncoderFailure(int code);
