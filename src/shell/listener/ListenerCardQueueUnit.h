#pragma once
// The encoder's queue: the card work of the requests takes its turns at the
// encoder one at a time, in the order the requests were checked, on the
// crew's threads.
//
// There is one card encoder, so card work can only take turns at it;
// everything else a request needs (reading, logging and checking it, writing
// its answer) is done by the crew beside the turns. A request's card work
// whose turn can come at once takes it on the thread that checked the
// request; otherwise it waits here without holding a thread, and when the
// turn before it ends, its own turn begins on another thread of the crew
// while the thread of the turn that ended goes on to write its answer. So a
// request that needs no card never waits for one, at most one crew thread is
// at the encoder, and a card waits only for the cards before it.
//
// At shutdown the turn in progress finishes; the work still waiting is
// dropped at once (each is told, so that it can log and close its
// connection), and so is work that comes later.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace listener {

class CardQueue {
public:
    using Step = std::function<void()>;
    struct Item {
        Step turn;  // at the encoder
        Step after; // right after the turn, on the same thread; ends its crew job
        Step drop;  // instead of both, when the queue stops first
    };

    // `handOver` runs a step on another thread of the crew, as a job of
    // its own.
    explicit CardQueue(std::function<void(Step)> handOver) : handOver_(std::move(handOver)) {}
    CardQueue(const CardQueue&) = delete;
    CardQueue& operator=(const CardQueue&) = delete;

    // On a crew thread, inside a job: runs the item here (its turn, then
    // what comes after) when no turn is in progress, and returns true then;
    // otherwise queues it (or drops it once the queue has stopped) and
    // returns false.
    bool Push(Item item);

    // Drops the items still waiting (on the calling thread) and waits until
    // the turn in progress has ended. Items pushed from now on are dropped.
    void Stop();

private:
    // The item's turn, the next item's turn handed over, then its after.
    void Run(Item& item);

    std::function<void(Step)> handOver_;
    std::mutex mutex_;
    std::condition_variable turnEnded_;
    std::deque<Item> waiting_;
    bool inTurn_ = false; // from an item's turn until the next item's turn or none
    bool stopping_ = false;
};

} // namespace listener
