#pragma once
// How much one client of the listener and all of them may hold (who may
// connect at all, TAllowedClients, is in platform/ClientAddress.h).
//
// TClientTable: the connections open at once per client address and in
// all, what each is doing (idle: nothing of its request has come yet;
// sending its request; busy with it; lingering after its answer, or after
// none, until its client closes), and the entries about refused and
// replaced connections, at most one per address per minute. At the cap on
// all connections a new connection takes the place of the oldest lingering
// connection, whatever its address: its request is done. Without one, a new
// connection from an address that holds fewer than the address holding the
// most among those with an idle connection takes the place of that
// address's oldest idle connection; so no set of addresses, however many
// connections each opens, keeps another address out. A connection in the
// middle of its request is never closed for a newcomer.
//
// It and the allowed list are used on the accepting path of every
// connection: a check is a short loop over a few entries and one hash-table
// step (a look over the addresses only at the cap).

#include "platform/ClientAddress.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

// Why a connection was refused.
enum class TRefusal {
    NotAllowed,
    TooManyFromAddress,
    // All connections together are at the cap, none is lingering, and the
    // address holds no fewer than any other that has an idle connection.
    TooManyConnections,
    // No descriptor but the reserve was left, and no idle connection could
    // give its place.
    DescriptorReserve
};

// The descriptors connections never take under an open-files limit of
// `openFiles`: kDescriptorReserve, or a quarter of a small limit.
inline constexpr std::uint64_t kDescriptorReserve = 64;
std::uint64_t DescriptorReserveFor(std::uint64_t openFiles);
// The most connections the listener may hold at once under that limit: the
// limit less twice the reserve (one reserve kept free, one for the program's
// own files), so that the cap is met before the descriptors run out.
std::size_t MostConnectionsFor(std::uint64_t openFiles);
// The cap when none is set: half of what the reserve leaves, at most 4096.
std::size_t DefaultConnectionsFor(std::uint64_t openFiles);
// The cap for a setting (0: none set): the setting, lowered to
// MostConnectionsFor; the default without one.
std::size_t ConnectionCapFor(std::size_t setting, std::uint64_t openFiles);

// What the table keeps of one connection, inside the connection: whether it
// counts, what it is doing, and its place among the idle connections of its
// address or among all lingering connections (oldest first). Only the table
// reads or changes it, under its lock.
class TClientEntry {
public:
    TClientEntry() = default;
    TClientEntry(const TClientEntry&) = delete;
    TClientEntry& operator=(const TClientEntry&) = delete;

    // The address it was admitted from (TClientTable::Open); set once, before
    // the connection is handed to any other thread.
    const TClientAddress& Address() const { return address_; }

private:
    friend class TClientTable;
    enum class TState : std::uint8_t { Idle, Sending, Busy, Lingering };
    TClientAddress address_{};
    bool counted_ = false;
    TState state_ = TState::Idle;
    TClientEntry* older_ = nullptr;
    TClientEntry* newer_ = nullptr;
};

// The answer to a connection that opens.
struct TAdmission {
    // It may stay, and counts from now until Close.
    bool Admitted = false;
    // Why not, when it may not.
    TRefusal Refusal = TRefusal::NotAllowed;
    // Admitted in the place of this lingering or idle connection, which the
    // caller closes at once (it counts until then).
    TClientEntry* Replaced = nullptr;
    // The address of the replaced connection, and how many connections it
    // held then.
    TClientAddress ReplacedAddress{};
    std::size_t ReplacedHolds = 0;
    // The replaced connection was lingering (else idle).
    bool ReplacedLingering = false;
};

class TClientTable {
public:
    // Receives each entry about refused and replaced connections (program
    // text, GBK).
    using Reporter = std::function<void(const std::string& text)>;
    // The clock the minute between two entries about one address is
    // measured by; empty: std::chrono::steady_clock. Tests give their own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // At most `maxPerAddress` connections from one address, and
    // `maxConnections` in all.
    TClientTable(std::size_t maxPerAddress, Reporter reporter,
                 std::size_t maxConnections = static_cast<std::size_t>(-1), Clock clock = {})
        : maxPerAddress_(maxPerAddress), maxConnections_(maxConnections),
          reporter_(std::move(reporter)), clock_(std::move(clock)) {}

    // A connection from `address` opens, idle: it may stay when its address
    // holds fewer than the limit per address and all together fewer than
    // the cap. At the cap, or with `descriptorsLeft` false (it took a
    // reserved descriptor), it may stay only in the place of the oldest
    // lingering connection, or, when none lingers, of the oldest idle
    // connection of the address that holds the most connections among
    // those with an idle one, and then only when its own address holds
    // fewer.
    TAdmission Open(const TClientAddress& address, TClientEntry& entry,
                    bool descriptorsLeft = true);
    // The first bytes of the connection's request have come: it is no
    // longer idle, and never replaced.
    void Sending(TClientEntry& entry);
    // The connection's request is complete: it is no longer idle.
    void Busy(TClientEntry& entry);
    // The connection has had its answer (or none) and waits for its client
    // to close: the first to give way at the cap.
    void Lingering(TClientEntry& entry);
    // The connection closes; nothing for one that does not count.
    void Close(TClientEntry& entry);

    // Counts a refused connection, and reports it unless an entry about
    // this address was reported less than a minute ago.
    void Refused(const TClientAddress& address, TRefusal why);
    // Counts the connection an admission replaced (closed for a new one
    // from `newcomer`), and reports it, naming its address, unless an entry
    // about a replaced connection of this address was reported less than a
    // minute ago.
    void Replaced(const TAdmission& admission, const TClientAddress& newcomer);

    std::size_t MaxPerAddress() const { return maxPerAddress_; }
    std::size_t MaxConnections() const { return maxConnections_; }
    // Connections open now.
    std::size_t OpenCount() const;
    // Connections refused since the start.
    std::uint64_t RefusedCount() const;
    // Lingering and idle connections closed for new ones since the start.
    std::uint64_t ReplacedCount() const;

private:
    struct Hash {
        std::size_t operator()(const TClientAddress& a) const noexcept;
    };
    struct Client {
        std::size_t open = 0;
        TClientEntry* oldestIdle = nullptr;
        TClientEntry* newestIdle = nullptr;
    };
    struct Reported {
        std::chrono::steady_clock::time_point at;
        std::uint64_t since = 0; // counted since that entry, not yet reported
    };
    using ReportedMap = std::unordered_map<TClientAddress, Reported, Hash>;

    // mutex_ held: takes the entry out of the list it stands in (the idle
    // ones of its address, or the lingering ones), if any.
    void Unlink(TClientEntry& entry);
    static void Append(TClientEntry*& oldest, TClientEntry*& newest, TClientEntry& entry);
    // mutex_ held: the address whose oldest idle connection gives its place
    // to a newcomer from an address holding `newcomerOpen`, or none.
    Client* Replaceable(std::size_t newcomerOpen, TClientAddress& address);
    // mutex_ held: true when an entry about `address` is due now; `since`
    // then tells how many went unreported since the last one.
    bool Due(ReportedMap& reported, const TClientAddress& address, std::uint64_t& since) const;

    const std::size_t maxPerAddress_;
    const std::size_t maxConnections_;
    const Reporter reporter_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<TClientAddress, Client, Hash> open_;
    std::size_t total_ = 0;
    TClientEntry* oldestLingering_ = nullptr;
    TClientEntry* newestLingering_ = nullptr;
    ReportedMap reported_;
    ReportedMap replacedReported_;
    std::uint64_t refused_ = 0;
    std::uint64_t replaced_ = 0;
};
