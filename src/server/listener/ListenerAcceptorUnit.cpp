#include "server/listener/ListenerAcceptorUnit.h"

#include <array>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <sys/socket.h>
#include <system_error>

namespace listener {

namespace {

// The error of a failed bind, in the standard system category, so that
// callers compare it with std::errc; what() reads "bind: " + the system's
// message, e.g. "bind: Address already in use".
[[noreturn]] void ThrowBindError(const std::error_code& ec) {
    throw std::system_error(std::error_code(ec.value(), std::system_category()), "bind");
}

} // namespace

Acceptors::Acceptor::Acceptor(tcp::acceptor a, asio::io_context& io)
    : acceptor(std::move(a)), protocol(acceptor.local_endpoint().protocol()), retry(io) {
    acceptor.non_blocking(true);
}

void Acceptors::Listen(std::uint16_t port) {
    std::error_code ec;
    tcp::acceptor v6(context_.io);
    v6.open(tcp::v6(), ec);
    if (!ec) {
        v6.set_option(tcp::acceptor::reuse_address(true));
        std::error_code dualError;
        v6.set_option(asio::ip::v6_only(false), dualError);
        v6.bind(tcp::endpoint(asio::ip::address_v6::any(), port), ec);
        if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
            ThrowBindError(ec);
        }
        if (!ec) {
            v6.listen(asio::socket_base::max_listen_connections);
            port_ = v6.local_endpoint().port();
            acceptors_.emplace_back(std::move(v6), context_.io);
            if (!dualError) {
                return;
            }
            port = port_;
        }
    }
    tcp::acceptor v4(context_.io);
    v4.open(tcp::v4());
    v4.set_option(tcp::acceptor::reuse_address(true));
    v4.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) {
        ThrowBindError(ec);
    }
    v4.listen(asio::socket_base::max_listen_connections);
    port_ = v4.local_endpoint().port();
    acceptors_.emplace_back(std::move(v4), context_.io);
}

void Acceptors::Run() {
    for (auto& acceptor : acceptors_) {
        DoAccept(acceptor);
    }
}

void Acceptors::Close() {
    for (auto& acceptor : acceptors_) {
        std::error_code ignored;
        acceptor.retry.cancel();
        acceptor.acceptor.close(ignored);
    }
}

void Acceptors::DoAccept(Acceptor& acceptor) {
    acceptor.acceptor.async_wait(tcp::acceptor::wait_read, [this, &acceptor](std::error_code ec) {
        if (context_.stopping || !acceptor.acceptor.is_open()) {
            return;
        }
        if (ec) {
            RetryAccept(acceptor);
        } else {
            AcceptOne(acceptor);
        }
    });
}

// Serving a connection may take the lead from this thread, so all but the
// last are served in completions of their own, and nothing follows the last.
void Acceptors::AcceptOne(Acceptor& acceptor) {
    if (context_.stopping || !acceptor.acceptor.is_open()) {
        return;
    }
    std::array<ConnectionPtr, kAcceptBatch> accepted;
    std::size_t count = 0;
    bool failed = false;
    while (count < accepted.size()) {
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        const int fd =
            ::accept4(acceptor.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                      &peerSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (ConnectionPtr connection =
                    Admit(fd, reinterpret_cast<const sockaddr*>(&peer), acceptor.protocol)) {
                accepted[count++] = std::move(connection);
            }
        } else if (errno != EINTR && errno != ECONNABORTED) {
            // EAGAIN: none left; anything else (say, the open-files limit
            // is reached): wait, then try again.
            failed = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
    }
    if (count == accepted.size()) {
        asio::post(context_.io, [this, &acceptor] { AcceptOne(acceptor); }); // more may wait
    } else if (failed) {
        RetryAccept(acceptor);
    } else {
        DoAccept(acceptor);
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        asio::post(context_.io, [this, connection = std::move(accepted[i])] {
            if (!context_.stopping) {
                connection->Start();
            } // else the connection closes its socket as it goes
        });
    }
    if (count > 0) {
        accepted[count - 1]->Start();
    }
}

ConnectionPtr Acceptors::Admit(int fd, const sockaddr* peer, const tcp& protocol) {
    TClientAddress client{};
    if (!ClientAddressOf(peer, client) || !context_.allowed.Allows(client)) {
        context_.clients->Refused(client, TRefusal::NotAllowed);
        ::close(fd);
        return nullptr;
    }
    auto connection = std::make_shared<Connection>(fd, protocol, context_);
    const TAdmission admission =
        context_.clients->Open(client, *connection, fd < context_.descriptorCeiling);
    if (!admission.Admitted) {
        context_.clients->Refused(client, admission.Refusal);
        return nullptr; // the connection closes its socket as it goes
    }
    if (admission.Replaced != nullptr) {
        // An idle connection, which the reading list (or a batch not yet
        // started) holds, or a lingering one, which the lingering list
        // holds; only this thread changes either. Held here, as that list
        // lets go of it.
        const ConnectionPtr replaced =
            static_cast<Connection*>(admission.Replaced)->shared_from_this();
        replaced->GiveWay();
        context_.clients->Replaced(admission, client);
    }
    return connection;
}

void Acceptors::RetryAccept(Acceptor& acceptor) {
    acceptor.retry.expires_after(kAcceptRetryDelay);
    acceptor.retry.async_wait([this, &acceptor](std::error_code waitError) {
        if (!waitError && !context_.stopping) {
            DoAccept(acceptor);
        }
    });
}

} // namespace listener
