#include "server/console/ConsoleServerUnit.h"

#include "server/console/ConsoleErrorUnit.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// The pool: `workers` threads; at most `waiting` connections wait for one,
// then the acceptor waits (the connection cap).
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t workers, std::size_t waiting) : most_(waiting) {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { Work(); });
        }
    }
    void enqueue(std::function<void()> job) override {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return jobs_.size() < most_ || stopping_; });
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            job();
        }
    }
    std::size_t most_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// The bytes a TLS connection has received, counted from its records'
// headers; past the limit the connection is shut.
int gByteCountIndex = -1;

void CountRecord(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
    if (writeP != 0 || contentType != SSL3_RT_HEADER || len < 5) {
        return;
    }
    const auto* header = static_cast<const unsigned char*>(buf);
    const long size = (header[3] << 8) | header[4];
    auto count = reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, gByteCountIndex)) + size;
    SSL_set_ex_data(ssl, gByteCountIndex, reinterpret_cast<void*>(count));
    if (count > kConsoleMostBytesPerConnection) {
        ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    }
}

} // namespace

void ApplyConsoleLimits(httplib::SSLServer& server, std::size_t workers, std::size_t waiting) {
    server.new_task_queue = [workers, waiting] { return new BoundedPool(workers, waiting); };
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(100);
    server.set_payload_max_length(kConsoleMostBody);
    server.set_idle_interval(0, 100000);
    // An error no route caught: a plain 500, its text on standard error.
    SetUncaughtErrorAnswer(server);
    server.set_socket_options([](int sock) {
        const int yes = 1;
        const int no = 0;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    });
}

bool SetUpConsoleTls(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cipher_list(&ctx, "ECDHE+AESGCM:ECDHE+CHACHA20");
    if (SSL_CTX_use_certificate_chain_file(&ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
        return false;
    }
    static std::once_flag once;
    std::call_once(once, [] {
        gByteCountIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    SSL_CTX_set_msg_callback(&ctx, CountRecord);
    return true;
}
