#include "server/ListenerUnit.h"

#include "server/listener/ListenerAcceptorUnit.h"
#include "server/listener/ListenerCardQueueUnit.h"
#include "server/listener/ListenerConnectionUnit.h"
#include "server/listener/ListenerCrewUnit.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <future>
#include <limits>
#include <stdexcept>
#include <sys/resource.h>
#include <utility>

// The listener is put together from four parts, each in src/server/listener/:
// the crew of threads (ListenerCrewUnit), the encoder's queue
// (ListenerCardQueueUnit), the connections with their lists and the sweep
// (ListenerConnectionUnit), and the acceptors (ListenerAcceptorUnit). The
// arrangement follows the shape of Asio's HTTP server example: a server owns
// the io_context, the acceptors and the open connections.

using namespace listener;

class TListener::Server {
public:
    Server(const TRequestHandler& handler, std::chrono::milliseconds idleTimeout,
           std::size_t workerCount, const TListenerLimits& limits)
        : clients_(std::max<std::size_t>(limits.MaxClientConnections, 1), limits.ReportRefused,
                   ConnectionCapFor(limits.MaxConnections, CurrentOpenFilesLimit())),
          crew_(context_.io, std::max<std::size_t>(workerCount, 1) + 1),
          cards_([this](CardQueue::Step step) { crew_.Post(std::move(step)); },
                 [this] { crew_.EndJob(); },
                 [this](Clock::time_point deadline) {
                     asio::post(context_.io,
                                [this, deadline] { ArmCardSweep(context_, deadline); });
                 }),
          acceptors_(context_) {
        context_.crew = &crew_;
        context_.cards = &cards_;
        context_.allowed = limits.AllowedClients;
        context_.clients = &clients_;
        context_.descriptorCeiling = DescriptorCeiling();
        context_.handler = &handler;
        context_.idleTimeout = idleTimeout;
        context_.lingerTimeout = std::min(idleTimeout, kMaxLinger);
        context_.cardWaitTimeout = std::max(limits.CardWaitTimeout, std::chrono::milliseconds(1));
        context_.sweep = std::make_unique<asio::steady_timer>(context_.io);
        context_.cardSweep = std::make_unique<asio::steady_timer>(context_.io);
        context_.waitLook = std::make_unique<asio::steady_timer>(context_.io);
    }

    ~Server() {
        if (running_) {
            Shutdown();
        }
    }

    void Listen(std::uint16_t port) { acceptors_.Listen(port); }

    void Run() {
        acceptors_.Run();
        crew_.Start();
        running_ = true;
    }

    void Shutdown() {
        // Stop accepting and close the connections still reading (or
        // draining after their answer).
        std::promise<void> stopped;
        asio::post(context_.io, [this, &stopped] {
            context_.stopping = true;
            acceptors_.Close();
            CloseAll(context_.reading);
            CloseAll(context_.lingering);
            // The cards waiting for their rooms are dropped; one being
            // looked at is dropped as it comes back.
            DropWaiting(context_);
            stopped.set_value();
        });
        stopped.get_future().wait();
        // Drop the card work still waiting and let the turn in progress
        // finish; work checked from now on is dropped as it comes.
        cards_.Stop();
        // Wait for the requests being checked and the answer of the last
        // turn. Each connection is closed on the leader when its request
        // is done.
        crew_.WaitUntilIdle();
        asio::post(context_.io, [this] {
            CloseAll(context_.reading);
            CloseAll(context_.lingering);
            DropWaiting(context_);
            context_.sweep->cancel();
            context_.cardSweep->cancel();
        });
        work_.reset();
        crew_.Join();
        running_ = false;
    }

    std::uint16_t Port() const { return acceptors_.Port(); }
    std::uint64_t RefusedCount() const { return clients_.RefusedCount(); }
    std::uint64_t ReplacedCount() const { return clients_.ReplacedCount(); }
    std::size_t MaxConnections() const { return clients_.MaxConnections(); }

private:
    // The lowest descriptor a connection may not keep: the open-files limit
    // less the reserve. Descriptors are handed out lowest first, so a
    // connection that gets one at or above it finds no more than the reserve
    // free.
    static int DescriptorCeiling() {
        const std::uint64_t limit = CurrentOpenFilesLimit();
        if (limit > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return std::numeric_limits<int>::max();
        }
        return static_cast<int>(limit - DescriptorReserveFor(limit));
    }

    // The soft limit of open files; the largest number when unlimited or
    // unknown.
    static std::uint64_t CurrentOpenFilesLimit() {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return limit.rlim_cur;
    }

    // Outlives the context, whose last connections may go with it.
    TClientTable clients_;
    ServerContext context_;
    Crew crew_;
    CardQueue cards_;
    Acceptors acceptors_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ =
        asio::make_work_guard(context_.io);
    bool running_ = false;
};

TListener::TListener(TRequestHandler handler, std::chrono::milliseconds idleTimeout,
                     std::size_t workerCount)
    : handler_(std::move(handler)), idleTimeout_(idleTimeout), workerCount_(workerCount) {}

TListener::~TListener() {
    Stop();
}

void TListener::Start(std::uint16_t port) {
    if (server_) {
        throw std::logic_error("the listener is already active");
    }
    RaiseOpenFilesLimit();
    auto server = std::make_unique<Server>(handler_, idleTimeout_, workerCount_, limits_);
    server->Listen(port);
    server->Run();
    server_ = std::move(server);
}

void TListener::Stop() {
    if (server_) {
        server_->Shutdown();
        server_.reset();
    }
}

bool TListener::Active() const {
    return server_ != nullptr;
}

std::uint16_t TListener::Port() const {
    return server_ ? server_->Port() : 0;
}

std::uint64_t TListener::RefusedCount() const {
    return server_ ? server_->RefusedCount() : 0;
}

std::uint64_t TListener::ReplacedCount() const {
    return server_ ? server_->ReplacedCount() : 0;
}

std::size_t TListener::MaxConnections() const {
    return server_ ? server_->MaxConnections() : 0;
}

bool RaiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur == limit.rlim_max) {
        return true;
    }
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::uint64_t ListenerOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    // An unlimited hard limit is beyond what the soft one can be raised to.
    const rlim_t limitRaisedTo = limit.rlim_max == RLIM_INFINITY ? limit.rlim_cur : limit.rlim_max;
    return limitRaisedTo == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(limitRaisedTo);
}
