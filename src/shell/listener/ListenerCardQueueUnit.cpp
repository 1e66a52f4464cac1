/*
 * Passes a single turn from item to item: Push starts it or queues behind it, Run hands it on,
 * Stop empties the queue. The mutex guards the deque and both flags, and is released before any
 * step runs.
 */
#include "shell/listener/ListenerCardQueueUnit.h"

#include <memory>
#include <utility>

namespace listener {

namespace {

// A step's own errors end that step only.
void Call(const CardQueue::Step& step) {
    try {
        if (step) {
            step();
        }
    } catch (...) {
    }
}

} // namespace

bool CardQueue::Push(Item item) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        Call(item.drop);
        return false;
    }
    if (inTurn_) {
        waiting_.push_back(std::move(item));
        return false;
    }
    // Set before unlocking, so a Push arriving during this turn queues instead of running beside
    // it.
    inTurn_ = true;
    lock.unlock();
    Run(item);
    return true;
}

void CardQueue::Stop() {
    std::deque<Item> dropped;
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
    lock.unlock();
    for (const Item& item : dropped) {
        Call(item.drop);
    }
    // The wait covers the turn only: an item's after step may still be running when Stop returns.
    lock.lock();
    turnEnded_.wait(lock, [this] { return !inTurn_; });
}

// With B and C waiting behind A, A's Run hands over B, and B's Run later hands over C.
void CardQueue::Run(Item& item) {
    Call(item.turn);
    std::unique_lock lock(mutex_);
    if (waiting_.empty()) {
        inTurn_ = false;
        lock.unlock();
        turnEnded_.notify_all();
    } else {
        // The turn goes straight to the next item; it stays in progress.
        auto next = std::make_shared<Item>(std::move(waiting_.front()));
        waiting_.pop_front();
        lock.unlock();
        handOver_([this, next] { Run(*next); });
    }
    // Runs last, so a slow after step does not delay the next turn.
    Call(item.after);
}

} // namespace listener
