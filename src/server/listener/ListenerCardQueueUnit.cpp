#include "server/listener/ListenerCardQueueUnit.h"

#include <algorithm>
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

// Why the item is not to be run, if it is not. `waited`: it did not take its
// turn at once on the thread that read and checked its request; only then
// is its client looked at (a system call) before the turn.
std::optional<TCardDropReason> Unwanted(const CardQueue::Item& item, bool waited = true) {
    try {
        if (waited && item.clientGone && item.clientGone()) {
            return TCardDropReason::ClientGone;
        }
    } catch (...) {
        return TCardDropReason::ClientGone;
    }
    if (Clock::now() >= item.deadline) {
        return TCardDropReason::WaitedTooLong;
    }
    return std::nullopt;
}

} // namespace

void CardQueue::Drop(Item& item, TCardDropReason why) {
    try {
        if (item.drop) {
            item.drop(why);
        }
    } catch (...) {
    }
}

bool CardQueue::Push(Item item, bool here) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        Drop(item, TCardDropReason::ListenerStopped);
        return false;
    }
    if (inTurn_) {
        // Deadlines are counted from the checks, and a card that waited
        // for its room joins behind cards checked after it: its deadline
        // may come before theirs.
        const Clock::time_point deadline = item.deadline;
        const bool earlier = deadline < sweepAt_;
        if (earlier) {
            sweepAt_ = deadline;
        }
        waiting_.push_back(std::move(item));
        lock.unlock();
        if (earlier && expireAt_) {
            expireAt_(deadline);
        }
        return false;
    }
    inTurn_ = true;
    lock.unlock();
    if (!here) {
        auto next = std::make_shared<Item>(std::move(item));
        handOver_([this, next] {
            if (!Run(*next)) {
                Call(endJob_);
            }
        });
        return false;
    }
    return Run(item, false);
}

std::vector<CardQueue::Item> CardQueue::TakeExpired(Clock::time_point now,
                                                    Clock::time_point& next) {
    std::vector<Item> expired;
    next = Clock::time_point::max();
    std::lock_guard lock(mutex_);
    // Deadlines come nearly in the order of the queue; each is looked at.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->deadline <= now) {
            expired.push_back(std::move(*it));
            it = waiting_.erase(it);
        } else {
            next = std::min(next, it->deadline);
            ++it;
        }
    }
    // The caller's next sweep comes then.
    sweepAt_ = next;
    return expired;
}

void CardQueue::Stop() {
    std::deque<Item> dropped;
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
    lock.unlock();
    for (Item& item : dropped) {
        Drop(item, TCardDropReason::ListenerStopped);
    }
    lock.lock();
    turnEnded_.wait(lock, [this] { return !inTurn_; });
}

std::optional<TCardDropReason> CardQueue::WhyNotRun(const Item& item, bool waited) {
    {
        // Work handed to a thread before the stop, whose turn had not
        // begun, is dropped like the work that waited here.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return TCardDropReason::ListenerStopped;
        }
    }
    return Unwanted(item, waited);
}

bool CardQueue::Run(Item& first, bool firstWaited) {
    Item* item = &first;
    Item taken;
    bool waited = firstWaited;
    for (;;) {
        while (const std::optional<TCardDropReason> why = WhyNotRun(*item, waited)) {
            // No turn for it: the next waiting item is looked at here.
            Drop(*item, *why);
            std::unique_lock lock(mutex_);
            if (waiting_.empty()) {
                inTurn_ = false;
                lock.unlock();
                turnEnded_.notify_all();
                return false;
            }
            taken = std::move(waiting_.front());
            waiting_.pop_front();
            item = &taken;
            waited = true;
        }
        Call(item->turn);
        std::unique_lock lock(mutex_);
        if (waiting_.empty()) {
            inTurn_ = false;
            lock.unlock();
            turnEnded_.notify_all();
            Call(item->after);
            return true;
        }
        // The next item's turn begins here at once, so that no thread's
        // waking up stands between two turns; what comes after this one
        // goes to another thread of the crew.
        Item next = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        auto done = std::make_shared<Item>(std::move(*item));
        handOver_([done] { Call(done->after); });
        taken = std::move(next);
        item = &taken;
        waited = true;
    }
}

} // namespace listener
