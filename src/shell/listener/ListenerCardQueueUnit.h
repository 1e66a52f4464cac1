#pragma once
// The encoder's queue: the card operations of the requests, run one at a
// time on a thread of their own, in the order their requests were checked.
//
// There is one card encoder, so card operations can only take turns at it;
// everything else a request needs (reading it, logging it, checking it) is
// done by the crew as it comes. So a request that needs no card never waits
// for one, and a card operation waits only for the card operations before
// it.
//
// At shutdown the operation in progress finishes; those still waiting are
// dropped at once (each is told, so that it can log and close its
// connection), and the thread ends.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace listener {

class CardQueue {
public:
    struct Item {
        std::function<void()> run;  // on the queue's thread, in its turn
        std::function<void()> drop; // instead of run, when the queue stops first
    };

    CardQueue() = default;
    // Stops the queue when it is running.
    ~CardQueue() { Stop(); }
    CardQueue(const CardQueue&) = delete;
    CardQueue& operator=(const CardQueue&) = delete;

    void Start();

    // Any thread. Once the queue has stopped, the item is dropped at once,
    // on the calling thread.
    void Push(Item item);

    // Drops the items still waiting (on the calling thread), waits for the
    // one in progress and ends the thread.
    void Stop();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace listener
