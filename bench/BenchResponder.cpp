// A bare responder of the door lock exchange, written the plain efficient
// way, as the yardstick for the program: accept, read up to the 0x00, answer
// a fixed DoorResponse (a successful ReadCard), close. Nothing else.
//
// With --log DIR it also appends the five log entries a ReadCard writes, each
// on its own: open for appending, lock the file (flock), write the time stamp,
// the text and CR LF, close. That is the least the program can do with the
// operation log it must keep.
//
//   bench-responder [--port N] [--threads N] [--log DIR] [--max-seconds S]
//
// Prints "port=N" once it listens, then serves until SIGTERM or SIGINT, or
// until --max-seconds have passed (600 by default), so it always ends.
// Each thread has its own epoll loop and its own listening socket on the
// shared port (SO_REUSEPORT).

#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) {
    gStop = true;
}

struct Options {
    int port = 0;
    int threads = 1;
    std::string logDir; // empty: no log
    int maxSeconds = 600;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: bench-responder [--port N] [--threads N] [--log DIR] [--max-seconds S]\n");
    std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            Usage();
        }
        const char* value = argv[++i];
        if (arg == "--port") {
            o.port = std::atoi(value);
        } else if (arg == "--threads") {
            o.threads = std::max(1, std::atoi(value));
        } else if (arg == "--log") {
            o.logDir = value;
        } else if (arg == "--max-seconds") {
            o.maxSeconds = std::atoi(value);
        } else {
            Usage();
        }
    }
    return o;
}

int Listen(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        std::perror("bind/listen");
        std::exit(1);
    }
    return fd;
}

int BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// The operation log the way the program must keep it: every entry opens,
// locks, appends and closes the file on its own.
class EntryLog {
public:
    explicit EntryLog(std::string fileName) : fileName_(std::move(fileName)) {}

    void Write(const std::string& text) {
        const int fd =
            ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) {
            return;
        }
        if (::flock(fd, LOCK_EX) == 0) {
            std::string entry = Stamp();
            entry += text;
            entry += "\r\n";
            if (::write(fd, entry.data(), entry.size()) < 0) {
                // dropped, as the log drops an entry it cannot write
            }
        }
        ::close(fd);
    }

private:
    // "yyyy-mm-dd hh:nn:ss ", formatted again only when the second changes.
    const std::string& Stamp() {
        const std::time_t now = std::time(nullptr);
        if (now != stampTime_) {
            std::tm local{};
            localtime_r(&now, &local);
            char buffer[32];
            std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S ", &local);
            stamp_ = buffer;
            stampTime_ = now;
        }
        return stamp_;
    }

    std::string fileName_;
    std::time_t stampTime_ = -1;
    std::string stamp_;
};

struct Shared {
    std::string answer;      // the answer bytes, 0x00 included
    std::string cardNoText;  // the card number in the answer
    std::string logFileName; // empty: no log
};

class Worker {
public:
    Worker(const Shared& shared, int listenFd) : shared_(shared), listenFd_(listenFd) {
        if (!shared.logFileName.empty()) {
            log_ = std::make_unique<EntryLog>(shared.logFileName);
        }
    }

    void Run(std::chrono::steady_clock::time_point deadline) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        Add(listenFd_);
        std::vector<epoll_event> events(256);
        while (!gStop && std::chrono::steady_clock::now() < deadline) {
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 200);
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == listenFd_) {
                    AcceptAll();
                } else {
                    Read(fd);
                }
            }
        }
        for (std::size_t fd = 0; fd < pending_.size(); ++fd) {
            if (open_.size() > fd && open_[fd]) {
                ::close(static_cast<int>(fd));
            }
        }
        ::close(epoll_);
    }

private:
    void Add(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void AcceptAll() {
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            const auto index = static_cast<std::size_t>(fd);
            if (pending_.size() <= index) {
                pending_.resize(index + 1);
                open_.resize(index + 1, false);
            }
            pending_[index].clear();
            open_[index] = true;
            Add(fd);
        }
    }

    void Close(int fd) {
        open_[static_cast<std::size_t>(fd)] = false;
        pending_[static_cast<std::size_t>(fd)].clear();
        ::close(fd);
    }

    void Read(int fd) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            Close(fd); // the client went before its 0x00
            return;
        }
        std::string& request = pending_[static_cast<std::size_t>(fd)];
        const auto* nul = static_cast<const char*>(std::memchr(buffer, 0, static_cast<size_t>(n)));
        request.append(buffer, nul ? static_cast<size_t>(nul - buffer) : static_cast<size_t>(n));
        if (nul == nullptr) {
            if (request.size() > kMaxRequestBytes) {
                Close(fd);
            }
            return;
        }
        Answer(fd, request);
        Close(fd);
    }

    void Answer(int fd, const std::string& request) {
        if (log_) {
            log_->Write(GBK("收到消息: ") + "\r\n" + request);
            log_->Write(GBK("执行操作->"));
            log_->Write(GBK("读卡成功,卡号为: CardNo = ") + shared_.cardNoText);
            log_->Write(GBK("读卡成功，卡号为：") + shared_.cardNoText);
        }
        if (::write(fd, shared_.answer.data(), shared_.answer.size()) < 0) {
            // the client has gone
        }
        if (log_) {
            log_->Write(GBK("完成一次操作"));
        }
    }

    const Shared& shared_;
    int listenFd_;
    int epoll_ = -1;
    std::unique_ptr<EntryLog> log_;
    std::vector<std::string> pending_;
    std::vector<bool> open_;
};

} // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    Shared shared;
    TResponse response;
    response.ResultCode = "200";
    response.ResultMessage = GBK("读卡成功");
    response.CardNo = 4242;
    shared.answer = ResponseToWire(response);
    shared.cardNoText = std::to_string(response.CardNo);
    if (!options.logDir.empty()) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char name[32];
        std::strftime(name, sizeof name, "%Y%m%d.LOG", &local);
        shared.logFileName = options.logDir + "/" + name;
    }

    std::vector<int> listeners;
    listeners.push_back(Listen(options.port));
    const int port = BoundPort(listeners.front());
    for (int i = 1; i < options.threads; ++i) {
        listeners.push_back(Listen(port));
    }
    std::printf("port=%d\n", port);
    std::fflush(stdout);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.maxSeconds);
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Worker>> workers;
    for (const int fd : listeners) {
        workers.push_back(std::make_unique<Worker>(shared, fd));
    }
    for (auto& worker : workers) {
        threads.emplace_back([&worker, deadline] { worker->Run(deadline); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const int fd : listeners) {
        ::close(fd);
    }
    return 0;
}
