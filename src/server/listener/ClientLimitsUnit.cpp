#include "server/listener/ClientLimitsUnit.h"

#include "platform/CodePage.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// One entry per refused address per minute at most.
constexpr std::chrono::minutes kReportSpell{1};

// The highest cap taken when none is set.
constexpr std::uint64_t kDefaultCapCeiling = 4096;

// Addresses remembered for that; beyond it the oldest are forgotten, and an
// address that finds the table full of fresh entries is counted unreported.
constexpr std::size_t kMaxReported = 4096;

} // namespace

std::uint64_t DescriptorReserveFor(std::uint64_t openFiles) {
    return std::min<std::uint64_t>(kDescriptorReserve, openFiles / 4);
}

std::size_t MostConnectionsFor(std::uint64_t openFiles) {
    const std::uint64_t kept = 2 * DescriptorReserveFor(openFiles);
    const std::uint64_t most = openFiles > kept ? openFiles - kept : 0;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(most, 1, std::numeric_limits<std::size_t>::max()));
}

std::size_t DefaultConnectionsFor(std::uint64_t openFiles) {
    const std::uint64_t left = openFiles - DescriptorReserveFor(openFiles);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(left / 2, 1, kDefaultCapCeiling));
}

std::size_t ConnectionCapFor(std::size_t setting, std::uint64_t openFiles) {
    return setting == 0 ? DefaultConnectionsFor(openFiles)
                        : std::min(setting, MostConnectionsFor(openFiles));
}

std::size_t TClientTable::Hash::operator()(const TClientAddress& a) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, a.data(), 8);
    std::memcpy(&low, a.data() + 8, 8);
    return std::hash<std::uint64_t>()(low ^ (high * 0x9e3779b97f4a7c15ULL));
}

TAdmission TClientTable::Open(const TClientAddress& address, TClientEntry& entry,
                              bool descriptorsLeft) {
    TAdmission admission;
    std::lock_guard lock(mutex_);
    const auto found = open_.find(address);
    const std::size_t holds = found == open_.end() ? 0 : found->second.open;
    if (holds >= maxPerAddress_) {
        admission.Refusal = TRefusal::TooManyFromAddress;
        return admission;
    }
    if (total_ >= maxConnections_ || !descriptorsLeft) {
        if (oldestLingering_ != nullptr) {
            // Its request is done: it goes first, whoever comes.
            admission.Replaced = oldestLingering_;
            admission.ReplacedLingering = true;
            admission.ReplacedAddress = oldestLingering_->address_;
            admission.ReplacedHolds = open_.at(admission.ReplacedAddress).open;
        } else {
            const Client* victim = Replaceable(holds, admission.ReplacedAddress);
            if (victim == nullptr) {
                admission.Refusal =
                    descriptorsLeft ? TRefusal::TooManyConnections : TRefusal::DescriptorReserve;
                return admission;
            }
            admission.Replaced = victim->oldestIdle;
            admission.ReplacedHolds = victim->open;
        }
    }
    // A new element moves no other (the victim's stays where it is).
    Client& client = found == open_.end() ? open_[address] : found->second;
    ++client.open;
    ++total_;
    entry.address_ = address;
    entry.counted_ = true;
    entry.state_ = TClientEntry::TState::Idle;
    Append(client.oldestIdle, client.newestIdle, entry);
    admission.Admitted = true;
    return admission;
}

TClientTable::Client* TClientTable::Replaceable(std::size_t newcomerOpen, TClientAddress& address) {
    // A look over every address; only at the cap, and there are never more
    // addresses than connections.
    Client* most = nullptr;
    for (auto& [candidate, client] : open_) {
        if (client.oldestIdle != nullptr && (most == nullptr || client.open > most->open)) {
            most = &client;
            address = candidate;
        }
    }
    return most != nullptr && most->open > newcomerOpen ? most : nullptr;
}

void TClientTable::Append(TClientEntry*& oldest, TClientEntry*& newest, TClientEntry& entry) {
    entry.newer_ = nullptr;
    entry.older_ = newest;
    if (newest != nullptr) {
        newest->newer_ = &entry;
    } else {
        oldest = &entry;
    }
    newest = &entry;
}

void TClientTable::Unlink(TClientEntry& entry) {
    TClientEntry** oldest = nullptr;
    TClientEntry** newest = nullptr;
    if (entry.state_ == TClientEntry::TState::Idle) {
        Client& client = open_.at(entry.address_);
        oldest = &client.oldestIdle;
        newest = &client.newestIdle;
    } else if (entry.state_ == TClientEntry::TState::Lingering) {
        oldest = &oldestLingering_;
        newest = &newestLingering_;
    } else {
        return;
    }
    if (entry.older_ != nullptr) {
        entry.older_->newer_ = entry.newer_;
    } else {
        *oldest = entry.newer_;
    }
    if (entry.newer_ != nullptr) {
        entry.newer_->older_ = entry.older_;
    } else {
        *newest = entry.older_;
    }
    entry.older_ = nullptr;
    entry.newer_ = nullptr;
}

void TClientTable::Sending(TClientEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.counted_ || entry.state_ != TClientEntry::TState::Idle) {
        return;
    }
    Unlink(entry);
    entry.state_ = TClientEntry::TState::Sending;
}

void TClientTable::Busy(TClientEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.counted_ || entry.state_ == TClientEntry::TState::Busy) {
        return;
    }
    Unlink(entry);
    entry.state_ = TClientEntry::TState::Busy;
}

void TClientTable::Lingering(TClientEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.counted_ || entry.state_ == TClientEntry::TState::Lingering) {
        return;
    }
    Unlink(entry);
    entry.state_ = TClientEntry::TState::Lingering;
    Append(oldestLingering_, newestLingering_, entry);
}

void TClientTable::Close(TClientEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.counted_) {
        return;
    }
    Unlink(entry);
    entry.counted_ = false;
    --total_;
    const auto it = open_.find(entry.address_);
    if (--it->second.open == 0) {
        open_.erase(it);
    }
}

std::size_t TClientTable::OpenCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::uint64_t TClientTable::RefusedCount() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::uint64_t TClientTable::ReplacedCount() const {
    std::lock_guard lock(mutex_);
    return replaced_;
}

bool TClientTable::Due(ReportedMap& reported, const TClientAddress& address,
                       std::uint64_t& since) const {
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    const auto it = reported.find(address);
    if (it != reported.end() && now - it->second.at < kReportSpell) {
        ++it->second.since;
        return false;
    }
    since = it == reported.end() ? 0 : it->second.since;
    if (it == reported.end() && reported.size() >= kMaxReported) {
        std::erase_if(reported,
                      [now](const auto& item) { return now - item.second.at >= kReportSpell; });
        if (reported.size() >= kMaxReported) {
            return false;
        }
    }
    reported[address] = Reported{now, 0};
    return true;
}

void TClientTable::Refused(const TClientAddress& address, TRefusal why) {
    std::string entry;
    {
        std::lock_guard lock(mutex_);
        ++refused_;
        std::uint64_t before = 0;
        if (!Due(reported_, address, before) || !reporter_) {
            return;
        }
        entry = GBK("拒绝了来自 ") + ClientAddressText(address) + GBK(" 的连接：");
        switch (why) {
        case TRefusal::NotAllowed:
            entry += GBK("该地址不在 [SysOption] AllowedClients 之内");
            break;
        case TRefusal::TooManyFromAddress:
            entry += GBK("该地址已有 ") + std::to_string(maxPerAddress_) +
                     GBK(" 个连接（[SysOption] MaxClientConnections）");
            break;
        case TRefusal::TooManyConnections:
            entry += GBK("连接已满（[SysOption] MaxConnections 为 ") +
                     std::to_string(maxConnections_) + GBK("），该地址的连接不比其他地址少");
            break;
        case TRefusal::DescriptorReserve:
            entry += GBK("余下的文件描述符留给日志、数据库、Option.ini 和门锁库");
            break;
        }
        if (before > 0) {
            entry += GBK("；上一条记录之后又拒绝了 ") + std::to_string(before) + GBK(" 个");
        }
    }
    reporter_(entry);
}

void TClientTable::Replaced(const TAdmission& admission, const TClientAddress& newcomer) {
    std::string entry;
    {
        std::lock_guard lock(mutex_);
        ++replaced_;
        std::uint64_t before = 0;
        if (!Due(replacedReported_, admission.ReplacedAddress, before) || !reporter_) {
            return;
        }
        entry = GBK("连接已满（[SysOption] MaxConnections 为 ") + std::to_string(maxConnections_) +
                GBK("）：关闭了来自 ") + ClientAddressText(admission.ReplacedAddress);
        if (admission.ReplacedLingering) {
            entry += GBK(" 的最早一个已处理完、等待客户端关闭的连接");
        } else {
            entry += GBK(" 的最早一个空闲连接（该地址有 ") +
                     std::to_string(admission.ReplacedHolds) +
                     GBK(" 个连接，在有空闲连接的地址中最多）");
        }
        entry += GBK("，让来自 ") + ClientAddressText(newcomer) + GBK(" 的新连接进来");
        if (before > 0) {
            entry +=
                GBK("；上一条记录之后又关闭了该地址的 ") + std::to_string(before) + GBK(" 个连接");
        }
    }
    reporter_(entry);
}
