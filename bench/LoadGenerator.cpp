// The load generator: each request on a connection of its own, as the hotel
// software does it; N clients in a closed loop (a client sends its next
// request when the answer to the last one has come). Counts the requests
// that failed and records every latency, from the start of the connect to
// the answer's 0x00.
//
//   bench-loadgen --port P [--clients N] [--requests M] [--warmup W]
//                 [--type ReadCard|IssueCard|EraseCard] [--expect CODE]
//                 [--rooms R] [--timeout-ms T] [--idle K --pid PID]
//   bench-loadgen --first-answer --port P [--timeout-ms T]
//   bench-loadgen --free-port
//
// A request succeeds when its answer is a DoorResponse with the expected
// result code ("200" unless --expect) and the server then closes the
// connection. Everything else counts as failed: no connection, no answer,
// an answer that does not read, another code, a time-out.
//
// --idle K opens K connections before the measured run, sends nothing on
// them and keeps them open to the end. With --pid, the server's resident
// memory (VmRSS) is read before they are opened and again once the server
// holds them all (its open files counted in /proc/PID/fd).
//
// Prints one line "RESULT key=value ..." on standard output.
// All traffic goes to 127.0.0.1; every wait has a time limit.

#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    int port = 0;
    int clients = 8;
    long requests = 10000;
    long warmup = 0;
    std::string type = "ReadCard";
    std::string expect = "200";
    int rooms = 100;
    int timeoutMs = 10000;
    int idle = 0;
    int pid = 0;
    bool firstAnswer = false;
    bool freePort = false;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: bench-loadgen --port P [--clients N] [--requests M] [--warmup W]\n"
                         "         [--type ReadCard|IssueCard|EraseCard] [--expect CODE]\n"
                         "         [--rooms R] [--timeout-ms T] [--idle K --pid PID]\n"
                         "       bench-loadgen --first-answer --port P [--timeout-ms T]\n"
                         "       bench-loadgen --free-port\n");
    std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--first-answer") {
            o.firstAnswer = true;
            continue;
        }
        if (arg == "--free-port") {
            o.freePort = true;
            continue;
        }
        if (i + 1 >= argc) {
            Usage();
        }
        const std::string value = argv[++i];
        if (arg == "--port") {
            o.port = std::stoi(value);
        } else if (arg == "--clients") {
            o.clients = std::max(1, std::stoi(value));
        } else if (arg == "--requests") {
            o.requests = std::max(1L, std::stol(value));
        } else if (arg == "--warmup") {
            o.warmup = std::max(0L, std::stol(value));
        } else if (arg == "--type") {
            o.type = value;
        } else if (arg == "--expect") {
            o.expect = value;
        } else if (arg == "--rooms") {
            o.rooms = std::max(1, std::stoi(value));
        } else if (arg == "--timeout-ms") {
            o.timeoutMs = std::max(1, std::stoi(value));
        } else if (arg == "--idle") {
            o.idle = std::max(0, std::stoi(value));
        } else if (arg == "--pid") {
            o.pid = std::stoi(value);
        } else {
            Usage();
        }
    }
    return o;
}

sockaddr_in ServerAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// The wire bytes of the requests, used in turn.
std::vector<std::string> MakeRequests(const Options& o) {
    std::vector<std::string> requests;
    if (o.type != "IssueCard") {
        requests.push_back(RequestToWire(BuildRequest(o.type)));
        return requests;
    }
    // New cards for R rooms, one after the other.
    for (int room = 0; room < o.rooms; ++room) {
        TIssueCardRequest r;
        r.RegisterId = std::string("R").append(std::to_string(room));
        r.RoomBuildingCode = "01";
        r.RoomFloorCode = "02";
        char roomNo[16];
        std::snprintf(roomNo, sizeof roomNo, "%03d", room);
        r.RoomNo = roomNo;
        r.GuestName = GBK("张三");
        r.CheckIn = EncodeDateTime(2024, 5, 20, 14, 30, 0);
        r.CheckOut = EncodeDateTime(2024, 5, 21, 12, 0, 0);
        r.IsCopy = false;
        requests.push_back(RequestToWire(BuildIssueCardRequest(r)));
    }
    return requests;
}

// ---- The closed loop ----

struct Counts {
    long ok = 0;
    long connectFailed = 0;
    long noAnswer = 0;
    long badAnswer = 0;
    long wrongCode = 0;
    long timedOut = 0;
    long Failed() const { return connectFailed + noAnswer + badAnswer + wrongCode + timedOut; }
};

class Client {
public:
    enum class Phase { Idle, Connecting, Reading, Closing };
    int fd = -1;
    Phase phase = Phase::Idle;
    Clock::time_point start;
    Clock::time_point deadline;
    std::string answer;
    bool answered = false;
    bool okCounted = false;
    bool measured = false;
};

class LoadRun {
public:
    LoadRun(const Options& o, std::vector<std::string> requests)
        : o_(o), requests_(std::move(requests)), address_(ServerAddress(o.port)) {}

    // Runs `count` requests; latencies are kept when `measure`.
    void Run(long count, bool measure) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<Client> clients(static_cast<std::size_t>(o_.clients));
        long started = 0;
        long finished = 0;
        // Starts the client's next request, if any is left; a request that
        // fails at once is over at once.
        const auto launch = [&](Client& client) {
            while (started < count) {
                ++started;
                if (Start(client, measure)) {
                    return;
                }
                ++finished;
            }
        };
        for (auto& client : clients) {
            launch(client);
        }
        std::vector<epoll_event> events(256);
        while (finished < count) {
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                Client& client =
                    *static_cast<Client*>(events[static_cast<std::size_t>(i)].data.ptr);
                if (Step(client, events[static_cast<std::size_t>(i)].events)) {
                    ++finished;
                    launch(client);
                }
            }
            // Time-outs: checked on every turn of the loop.
            const auto now = Clock::now();
            for (auto& client : clients) {
                if (client.phase != Client::Phase::Idle && now > client.deadline) {
                    if (!client.answered) {
                        ++counts_.timedOut;
                    } else if (client.okCounted) {
                        // Answered, but the server never closed the connection.
                        --counts_.ok;
                        ++counts_.noAnswer;
                    }
                    End(client);
                    ++finished;
                    launch(client);
                }
            }
        }
        ::close(epoll_);
    }

    const Counts& counts() const { return counts_; }
    std::vector<double>& latencies() { return latencies_; }

private:
    // False when the request failed at once.
    bool Start(Client& client, bool measure) {
        client.answer.clear();
        client.answered = false;
        client.okCounted = false;
        client.measured = measure;
        client.start = Clock::now();
        client.deadline = client.start + std::chrono::milliseconds(o_.timeoutMs);
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (client.fd < 0) {
            ++counts_.connectFailed;
            client.phase = Client::Phase::Idle;
            // Try the next one later; a full descriptor table clears itself.
            std::this_thread::sleep_for(1ms);
            return false;
        }
        const int rc =
            ::connect(client.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        client.phase = Client::Phase::Connecting;
        epoll_event event{};
        event.data.ptr = &client;
        if (rc == 0) {
            Send(client);
            event.events = EPOLLIN;
        } else if (errno == EINPROGRESS) {
            event.events = EPOLLOUT;
        } else {
            ++counts_.connectFailed;
            ::close(client.fd);
            client.fd = -1;
            client.phase = Client::Phase::Idle;
            return false;
        }
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event);
        return true;
    }

    void Send(Client& client) {
        const std::string& request = requests_[next_++ % requests_.size()];
        // The request is small: one write fills it into an empty socket.
        const ssize_t n = ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL);
        client.phase = n == static_cast<ssize_t>(request.size()) ? Client::Phase::Reading
                                                                 : Client::Phase::Closing;
    }

    // Returns true when the client's request is over.
    bool Step(Client& client, std::uint32_t events) {
        if (client.phase == Client::Phase::Connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
                ++counts_.connectFailed;
                End(client);
                return true;
            }
            Send(client);
            if (client.phase != Client::Phase::Reading) {
                ++counts_.noAnswer;
                End(client);
                return true;
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = &client;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
            return false;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(client.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return false;
            }
            if (n <= 0) {
                // The server closed (or reset): the request is over.
                if (!client.answered) {
                    ++counts_.noAnswer;
                }
                End(client);
                return true;
            }
            if (client.answered) {
                continue; // nothing may follow the answer; ignored
            }
            client.answer.append(buffer, static_cast<std::size_t>(n));
            if (client.answer.find('\0') != std::string::npos) {
                const auto latency = Clock::now() - client.start;
                client.answered = true;
                const std::optional<TResponse> response = ParseResponse(client.answer);
                if (!response) {
                    ++counts_.badAnswer;
                } else if (response->ResultCode != o_.expect) {
                    ++counts_.wrongCode;
                } else {
                    ++counts_.ok;
                    client.okCounted = true;
                    if (client.measured) {
                        latencies_.push_back(
                            std::chrono::duration<double, std::micro>(latency).count());
                    }
                }
            }
        }
    }

    void End(Client& client) {
        if (client.fd >= 0) {
            ::close(client.fd); // also leaves the epoll set
        }
        client.fd = -1;
        client.phase = Client::Phase::Idle;
    }

    const Options& o_;
    std::vector<std::string> requests_;
    sockaddr_in address_;
    int epoll_ = -1;
    std::size_t next_ = 0;
    Counts counts_;
    std::vector<double> latencies_;
};

double Percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// ---- The server's memory and open files ----

long StatusKib(int pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::atol(line.c_str() + prefix.size());
        }
    }
    return -1;
}

long OpenFiles(int pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

void RaiseOpenFiles(long needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (static_cast<long>(limit.rlim_cur) < needed) {
        std::fprintf(stderr, "open-files limit %ld is below the %ld needed\n",
                     static_cast<long>(limit.rlim_cur), needed);
    }
}

// Opens the idle connections; returns how many stand. Each connect waits
// until the server's queue takes it.
std::vector<int> OpenIdle(const Options& o) {
    std::vector<int> fds;
    const sockaddr_in address = ServerAddress(o.port);
    const auto deadline = Clock::now() + 60s;
    while (static_cast<int>(fds.size()) < o.idle && Clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(10ms);
            continue;
        }
        fds.push_back(fd);
    }
    return fds;
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = ServerAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Tries a ReadCard every millisecond until one is answered; prints the wall
// clock of the answer, so the caller can tell the time since it started the
// server.
int FirstAnswer(const Options& o) {
    const std::string request = RequestToWire(BuildRequest("ReadCard"));
    const sockaddr_in address = ServerAddress(o.port);
    const auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
    long attempts = 0;
    while (Clock::now() < deadline) {
        ++attempts;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
            std::string answer;
            char buffer[4096];
            ssize_t n = 0;
            while (answer.find('\0') == std::string::npos &&
                   (n = ::read(fd, buffer, sizeof buffer)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(n));
            }
            if (ParseResponse(answer)) {
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                ::close(fd);
                std::printf("RESULT first_answer_ns=%lld attempts=%ld\n",
                            static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                            attempts);
                return 0;
            }
        }
        ::close(fd);
        std::this_thread::sleep_for(1ms);
    }
    std::printf("RESULT first_answer_ns=0 attempts=%ld\n", attempts);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    if (o.freePort) {
        std::printf("%d\n", FreePort());
        return 0;
    }
    if (o.port <= 0) {
        Usage();
    }
    if (o.firstAnswer) {
        return FirstAnswer(o);
    }
    RaiseOpenFiles(o.idle + o.clients + 64);

    LoadRun run(o, MakeRequests(o));
    if (o.warmup > 0) {
        LoadRun warm(o, MakeRequests(o));
        warm.Run(o.warmup, false);
    }

    long rssBefore = -1, rssIdle = -1, filesBefore = -1, filesIdle = -1;
    std::vector<int> idle;
    if (o.idle > 0) {
        if (o.pid > 0) {
            rssBefore = StatusKib(o.pid, "VmRSS");
            filesBefore = OpenFiles(o.pid);
        }
        idle = OpenIdle(o);
        if (o.pid > 0) {
            // Wait until the server has taken every one of them.
            const auto deadline = Clock::now() + 30s;
            while (Clock::now() < deadline &&
                   (filesIdle = OpenFiles(o.pid)) < filesBefore + static_cast<long>(idle.size())) {
                std::this_thread::sleep_for(20ms);
            }
            std::this_thread::sleep_for(200ms);
            rssIdle = StatusKib(o.pid, "VmRSS");
            filesIdle = OpenFiles(o.pid);
        }
    }

    const auto begin = Clock::now();
    run.Run(o.requests, true);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    // The idle connections are still held by the server at the end: a time-out
    // of the server would have closed them.
    long idleStillOpen = 0;
    for (const int fd : idle) {
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) {
            ++idleStillOpen;
        }
        ::close(fd);
    }

    std::vector<double>& latencies = run.latencies();
    std::sort(latencies.begin(), latencies.end());
    const Counts& c = run.counts();
    std::printf("RESULT requests=%ld ok=%ld failed=%ld connect_failed=%ld no_answer=%ld "
                "bad_answer=%ld wrong_code=%ld timed_out=%ld seconds=%.3f rps=%.1f "
                "p50_us=%.1f p99_us=%.1f max_us=%.1f",
                o.requests, c.ok, c.Failed(), c.connectFailed, c.noAnswer, c.badAnswer, c.wrongCode,
                c.timedOut, seconds, static_cast<double>(c.ok) / seconds,
                Percentile(latencies, 0.50), Percentile(latencies, 0.99),
                latencies.empty() ? 0.0 : latencies.back());
    if (o.idle > 0) {
        std::printf(" idle=%zu idle_still_open=%ld", idle.size(), idleStillOpen);
        if (o.pid > 0) {
            std::printf(" rss_before_kib=%ld rss_idle_kib=%ld files_before=%ld files_idle=%ld",
                        rssBefore, rssIdle, filesBefore, filesIdle);
        }
    }
    std::printf("\n");
    return c.Failed() == 0 ? 0 : 1;
}
