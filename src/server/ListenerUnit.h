#pragma once
// The connection listener of the main window: accepts TCP connections on one
// port on every local address (IPv4 and IPv6), reads one request from each
// connection, has the request checked as it comes, queues what is left of it
// for the card encoder, and closes the connection.
//
// One connection carries one request: the bytes up to the first 0x00, at most
// kMaxRequestBytes before it. The bytes are decoded from UTF-8 to the
// program's text (GBK) and passed to the handler, which checks the request
// and gives back the card work left to do, if any. The card work of all
// connections takes its turns at the encoder one at a time, in the order the
// requests were checked; right after its turn the answer (if any) is written
// on its connection, while the next card work has its turn, and the
// connection is closed. Card work is dropped unrun, its connection closed
// unanswered, when its client has gone (reset the connection) by the time
// its turn comes, or when it has waited for its turn longer than the card
// wait time-out. A connection whose client closes before the 0x00,
// that sends more than kMaxRequestBytes bytes without one, or whose request
// is not complete when the time-out has passed since it was accepted, is
// closed with nothing handled (a client trickling a byte now and then does
// not hold a connection longer). An error raised by the handler or the card
// work ends its own connection only.
//
// Threads: a crew of workerCount + 1 threads. One of them at a time runs the
// I/O (accepts and reads every connection asynchronously, so a connection
// waiting for its bytes costs no thread) and checks a complete request
// itself while no other is being checked; when a request holds it up,
// another thread takes over the I/O. Requests that come meanwhile are checked
// by the other threads, up to workerCount at once (see src/server/listener/).
// The card work's turns run on these threads too, one thread at the encoder
// at a time (ListenerCardQueueUnit.h). Start and Stop are called from one
// thread (the main thread).

#include "server/listener/ClientLimitsUnit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TDoorlockConnection;

// Who may connect, how much one client and all of them may hold, and how
// long card work may wait for the encoder.
struct TListenerLimits {
    // Every address by default. A connection from an address it does not
    // allow is closed at once, unread and unanswered.
    TAllowedClients AllowedClients;
    // Connections open at once from one address; beyond it a new connection
    // from that address is closed at once.
    std::size_t MaxClientConnections = 64;
    // Connections open at once in all (see TClientTable for who gives way
    // at the cap); 0: DefaultConnectionsFor the open-files limit. A value
    // above MostConnectionsFor that limit is lowered to it.
    std::size_t MaxConnections = 0;
    // Card work that has waited this long for its turn at the encoder,
    // counted from the end of its request's check, is dropped unrun.
    std::chrono::milliseconds CardWaitTimeout{std::chrono::seconds(20)};
    // Receives the entries about refused and replaced connections (program
    // text), at most one per address per minute; none when empty.
    std::function<void(const std::string& text)> ReportRefused;
};

// Why card work was dropped before its turn at the encoder.
enum class TCardDropReason {
    // The listener stopped.
    ListenerStopped,
    // Its client reset the connection (or the connection failed): no answer
    // can reach it. A client that has only closed its sending side, or
    // closed normally (the two look alike from here), is not gone.
    ClientGone,
    // It waited longer than the card wait time-out.
    WaitedTooLong,
};

// What a look at card work before it is queued found (TCardWork::Look).
enum class TCardReadiness {
    Go,      // it may join the encoder's queue now
    Wait,    // not yet: the listener looks again a little later
    Decided, // decided without the encoder: Run and its answer run at once
};

// What is left of a request once it has been checked: the work that needs
// the card encoder. Empty when nothing is left (the request is done).
struct TCardWork {
    // What follows the encoder's turn: writes the answer, if any.
    using TAnswer = std::function<void(TDoorlockConnection& connection)>;
    // Runs in the encoder's turn (no other card work runs meanwhile) and
    // gives back what follows, which runs right after while the next card
    // work has its turn.
    std::function<TAnswer()> Run;
    // Instead of Run, when the work is dropped before its turn has come:
    // the connection is then closed unanswered.
    std::function<void(TCardDropReason why)> Dropped;
    // False for work that is already decided without the encoder (a card
    // refused before its turn): Run and its answer then run at once, on the
    // thread that checked the request, without waiting for the cards ahead.
    bool NeedsEncoder = true;
    // When set, asked before the work joins the encoder's queue: right
    // after the check, on the thread that checked it, and while it answers
    // Wait, again every kCardLookFirst to kCardLookMost (the wait growing)
    // on a crew thread that looks at every waiting work in turn, in the
    // order they were checked. A waiting work holds no thread: reads and
    // other cards go on meanwhile. Work whose client resets the connection
    // while it waits is dropped (ClientGone), and at shutdown the waiting
    // ones are dropped (ListenerStopped). A look must not wait itself; one
    // that raises ends its request unanswered.
    std::function<TCardReadiness()> Look;

    explicit operator bool() const { return static_cast<bool>(Run); }
};

// Checks one complete request as it comes: `requestText` is the decoded
// request (GBK). Runs on a crew thread; may raise, which ends that
// connection only, unanswered.
using TRequestHandler = std::function<TCardWork(const std::string& requestText)>;

// The first and the longest pause between two looks at waiting card work
// (TCardWork::Look): each pause is twice the one before, up to the longest.
inline constexpr std::chrono::milliseconds kCardLookFirst{10};
inline constexpr std::chrono::milliseconds kCardLookMost{100};

class TListener {
public:
    // A connection whose request is not complete this long after it was
    // accepted is closed.
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{std::chrono::seconds(60)};
    static constexpr std::size_t kDefaultWorkerCount = 4;
    // Descriptors that connections never take (fewer when the open-files
    // limit is small: a quarter of it, see DescriptorReserveFor), so that
    // the log, the record store, Option.ini and the encoder library always
    // have some: a connection accepted into them is closed at once, unless
    // an idle connection gives it its place.
    static constexpr std::size_t kDescriptorReserve = ::kDescriptorReserve;

    explicit TListener(TRequestHandler handler,
                       std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout,
                       std::size_t workerCount = kDefaultWorkerCount);
    // Stops the listener when it is active.
    ~TListener();
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    // The limits of the next Start.
    void SetLimits(TListenerLimits limits) { limits_ = std::move(limits); }

    // Raises the open-files limit, binds the port on every local address and
    // starts accepting. Port 0 picks a free port (see Port()). Raises
    // std::system_error with the system's message when the port cannot be
    // bound (for example when another program holds it); the listener is
    // then inactive. Raises std::logic_error when already active.
    void Start(std::uint16_t port);

    // Stops accepting and closes the connections still reading; waits for
    // the requests being checked, lets the card work in progress finish and
    // answer, and drops the card work still waiting (its connections are
    // closed unanswered). Does nothing when inactive.
    void Stop();

    bool Active() const;
    // The bound port while active, 0 otherwise.
    std::uint16_t Port() const;
    // Connections refused since the last Start (not allowed, too many from
    // one address, the cap on all reached, or none but the reserved
    // descriptors left).
    std::uint64_t RefusedCount() const;
    // Idle connections closed since the last Start to let a connection from
    // another address in.
    std::uint64_t ReplacedCount() const;
    // The cap on all connections while active (the setting as taken), 0
    // otherwise.
    std::size_t MaxConnections() const;

private:
    class Server;
    TRequestHandler handler_;
    std::chrono::milliseconds idleTimeout_;
    std::size_t workerCount_;
    TListenerLimits limits_;
    std::unique_ptr<Server> server_;
};

// Raises the soft limit of open files to the hard limit, so that thousands of
// connections can be held at once. Returns false when the limit could not be
// read or changed.
bool RaiseOpenFilesLimit();

// The open-files limit the listener runs under once started: the hard limit
// when the soft one can be raised to it, the soft one otherwise; the largest
// number when unlimited.
std::uint64_t ListenerOpenFilesLimit();
