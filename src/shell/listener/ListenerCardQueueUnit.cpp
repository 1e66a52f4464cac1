#include "shell/listener/ListenerCardQueueUnit.h"

#include <utility>

namespace listener {

namespace {

// An item's own errors end that item only.
void Call(const std::function<void()>& step) {
    try {
        if (step) {
            step();
        }
    } catch (...) {
    }
}

} // namespace

void CardQueue::Start() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
}

void CardQueue::Push(Item item) {
    std::unique_lock lock(mutex_);
    if (stopping_ || !thread_.joinable()) {
        lock.unlock();
        Call(item.drop);
        return;
    }
    waiting_.push_back(std::move(item));
    lock.unlock();
    wake_.notify_one();
}

void CardQueue::Stop() {
    std::deque<Item> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(waiting_);
    }
    wake_.notify_one();
    for (const Item& item : dropped) {
        Call(item.drop);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void CardQueue::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) {
            return;
        }
        Item item = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        Call(item.run);
        item = Item{};
        lock.lock();
    }
}

} // namespace listener
