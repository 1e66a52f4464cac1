#include "server/listener/ListenerCrewUnit.h"

#include "platform/WaitNotice.h"

namespace listener {

void Crew::Start() {
    for (std::size_t i = 0; i < started_.size(); ++i) {
        threads_.emplace_back([this, i] { Run(i); });
    }
}

// A job's thread while it runs: marks the thread free at the job's end if
// the job has not (it raised before its EndJob), so that it does not count
// as busy for ever, which would keep the stop waiting.
class Crew::JobScope {
public:
    explicit JobScope(Crew& crew) : crew_(crew) { JobRunning() = true; }
    ~JobScope() {
        if (JobRunning()) {
            crew_.EndJob();
        }
    }
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;

private:
    Crew& crew_;
};

bool& Crew::JobRunning() {
    thread_local bool running = false;
    return running;
}

void Crew::Submit(Job job) {
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    lastJob_ = now;
    if (queue_.empty() && BusyCount() == 0 && !stopping_) {
        started_[Self()] = now;
        // A free thread keeps watch over the lead while the job runs;
        // one is already watching unless the crew has been idle.
        const bool wake = !watching_ && sleeping_ > 0;
        lock.unlock();
        if (wake) {
            wake_.notify_one();
        }
        const JobScope scope(*this);
        job();
        return;
    }
    queue_.push_back(std::move(job));
    const bool wake = stopping_ || FreshCount(now) == 0 || (!watching_ && sleeping_ > 0);
    lock.unlock();
    if (wake) {
        wake_.notify_one();
    }
}

void Crew::Post(Job job) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(job));
    }
    wake_.notify_one();
}

bool Crew::EndJob() {
    JobRunning() = false;
    std::lock_guard lock(mutex_);
    const std::size_t self = Self();
    started_[self] = kFree;
    if (!queue_.empty() || !posted_.empty()) {
        wake_.notify_one();
    }
    if (queue_.empty() && posted_.empty() && BusyCount() == 0) {
        idle_.notify_all();
    }
    return leader_ == self;
}

void Crew::JobWaits() {
    std::unique_lock lock(mutex_);
    const std::size_t self = Self();
    if (self == kNone || started_[self] == kFree) {
        return;
    }
    const auto now = Clock::now();
    if (now - started_[self] >= kHeldUp) {
        return; // already taken as held up
    }
    started_[self] = now - kHeldUp;
    // One free thread for the lead, one for each request waiting.
    const std::size_t wanted = (leader_ == self ? 1 : 0) + queue_.size();
    lock.unlock();
    for (std::size_t i = 0; i < wanted; ++i) {
        wake_.notify_one();
    }
}

void Crew::WaitUntilIdle() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    idle_.wait(lock, [this] { return queue_.empty() && posted_.empty() && BusyCount() == 0; });
}

void Crew::Join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

std::size_t& Crew::SelfSlot() {
    thread_local std::size_t self = kNone;
    return self;
}

std::size_t Crew::BusyCount() const {
    std::size_t busy = 0;
    for (const auto& since : started_) {
        busy += since != kFree ? 1 : 0;
    }
    return busy;
}

std::size_t Crew::FreshCount(Clock::time_point now) const {
    std::size_t fresh = 0;
    for (const auto& since : started_) {
        fresh += since != kFree && now - since < kHeldUp ? 1 : 0;
    }
    return fresh;
}

bool Crew::LeaderHeldUp(Clock::time_point now) const {
    return leader_ != kNone && started_[leader_] != kFree && now - started_[leader_] >= kHeldUp;
}

void Crew::Run(std::size_t self) {
    SelfSlot() = self;
    SetWaitNotice([](void* crew) { static_cast<Crew*>(crew)->JobWaits(); }, this);
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = Clock::now();
        if (started_[self] == kFree && !ioDone_ &&
            (leader_ == kNone || (leader_ != self && LeaderHeldUp(now)))) {
            // The lead is free, or its holder is held up: take it.
            leader_ = self;
            if (!posted_.empty()) {
                wake_.notify_one(); // a posted job needs another thread
            }
        }
        if (leader_ == self) {
            lock.unlock();
            std::size_t ran = 1;
            try {
                ran = io_.run_one();
            } catch (...) {
                // An error escaping one connection's completion must
                // not stop the others: go on running.
            }
            lock.lock();
            if (ran == 0) {
                // Out of work: the listener has stopped.
                ioDone_ = true;
                leader_ = kNone;
                wake_.notify_all();
            }
            continue;
        }
        const bool posted = !posted_.empty();
        if (posted || (!queue_.empty() && (stopping_ || FreshCount(now) == 0))) {
            std::deque<Job>& from = posted ? posted_ : queue_;
            Job job = std::move(from.front());
            from.pop_front();
            started_[self] = now;
            lock.unlock();
            try {
                const JobScope scope(*this);
                job(); // ends with EndJob()
            } catch (...) {
                // A job catches its request's errors; what is left (no
                // memory) ends that job only.
            }
            job = nullptr;
            lock.lock();
            continue;
        }
        if (ioDone_ && queue_.empty() && posted_.empty() && BusyCount() == 0) {
            return;
        }
        if (!watching_ && (BusyCount() > 0 || now - lastJob_ < kWatchSpell)) {
            // While requests come, one free thread looks every kHeldUp
            // whether the lead or a waiting request needs it.
            watching_ = true;
            wake_.wait_for(lock, kHeldUp);
            watching_ = false;
        } else {
            ++sleeping_;
            wake_.wait(lock);
            --sleeping_;
        }
    }
}

} // namespace listener
