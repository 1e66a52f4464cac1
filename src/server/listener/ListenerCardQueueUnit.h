#pragma once
// The encoder's queue: the card work of the requests takes its turns at the
// encoder one at a time, in the order the requests were checked, on the
// crew's threads.
//
// There is one card encoder, so card work can only take turns at it;
// everything else a request needs (reading, logging and checking it, writing
// its answer) is done by the crew beside the turns. A request's card work
// whose turn can come at once takes it on the thread that checked it;
// otherwise it waits here without holding a thread, and when the turn before
// it ends, its own turn begins at once on the same thread, while what comes
// after the turn that ended (its answer) is handed to another thread of the
// crew: no thread's waking up stands between two turns. So a request
// that needs no card never waits for one, at most one crew thread is at the
// encoder, and a card waits only for the cards before it.
//
// Card work is only done for a client that can still be answered: just
// before its turn, work whose client has gone, or whose deadline has passed,
// is dropped instead (each is told why, so that it can log and close its
// connection) and the turn goes to the next. Only work that waited is looked
// at for its client: work whose turn comes at once, on the thread that has
// just read and checked its request, is not. Work still waiting at its
// deadline is taken out then (TakeExpired), so that its client is not kept
// waiting for a turn that can no longer do it any good.
//
// At shutdown the turn in progress finishes; the work still waiting is
// dropped at once, and so is work that comes later, and work handed to a
// thread whose turn has not begun.

#include "server/ListenerUnit.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace listener {

using Clock = std::chrono::steady_clock;

class CardQueue {
public:
    using Step = std::function<void()>;
    struct Item {
        Step turn; // at the encoder
        // Right after the turn: on the same thread when no other item waits,
        // otherwise handed over as a crew job of its own; ends its crew job.
        Step after;
        // Instead of both, when the item is dropped.
        std::function<void(TCardDropReason why)> drop;
        // Dropped instead of run once this has passed.
        Clock::time_point deadline = Clock::time_point::max();
        // Looked at just before the turn: true when the client has gone.
        std::function<bool()> clientGone;
    };

    // `handOver` runs a step on another thread of the crew, as a job of its
    // own; `endJob` ends such a job when every item it came to was dropped.
    // `expireAt` is told the deadline of an item that begins to wait when
    // no sweep is due by then (its deadline is earlier than every one
    // told since the last TakeExpired): TakeExpired is due then, and its
    // caller sweeps again at the `next` it gives.
    CardQueue(std::function<void(Step)> handOver, Step endJob,
              std::function<void(Clock::time_point)> expireAt)
        : handOver_(std::move(handOver)), endJob_(std::move(endJob)),
          expireAt_(std::move(expireAt)) {}
    CardQueue(const CardQueue&) = delete;
    CardQueue& operator=(const CardQueue&) = delete;

    // On a crew thread, inside a job: runs the item here (its turn, then
    // what comes after) when no turn is in progress, and returns true then;
    // otherwise queues it, or drops it (the queue has stopped, or its client
    // has gone), and returns false. Not `here`: an item whose turn can come
    // at once is handed over to another thread instead (handOver), and
    // false is returned.
    bool Push(Item item, bool here = true);

    // Takes out the waiting items whose deadline is `now` or earlier, for
    // the caller to drop (Drop); `next` is the earliest deadline of those
    // left, Clock::time_point::max() when none is left.
    std::vector<Item> TakeExpired(Clock::time_point now, Clock::time_point& next);

    // Drops the items still waiting (on the calling thread) and waits until
    // the turn in progress has ended. Items pushed from now on are dropped.
    void Stop();

    // Tells the item why it is dropped; its own errors end there.
    static void Drop(Item& item, TCardDropReason why);

private:
    // Runs the items still wanted, `item` and the ones that wait after it
    // (dropping the others), one turn after the other: each one's after is
    // handed over while the next has its turn, and the last one's is run
    // here. False when none was wanted: the turn has ended.
    // `firstWaited`: false when `item` takes its turn at once on the thread
    // that read and checked its request; its client is then not looked at
    // again (it was read a moment ago).
    bool Run(Item& item, bool firstWaited = true);
    // Why the item is to be dropped instead of run, if it is: the queue has
    // stopped, its client has gone (looked at only when `waited`), or its
    // deadline has passed.
    std::optional<TCardDropReason> WhyNotRun(const Item& item, bool waited);

    std::function<void(Step)> handOver_;
    Step endJob_;
    std::function<void(Clock::time_point)> expireAt_;
    std::mutex mutex_;
    std::condition_variable turnEnded_;
    std::deque<Item> waiting_;
    bool inTurn_ = false; // from an item's turn until the next item's turn or none
    bool stopping_ = false;
    // The earliest deadline expireAt_ has been told of since the last
    // TakeExpired (whose caller's sweep then comes at its `next`): no
    // waiting item's deadline is earlier; max() when no sweep is due.
    Clock::time_point sweepAt_ = Clock::time_point::max();
};

} // namespace listener
