/*
 * Gathers finished request events in one process-wide hub and hands them to threads that wait for
 * news. Publishing numbers an event, counts it and wakes the waiters; each waiter passes the last
 * number it saw and gets copies of what came later. One mutex guards the events, totals and stop
 * flag.
 */
#include "doorlock/RequestEventUnit.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

constexpr std::size_t kKept = 100;

struct Hub {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<TRequestEvent> kept;
    std::uint64_t sequence = 0;
    bool stopped = false;
    TRequestCounts counts;
};

Hub& TheHub() {
    static Hub hub;
    return hub;
}

// Each thread has its own text, empty at first and kept until that thread sets it again.
thread_local std::string tCurrentClient;

} // namespace

void SetCurrentRequestClient(std::string address) {
    tCurrentClient = std::move(address);
}

const std::string& CurrentRequestClient() {
    return tCurrentClient;
}

void PublishRequestEvent(TRequestEvent event) {
    Hub& hub = TheHub();
    {
        std::lock_guard lock(hub.lock);
        event.Sequence = ++hub.sequence;
        ++hub.counts.ByKindAndCode[{event.Kind, event.ResultCode}];
        // A "dropped" event counts by kind and code but stays out of the durations, so it cannot
        // skew an average.
        if (event.ResultCode != "dropped") {
            auto& [count, seconds] = hub.counts.Durations[event.Kind];
            ++count;
            seconds += event.Seconds;
        }
        hub.kept.push_back(std::move(event));
        // After event 250, 151 to 250 remain: a watcher asking after 100 misses 101 to 150.
        if (hub.kept.size() > kKept) {
            hub.kept.pop_front();
        }
    }
    hub.changed.notify_all();
}

std::vector<TRequestEvent> RequestEventsAfter(std::uint64_t afterSequence,
                                              std::chrono::milliseconds wait) {
    Hub& hub = TheHub();
    std::unique_lock lock(hub.lock);
    // Returns at once when newer events exist or watching is stopped; a time-out gives an empty
    // list.
    hub.changed.wait_for(lock, wait, [&] { return hub.stopped || hub.sequence > afterSequence; });
    std::vector<TRequestEvent> events;
    for (const TRequestEvent& event : hub.kept) {
        if (event.Sequence > afterSequence) {
            events.push_back(event);
        }
    }
    return events;
}

void StopRequestWatchers() {
    Hub& hub = TheHub();
    {
        std::lock_guard lock(hub.lock);
        // Set under the lock, so a watcher about to sleep cannot miss it.
        hub.stopped = true;
    }
    hub.changed.notify_all();
}

void ResumeRequestWatchers() {
    Hub& hub = TheHub();
    std::lock_guard lock(hub.lock);
    hub.stopped = false;
}

TRequestCounts RequestCounts() {
    Hub& hub = TheHub();
    std::lock_guard lock(hub.lock);
    TRequestCounts counts = hub.counts;
    counts.LastSequence = hub.sequence;
    return counts;
}

void CountEncoderFailure(int code) {
    Hub& hub = TheHub();
    std::lock_guard lock(hub.lock);
    ++hub.counts.EncoderFailures[std::to_string(code)];
}
