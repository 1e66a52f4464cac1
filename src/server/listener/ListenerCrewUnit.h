#pragma once
// The listener's crew: a few threads that take turns at the I/O and check
// the requests as they come, and run the card work of the requests in its
// turns (ListenerCardQueueUnit.h).
//
// At any time one thread of the crew leads: it runs the io_context, so it
// accepts, reads every connection, runs the time-outs and closes the
// connections. The others are free, or busy with a request. A request whose
// bytes are complete is checked by the leader itself when no other request
// is being checked, which is the common case: handing each request to
// another thread would cost more than checking it. A leader that has been on
// one request for kHeldUp (the log file is locked by another program, the
// disk is slow) is relieved: a free thread takes the lead, and the old leader
// finishes its request and then is free. So the I/O never waits for a
// request longer than kHeldUp, and a connection waiting for its bytes costs
// no thread. A request that comes while another is being checked waits in a
// queue for a free thread (taken one at a time while the busy threads keep
// up). The queue is not bounded: a request is never dropped, and the
// requests in it are bounded by the number of open connections.

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace listener {

using Clock = std::chrono::steady_clock;

// A thread that has been on one request this long is held up: a leader is
// relieved of the lead, and a waiting request goes to a free thread.
constexpr std::chrono::milliseconds kHeldUp{10};

// A free thread keeps watch until requests have stopped coming for this
// long; so the watch is not set up anew for every request.
constexpr std::chrono::seconds kWatchSpell{1};

class Crew {
public:
    using Job = std::function<void()>;

    Crew(asio::io_context& io, std::size_t threads) : io_(io), started_(threads, kFree) {}
    ~Crew() { Join(); }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    void Start();

    // On the leader, inside a completion: runs the job now, on this thread,
    // when no other job is running; queues it otherwise.
    // The job ends with EndJob().
    void Submit(Job job);

    // Any thread: the job runs on the first free thread that is not
    // leading, at once (ahead of the queue). The job ends with EndJob().
    void Post(Job job);

    // On a job's thread, when the job is about to wait (WaitNotice.h): the
    // job counts as held up from now on, so its lead and the requests queued
    // behind it go to free threads during the wait.
    void JobWaits();

    // At the end of a job, on its thread: true when this thread (still)
    // leads, so that the job's I/O may go on here; then the lead is this
    // thread's again for good. A job that raises before it is ended here
    // is ended when the error leaves it.
    bool EndJob();

    // Any thread but the crew's: waits until every job submitted has ended;
    // from now on a waiting job goes to the first free thread.
    void WaitUntilIdle();

    // Waits for the threads, which end once the io_context has run out of
    // work and every job has ended.
    void Join();

private:
    static constexpr Clock::time_point kFree = Clock::time_point::min();
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    static std::size_t& SelfSlot();
    static std::size_t Self() { return SelfSlot(); }
    // True on a thread from its job's start until its EndJob().
    static bool& JobRunning();
    class JobScope;

    // mutex_ held.
    std::size_t BusyCount() const;
    std::size_t FreshCount(Clock::time_point now) const;
    bool LeaderHeldUp(Clock::time_point now) const;

    void Run(std::size_t self);

    asio::io_context& io_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    std::deque<Job> posted_;                 // taken ahead of queue_, at once
    std::vector<Clock::time_point> started_; // per thread: its job's start, or kFree
    std::size_t leader_ = kNone;
    Clock::time_point lastJob_;
    bool watching_ = false;    // a free thread keeps watch
    std::size_t sleeping_ = 0; // free threads not keeping watch
    bool stopping_ = false;
    bool ioDone_ = false;
    std::vector<std::thread> threads_;
};

} // namespace listener
