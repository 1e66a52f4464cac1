// The listener's stop against its own parts: the crew's threads and the
// encoder's queue. A stop returns once the work in progress has ended, and
// card work whose turn has not begun is dropped, not written.

#include "server/listener/ListenerCardQueueUnit.h"
#include "server/listener/ListenerCrewUnit.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs `stop` on a thread of its own and waits for it at most `limit`. A
// stop that never returns ends this test program, since nothing else could
// end it.
void ExpectReturnsWithin(const std::function<void()>& stop, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([stop, done] {
        stop();
        done->set_value();
    }).detach();
    if (returned.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the stop has not returned after " << limit.count() << " s";
        std::fflush(stdout);
        std::_Exit(1);
    }
}

// A job that raises before it has ended (say, for want of memory) must not
// leave its thread counted as busy: the stop waits for busy threads.
TEST(ListenerStopTest, AJobThatRaisesBeforeItsEndDoesNotHoldUpTheStop) {
    for (const bool onTheLeader : {false, true}) {
        SCOPED_TRACE(onTheLeader ? "submitted on the leader" : "posted to a free thread");
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        listener::Crew crew(io, 3);
        crew.Start();
        auto raised = std::make_shared<std::promise<void>>();
        const listener::Crew::Job job = [raised] {
            raised->set_value();
            throw std::runtime_error("no memory");
        };
        if (onTheLeader) {
            asio::post(io, [&crew, job] { crew.Submit(job); });
        } else {
            crew.Post(job);
        }
        ASSERT_EQ(raised->get_future().wait_for(10s), std::future_status::ready);
        // Other work still runs, and the stop returns.
        std::promise<void> ran;
        crew.Post([&] {
            ran.set_value();
            crew.EndJob();
        });
        EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
        ExpectReturnsWithin([&] { crew.WaitUntilIdle(); }, 10s);
        work.reset();
        ExpectReturnsWithin([&] { crew.Join(); }, 10s);
    }
}

// Card work handed to a thread of the crew (its turn could come at once)
// whose thread has not begun it when the stop comes is dropped as the
// listener stops, not written during the stop.
TEST(ListenerStopTest, CardWorkHandedToAThreadButNotBegunIsDroppedAtTheStop) {
    using listener::CardQueue;
    std::mutex mutex;
    std::vector<CardQueue::Step> handed; // to a thread that has not begun yet
    CardQueue cards(
        [&](CardQueue::Step step) {
            const std::lock_guard lock(mutex);
            handed.push_back(std::move(step));
        },
        [] {}, [](listener::Clock::time_point) {});

    std::atomic<bool> written{false};
    std::promise<TCardDropReason> dropped;
    CardQueue::Item item;
    item.turn = [&] { written = true; };
    item.drop = [&](TCardDropReason why) { dropped.set_value(why); };
    EXPECT_FALSE(cards.Push(std::move(item), false));
    ASSERT_EQ(handed.size(), 1u);

    // The stop begins, and waits for the work handed over. Work pushed now
    // is dropped by the stop, whether it comes before or after it: once
    // it is, the stop has begun.
    std::thread stopping([&] { cards.Stop(); });
    std::promise<TCardDropReason> probeDropped;
    CardQueue::Item probe;
    probe.turn = [] {};
    probe.drop = [&](TCardDropReason why) { probeDropped.set_value(why); };
    cards.Push(std::move(probe));
    EXPECT_EQ(probeDropped.get_future().get(), TCardDropReason::ListenerStopped);

    // Only now does the thread come to the work handed to it.
    CardQueue::Step begin;
    {
        const std::lock_guard lock(mutex);
        begin = handed.front();
    }
    begin();
    stopping.join();
    EXPECT_FALSE(written) << "written during the stop";
    std::future<TCardDropReason> why = dropped.get_future();
    ASSERT_EQ(why.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(why.get(), TCardDropReason::ListenerStopped);
}

} // namespace
