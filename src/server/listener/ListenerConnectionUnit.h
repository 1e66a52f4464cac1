#pragma once
// The listener's connections, the two lists they stand in and the sweep that
// closes them at their deadlines.
//
// Each connection is kept alive by the shared pointers its pending
// operations and the lists hold (shared_from_this), and the server can close
// every one of them.
//
// Cost per connection. Requests come one per connection, so what a
// connection costs is what a request costs. Sockets are accepted in
// non-blocking mode and read directly; a request that has come whole with
// its connection (the common case) never goes to the reactor. Only a
// connection that must wait for its bytes is handed to it. A connection
// waiting for its request holds no buffer of its own: the leader reads every
// socket into one buffer as soon as it is readable and keeps only the
// request's bytes. It has no timer of its own either: the connections that
// read and those that linger after their answer stand in two lists, and one
// timer (the sweep) closes those whose deadline has passed. A lingering
// connection the reactor does not know is looked at by the sweep every
// kLingerLook until its client has closed.
//
// A connection's state and the lists are changed only by the leader. While
// its request is being handled (checked by the crew, then its card work
// waiting in the encoder's queue and run) nothing else touches the
// connection's socket, so the thread handling it looks whether its client
// is still there and writes the answer on it directly.
//
// Each connection also stands in the client table (TClientEntry): idle
// until the first bytes of its request come, then sending it, busy with it
// once it is complete, and lingering after its answer. At the cap on all
// connections the table may pick the oldest lingering connection, or else
// the oldest idle connection of the address holding the most, to give its
// place to a new one, and the leader closes it. Card work that waits before
// it may be queued (TCardWork::Look) stands, with its connection, in the
// leader's list of waiting work, looked at on a crew thread when due.

#include "doorlock/DoorlockConnection.h"
#include "doorlock/DoorlockMessageUnit.h"
#include "server/ListenerUnit.h"
#include "server/listener/ClientLimitsUnit.h"
#include "server/listener/ListenerCardQueueUnit.h"
#include "server/listener/ListenerCrewUnit.h"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

namespace listener {

using asio::ip::tcp;

// After the answer the connection is shut for sending, and whatever the
// client still sends is discarded until it closes, at most this long. Closing
// a socket with unread bytes in it resets the connection, which can destroy
// an answer still on its way; draining first lets the answer arrive.
constexpr std::chrono::milliseconds kMaxLinger{std::chrono::seconds(5)};

// How often the sweep looks whether the clients of lingering connections
// have closed. Besides, each connection that starts to linger looks at up to
// kLingerLookAlong of those that have lingered kLingerAge or longer.
constexpr std::chrono::milliseconds kLingerLook{25};
constexpr int kLingerLookAlong = 2;
constexpr std::chrono::microseconds kLingerAge{500};

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;
using ConnectionList = std::list<ConnectionPtr>;

// Card work that waits before it may join the encoder's queue
// (TCardWork::Look), with its connection.
struct CardWait {
    ConnectionPtr connection;
    std::shared_ptr<TCardWork> work;
    std::uint64_t order = 0;            // the order the waits began
    Clock::time_point next;             // its next look
    std::chrono::milliseconds pause{0}; // before that look
};
using CardWaitList = std::list<CardWait>;

// What the connections share. Used by the leader, except for the crew, the
// encoder's queue and the handler.
struct ServerContext {
    // Run by one thread at a time, but not always the same one, and a
    // relieved leader posts to it from inside a completion: so it keeps the
    // default concurrency hint, under which such a post wakes the leader.
    asio::io_context io;
    Crew* crew = nullptr;
    CardQueue* cards = nullptr;
    const TRequestHandler* handler = nullptr;
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::milliseconds lingerTimeout{0};
    bool stopping = false;
    // Who may connect; the connections open per address.
    TAllowedClients allowed;
    TClientTable* clients = nullptr;
    // Descriptors from this one up are the reserve (see TListener).
    int descriptorCeiling = 0;
    // Card work waits at most this long for its turn at the encoder,
    // counted from the end of its request's check (a wait for its room
    // included).
    std::chrono::milliseconds cardWaitTimeout{0};
    // Every open connection whose request is not being handled stands in
    // one of these lists, in the order of its deadline: reading its request,
    // or lingering after its answer.
    ConnectionList reading;
    ConnectionList lingering;
    // Closes the connections whose deadline has passed.
    std::unique_ptr<asio::steady_timer> sweep;
    bool sweepArmed = false;
    // Drops the card work that has waited past its deadline.
    std::unique_ptr<asio::steady_timer> cardSweep;
    bool cardSweepArmed = false;
    // Card work waiting before it may be queued, in the order its checks
    // began; those whose look is due are taken out and looked at on one
    // crew thread at a time (`looking`), then put back or sent on.
    CardWaitList waiting;
    // Numbered by the thread that checks it, as its check begins: the
    // leader may take two waits over in the other order.
    std::atomic<std::uint64_t> waitOrder{0};
    std::unique_ptr<asio::steady_timer> waitLook;
    bool waitLookArmed = false;
    bool looking = false;
    // The one buffer every request is read into.
    std::array<char, 16384> buffer{};
    // Where the bytes after a request go; nobody reads them.
    std::array<char, 4096> discard{};
};

// Leader: the sweep runs at `deadline` at the latest.
void ArmSweep(ServerContext& context, Clock::time_point deadline);

// Leader: the card work waiting past its deadline is dropped at `deadline`
// at the latest.
void ArmCardSweep(ServerContext& context, Clock::time_point deadline);

// Leader: closes every connection of `list`.
void CloseAll(ConnectionList& list);

// Leader: the waiting card work whose look is due is looked at by
// `deadline` at the latest.
void ArmWaitLook(ServerContext& context, Clock::time_point deadline);

// Leader: drops the waiting card work (the listener stops).
void DropWaiting(ServerContext& context);

class Connection : public TDoorlockConnection,
                   public TClientEntry,
                   public std::enable_shared_from_this<Connection> {
public:
    // `fd` is an accepted socket in non-blocking mode; the connection owns
    // it. Once the client table has admitted it (Open with this entry), it
    // counts among the connections open from its address until it closes.
    Connection(int fd, const tcp& protocol, ServerContext& context)
        : fd_(fd), protocol_(protocol), context_(context) {}
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Leader: joins the reading connections and reads what has come
    // (nothing when it was closed already).
    void Start();

    // Leader: closes the socket now and leaves its list.
    void Close();

    // Leader, at the cap: closes the connection for a newcomer. A lingering
    // one first discards what its client sent, so that the close does not
    // reset the connection under an answer still on its way.
    void GiveWay();

    // Leader: the card work waits (TCardWork::Look) before it is queued,
    // in its place by `order` (from waitOrder).
    void Wait(std::shared_ptr<TCardWork> card, std::uint64_t order);
    // A crew thread, inside a job: the card work goes on. Work that needs
    // the encoder is queued for its turn (run here when `here` and its turn
    // can come at once; otherwise handed over); other work is run and
    // answered at once (here, or else in a crew job of its own).
    void Go(const std::shared_ptr<TCardWork>& card, bool here);
    // Any thread: the card work is dropped unrun and the connection closed
    // unanswered.
    void DropCard(TCardWork& card, TCardDropReason why);
    // A crew thread outside the request's own job: ends the request
    // unanswered.
    void EndRequestAside();

    // Leader, at a sweep, while lingering: discards what the client sent
    // since; true when it has closed (or the connection failed).
    bool ClientGone();

    // Leader.
    Clock::time_point Deadline() const { return deadline_; }
    // Leader: true while the reactor waits on this socket for its client.
    bool Waited() const { return socket_ != nullptr; }

    // The thread handling the request: true when the client can no longer
    // be answered: it reset the connection, or the connection failed. A
    // client that has closed only its sending side after its request is
    // still there, and so, as far as can be told without writing to it, is
    // one that closed normally.
    bool ClientReset() const;

    // The thread handling the request: writes all bytes; raises when the
    // client has gone or takes no bytes for a long time.
    void Write(std::string_view bytes) override;

private:
    enum class State { Reading, Handling, Lingering, Closed };

    ConnectionList& List() {
        return state_ == State::Reading ? context_.reading : context_.lingering;
    }

    // Puts this connection at the end of the list of `state` (it is in no
    // list), with a deadline `timeout` from now.
    void Enter(State state, std::chrono::milliseconds timeout);

    // Leaves the lists while the request is being handled; the job holds
    // the connection meanwhile.
    void LeaveLists();

    // Reads what the socket holds without waiting; false when it holds
    // nothing yet. `n` is 0 when the client has closed or the connection
    // failed.
    bool ReadNow(char* into, std::size_t size, std::size_t& n);

    // Hands the socket to the reactor (once) and waits until it is readable.
    void WaitReadable(void (Connection::*next)());

    void ReadRequest();
    void Handle();
    // At the end of the request's last crew job, its answer (if any)
    // written: ends the request.
    void EndRequest();
    // After the answer (or none): false when the connection is to be closed
    // at once; true when the end of the answer went out by a shutdown and
    // the connection lingers for its client's close.
    bool ShutDownToLinger();
    // Leader: closes the connection, or lets it linger after a shutdown.
    void Finish(bool shutDown);
    void Drain();

    int fd_;
    tcp protocol_;
    ServerContext& context_;
    // Made only when the socket must be waited for: a request that has come
    // whole with the connection never goes to the reactor.
    std::unique_ptr<tcp::socket> socket_;
    RequestFramer framer_;
    State state_ = State::Reading;
    bool inList_ = false;
    bool sending_ = false; // the first bytes of its request have come
    ConnectionList::iterator position_;
    Clock::time_point deadline_;
    // Its card work is dropped unrun once this has passed: the card wait
    // time-out after the end of its request's check. Set by the thread
    // that checks it, before the work goes on.
    Clock::time_point cardDeadline_ = Clock::time_point::max();
};

} // namespace listener
