#include "server/listener/ListenerConnectionUnit.h"

#include "doorlock/RequestEventUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <iterator>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace listener {

namespace {
void LookAtOldestLingering(ServerContext& context);
} // namespace

Connection::~Connection() {
    if (fd_ >= 0 && !socket_) {
        ::close(fd_);
    } // else closed already, or the reactor's socket closes it
    context_.clients->Close(*this);
}

void Connection::Start() {
    if (state_ == State::Closed) {
        return; // replaced by a newer connection before it started
    }
    Enter(State::Reading, context_.idleTimeout);
    ReadRequest();
}

void Connection::Close() {
    if (state_ == State::Closed) {
        return;
    }
    if (inList_) {
        List().erase(position_);
        inList_ = false;
    }
    state_ = State::Closed;
    if (socket_) {
        std::error_code ignored;
        socket_->close(ignored); // a pending wait ends aborted
    } else {
        ::close(fd_);
    }
    fd_ = -1;
    context_.clients->Close(*this);
}

void Connection::GiveWay() {
    if (state_ == State::Lingering) {
        ClientGone(); // what the client sent is discarded
    }
    Close();
}

bool Connection::ClientReset() const {
    // A reset (or a failed connection) leaves the socket with an error and
    // shut both ways: POLLERR, POLLHUP. The end of the client's stream
    // alone (POLLRDHUP) is not enough: many clients close their sending
    // side once the request is sent, and wait for the answer.
    pollfd look{fd_, 0, 0};
    if (::poll(&look, 1, 0) < 0) {
        return false;
    }
    return (look.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool Connection::ClientGone() {
    // A bounded look, so that a client that keeps sending cannot keep the
    // leader here.
    for (int reads = 0; reads < 16; ++reads) {
        std::size_t n = 0;
        if (!ReadNow(context_.discard.data(), context_.discard.size(), n)) {
            return false;
        }
        if (n == 0) {
            return true;
        }
    }
    return false;
}

void Connection::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw std::system_error(errno, std::system_category(), "send");
        }
        pollfd writable{fd_, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(kMaxLinger.count())) <= 0) {
            throw std::system_error(std::make_error_code(std::errc::timed_out), "send");
        }
    }
}

void Connection::Enter(State state, std::chrono::milliseconds timeout) {
    state_ = state;
    ConnectionList& list = List();
    list.push_back(shared_from_this());
    position_ = std::prev(list.end());
    inList_ = true;
    deadline_ = Clock::now() + timeout;
}

void Connection::LeaveLists() {
    if (inList_) {
        List().erase(position_);
        inList_ = false;
    }
    state_ = State::Handling;
    context_.clients->Busy(*this);
}

bool Connection::ReadNow(char* into, std::size_t size, std::size_t& n) {
    for (;;) {
        const ssize_t got = ::recv(fd_, into, size, MSG_DONTWAIT);
        if (got >= 0) {
            n = static_cast<std::size_t>(got);
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false;
        }
        n = 0;
        return true;
    }
}

void Connection::WaitReadable(void (Connection::*next)()) {
    if (!socket_) {
        std::error_code ec;
        auto socket = std::make_unique<tcp::socket>(context_.io);
        socket->assign(protocol_, fd_, ec);
        if (ec) {
            Close();
            return;
        }
        socket_ = std::move(socket);
    }
    socket_->async_wait(tcp::socket::wait_read,
                        [self = shared_from_this(), next](std::error_code ec) {
                            if (!ec) {
                                ((*self).*next)();
                            }
                        });
}

namespace {

// Closes the reading connections whose deadline has passed, and the
// lingering ones whose client has closed or whose deadline has passed; then
// waits for the next deadline, or the next look at the lingering ones
// (leader).
void Sweep(ServerContext& context) {
    context.sweepArmed = false;
    const auto now = Clock::now();
    // The reading list is in the order of its deadlines.
    while (!context.reading.empty() && context.reading.front()->Deadline() <= now) {
        // Treated like a client that went away.
        const ConnectionPtr connection = context.reading.front();
        connection->Close();
    }
    bool look = false;
    for (auto it = context.lingering.begin(); it != context.lingering.end();) {
        const ConnectionPtr connection = *it++;
        if (connection->Deadline() <= now || (!connection->Waited() && connection->ClientGone())) {
            connection->Close();
        } else {
            look = look || !connection->Waited();
        }
    }
    if (!context.reading.empty()) {
        ArmSweep(context, context.reading.front()->Deadline());
    }
    if (!context.lingering.empty()) {
        ArmSweep(context, look ? now + kLingerLook : context.lingering.front()->Deadline());
    }
}

// Looks at a few of the connections that have lingered longest, as each new
// one joins them: their clients have mostly closed by then. So lingering
// connections are closed at the pace they come, a few at a time, instead of
// hundreds at one sweep while requests wait (leader).
void LookAtOldestLingering(ServerContext& context) {
    const auto since = Clock::now() + context.lingerTimeout - kLingerAge;
    int looked = 0;
    for (auto it = context.lingering.begin();
         it != context.lingering.end() && looked < kLingerLookAlong;) {
        const ConnectionPtr connection = *it++;
        // The list is in the order the connections came: the rest are
        // younger still.
        if (connection->Deadline() > since) {
            return;
        }
        if (connection->Waited()) {
            continue;
        }
        ++looked;
        if (connection->ClientGone()) {
            connection->Close();
        }
    }
}

// Drops the card work that has waited past its deadline, on a free crew
// thread, and waits for the next deadline (leader).
void SweepCards(ServerContext& context) {
    context.cardSweepArmed = false;
    Clock::time_point next;
    std::vector<CardQueue::Item> expired = context.cards->TakeExpired(Clock::now(), next);
    if (!expired.empty()) {
        auto items = std::make_shared<std::vector<CardQueue::Item>>(std::move(expired));
        context.crew->Post([&context, items] {
            for (CardQueue::Item& item : *items) {
                CardQueue::Drop(item, TCardDropReason::WaitedTooLong);
            }
            items->clear();
            context.crew->EndJob();
        });
    }
    if (next != Clock::time_point::max()) {
        ArmCardSweep(context, next);
    }
}

} // namespace

void ArmCardSweep(ServerContext& context, Clock::time_point deadline) {
    if (context.stopping || (context.cardSweepArmed && context.cardSweep->expiry() <= deadline)) {
        return;
    }
    context.cardSweepArmed = true;
    context.cardSweep->expires_at(deadline);
    context.cardSweep->async_wait([&context](std::error_code ec) {
        if (!ec) {
            SweepCards(context);
        }
    });
}

void ArmSweep(ServerContext& context, Clock::time_point deadline) {
    if (context.stopping || (context.sweepArmed && context.sweep->expiry() <= deadline)) {
        return;
    }
    context.sweepArmed = true;
    context.sweep->expires_at(deadline);
    context.sweep->async_wait([&context](std::error_code ec) {
        if (!ec) {
            Sweep(context);
        }
    });
}

void Connection::ReadRequest() {
    if (state_ != State::Reading) {
        return;
    }
    std::size_t n = 0;
    if (!ReadNow(context_.buffer.data(), context_.buffer.size(), n)) {
        // Nothing yet: wait until the socket is readable.
        ArmSweep(context_, deadline_);
        WaitReadable(&Connection::ReadRequest);
        return;
    }
    if (n == 0) {
        // The client closed before its 0x00, or the connection failed:
        // nothing is handled.
        Close();
        return;
    }
    switch (framer_.Feed(context_.buffer.data(), n)) {
    case RequestFramer::Result::NeedMore:
        if (!sending_) {
            // In the middle of its request: never closed for a newcomer.
            sending_ = true;
            context_.clients->Sending(*this);
        }
        // The deadline stays: a client that trickles its request byte by
        // byte is closed at the time-out all the same.
        ReadRequest();
        break;
    case RequestFramer::Result::Complete:
        // The bytes after the 0x00 are not part of the request. Handling
        // may take the lead from this thread: nothing may follow it here.
        Handle();
        break;
    case RequestFramer::Result::TooLong:
        Close();
        break;
    }
}

namespace {

// What a look at card work before it is queued found.
enum class Looked { Go, Wait, Failed };

// Asks the card work whether it may go on (TCardWork::Look); work decided
// without the encoder needs it no more.
Looked LookAt(TCardWork& card) {
    if (!card.Look) {
        return Looked::Go;
    }
    try {
        switch (card.Look()) {
        case TCardReadiness::Go:
            return Looked::Go;
        case TCardReadiness::Wait:
            return Looked::Wait;
        case TCardReadiness::Decided:
            card.NeedsEncoder = false;
            return Looked::Go;
        }
    } catch (...) {
        // The request ends unanswered, as when its check raises.
    }
    return Looked::Failed;
}

void ArmNextWaitLook(ServerContext& context) {
    if (context.waiting.empty() || context.looking) {
        return;
    }
    Clock::time_point next = Clock::time_point::max();
    for (const CardWait& wait : context.waiting) {
        next = std::min(next, wait.next);
    }
    ArmWaitLook(context, next);
}

// Looks at the waiting card work whose look is due (and at the work that
// began to wait before it), on a crew thread, one after the other in the
// order their waits began: work whose client has
// reset the connection is dropped; work that may go on is queued (or run, if
// decided) in that order; the rest is put back, its next look later
// (leader). One crew thread at a time looks, so the waits together never
// take more than that thread, and only while looking.
void LookAtWaiting(ServerContext& context) {
    context.waitLookArmed = false;
    if (context.looking || context.stopping) {
        return;
    }
    // Those due, and every one that began to wait before them: so work that
    // may go on goes in the order its waits began.
    const auto now = Clock::now();
    auto end = context.waiting.begin();
    for (auto it = context.waiting.begin(); it != context.waiting.end(); ++it) {
        if (it->next <= now) {
            end = std::next(it);
        }
    }
    auto due = std::make_shared<CardWaitList>();
    due->splice(due->end(), context.waiting, context.waiting.begin(), end);
    if (due->empty()) {
        ArmNextWaitLook(context);
        return;
    }
    context.looking = true;
    context.crew->Post([&context, due] {
        for (auto it = due->begin(); it != due->end();) {
            Connection& connection = *it->connection;
            if (connection.ClientReset()) {
                connection.DropCard(*it->work, TCardDropReason::ClientGone);
                it = due->erase(it);
                continue;
            }
            switch (LookAt(*it->work)) {
            case Looked::Wait:
                ++it;
                continue;
            case Looked::Go:
                connection.Go(it->work, false);
                break;
            case Looked::Failed:
                connection.EndRequestAside();
                break;
            }
            it = due->erase(it);
        }
        asio::post(context.io, [&context, due] {
            context.looking = false;
            const auto now = Clock::now();
            for (CardWait& wait : *due) {
                wait.pause = std::min(wait.pause * 2, kCardLookMost);
                wait.next = now + wait.pause;
            }
            context.waiting.merge(
                *due, [](const CardWait& a, const CardWait& b) { return a.order < b.order; });
            if (context.stopping) {
                DropWaiting(context);
            } else {
                ArmNextWaitLook(context);
            }
        });
        context.crew->EndJob();
    });
}

} // namespace

void ArmWaitLook(ServerContext& context, Clock::time_point deadline) {
    if (context.stopping || context.looking ||
        (context.waitLookArmed && context.waitLook->expiry() <= deadline)) {
        return;
    }
    context.waitLookArmed = true;
    context.waitLook->expires_at(deadline);
    context.waitLook->async_wait([&context](std::error_code ec) {
        if (!ec) {
            LookAtWaiting(context);
        }
    });
}

void DropWaiting(ServerContext& context) {
    CardWaitList dropped;
    dropped.swap(context.waiting);
    for (CardWait& wait : dropped) {
        wait.connection->DropCard(*wait.work, TCardDropReason::ListenerStopped);
    }
    if (context.waitLook) {
        context.waitLook->cancel();
    }
    context.waitLookArmed = false;
}

void Connection::Handle() {
    LeaveLists();
    context_.crew->Submit([this, self = shared_from_this()] {
        // Should its card have to wait, it waits in the order checks began.
        const std::uint64_t order = ++context_.waitOrder;
        TCardWork work;
        try {
            // Whose request it is, for the outcome the handler publishes.
            SetCurrentRequestClient(ClientAddressText(Address()));
            work = (*context_.handler)(DecodeWireText(framer_.Request()));
            // Its wait for the encoder counts from here, the end of its
            // check, whatever it waits for first (its room).
            cardDeadline_ = Clock::now() + context_.cardWaitTimeout;
        } catch (...) {
            // The request ends without an answer; nothing is shown or
            // logged, and no other connection notices.
        }
        if (!work) {
            EndRequest();
            return;
        }
        auto card = std::make_shared<TCardWork>(std::move(work));
        switch (LookAt(*card)) {
        case Looked::Go:
            Go(card, true);
            return;
        case Looked::Failed:
            EndRequest();
            return;
        case Looked::Wait:
            break;
        }
        // The card waits without this thread: the leader keeps it with the
        // other waiting ones.
        if (context_.crew->EndJob()) {
            Wait(std::move(card), order); // this thread leads: go on here
        } else {
            asio::post(context_.io, [self, card, order] { self->Wait(card, order); });
        }
    });
}

void Connection::Wait(std::shared_ptr<TCardWork> card, std::uint64_t order) {
    if (context_.stopping) {
        DropCard(*card, TCardDropReason::ListenerStopped);
        return;
    }
    CardWait wait;
    wait.connection = shared_from_this();
    wait.work = std::move(card);
    wait.order = order;
    wait.pause = kCardLookFirst;
    wait.next = Clock::now() + wait.pause;
    // Mostly the last; one checked at the same time may have come first.
    auto place = context_.waiting.end();
    while (place != context_.waiting.begin() && std::prev(place)->order > order) {
        --place;
    }
    const auto added = context_.waiting.insert(place, std::move(wait));
    ArmWaitLook(context_, added->next);
}

void Connection::Go(const std::shared_ptr<TCardWork>& card, bool here) {
    const ConnectionPtr self = shared_from_this();
    if (!card->NeedsEncoder) {
        if (!here) {
            context_.crew->Post([self, card] { self->Go(card, true); });
            return;
        }
        try {
            if (const TCardWork::TAnswer answer = card->Run()) {
                answer(*this);
            }
        } catch (...) {
            // As above: this request ends unanswered.
        }
        EndRequest();
        return;
    }
    // The card work takes its turn at the encoder; its queue item holds
    // the connection meanwhile.
    auto answer = std::make_shared<TCardWork::TAnswer>();
    // The log entries of the turn are written after it, while the next card
    // has its turn.
    auto held = std::make_shared<TLogHeld>();
    CardQueue::Item item;
    item.deadline = cardDeadline_;
    item.clientGone = [self] { return self->ClientReset(); };
    item.turn = [card, answer, held] {
        const TLogHold hold(*held);
        *answer = card->Run();
    };
    item.after = [self, answer, held] {
        held->WriteAll();
        try {
            if (*answer) {
                (*answer)(*self);
            }
        } catch (...) {
            // As above: this request ends unanswered.
        }
        self->EndRequest();
    };
    item.drop = [self, card](TCardDropReason why) { self->DropCard(*card, why); };
    if (!context_.cards->Push(std::move(item), here) && here) {
        // Waiting for its turn (or dropped): this job is done.
        context_.crew->EndJob();
    }
}

void Connection::DropCard(TCardWork& card, TCardDropReason why) {
    try {
        if (card.Dropped) {
            card.Dropped(why);
        }
    } catch (...) {
        // Its connection is closed all the same.
    }
    asio::post(context_.io, [self = shared_from_this()] { self->Finish(false); });
}

bool Connection::ShutDownToLinger() {
    // A client that sent nothing more than its request is closed at once:
    // the close sends the end of the answer after it. Bytes it sent that
    // are left unread would make the close reset the connection, and a
    // reset can destroy the answer before the client has read it: that
    // client gets the end of the answer by a shutdown, and the connection
    // lingers until it closes, what it sends discarded.
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0) {
        return false;
    }
    return ::shutdown(fd_, SHUT_WR) == 0;
}

void Connection::EndRequestAside() {
    const bool shutDown = ShutDownToLinger();
    asio::post(context_.io, [self = shared_from_this(), shutDown] { self->Finish(shutDown); });
}

void Connection::EndRequest() {
    // The end of the answer goes out at once.
    const bool shutDown = ShutDownToLinger();
    if (!shutDown && !socket_) {
        // Closed here: while it is handled no list holds it and the leader
        // does not touch it, and the reactor never knew its socket. Nothing
        // is left for the leader to do.
        Close();
        context_.crew->EndJob();
        return;
    }
    if (context_.crew->EndJob()) {
        Finish(shutDown); // this thread leads: go on here
    } else {
        asio::post(context_.io, [this, self = shared_from_this(), shutDown] { Finish(shutDown); });
    }
}

void Connection::Finish(bool shutDown) {
    if (state_ != State::Handling) {
        return;
    }
    if (!shutDown || context_.stopping) {
        // Nothing to linger for (or the shutdown failed): closed now.
        Close();
        return;
    }
    // Wait for the client to close, discarding what it still sends. A
    // socket the reactor knows is waited for; any other is looked at now and
    // then by the sweep, which costs less than a wait (most clients close at
    // once, and nothing hurries the closing).
    Enter(State::Lingering, context_.lingerTimeout);
    // Past its answer: the first to give way to a newcomer at the cap.
    context_.clients->Lingering(*this);
    if (socket_) {
        ArmSweep(context_, deadline_);
        Drain();
    } else {
        ArmSweep(context_, Clock::now() + kLingerLook);
        LookAtOldestLingering(context_);
    }
}

void Connection::Drain() {
    socket_->async_read_some(asio::buffer(context_.discard),
                             [self = shared_from_this()](std::error_code ec, std::size_t) {
                                 if (self->state_ != State::Lingering) {
                                     return;
                                 }
                                 if (ec) {
                                     self->Close();
                                 } else {
                                     self->Drain();
                                 }
                             });
}

void CloseAll(ConnectionList& list) {
    while (!list.empty()) {
        const ConnectionPtr connection = list.front();
        connection->Close();
    }
}

} // namespace listener
