// A stand-in for "wine btlock73-bridge.exe" in the bridge library's tests: a
// Linux program that speaks the bridge protocol and does what its control
// file says, so that timeouts, deaths and broken answers can be made at
// will. Started as <this> <bridge> [--dll <dll>], like wine.
//
// Environment: FAKE_BRIDGE_CONTROL, a file of words read at the start and
// before each request; FAKE_BRIDGE_LOG, a file that gets one line per start
// ("start <pid> <dll>", then "prefix <WINEPREFIX>") and per request (its fields joined by '|').
//   start=error   the first line says the DLL lacks Read_Guest_Card; exit 3
//   start=silent  no first line; waits for ever
//   start=exit    ends at once with exit code 5, saying nothing
//   ready-after=N the first line comes N milliseconds after the start
//   close-input   closes its standard input before the first line, and hangs
//                 after it (a request cannot be written to it)
//   later-starts-silent  the control file is replaced by "start=silent" at
//                 this start, so that every later start hangs
//   hang          a request is never answered
//   die           the process ends on a request, unanswered
//   garble        a request is answered with a frame that cannot be read
//   write=N read=N  the results of Write_Guest_Card and Read_Guest_Card

#include "BridgeProtocol.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string Control() {
    const char* path = std::getenv("FAKE_BRIDGE_CONTROL");
    if (path == nullptr) {
        return "";
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return " " + text.str() + " ";
}

bool Has(const std::string& control, const std::string& word) {
    return control.find(" " + word + " ") != std::string::npos ||
           control.find(" " + word + "\n") != std::string::npos;
}

int Number(const std::string& control, const std::string& key, int otherwise) {
    const std::size_t at = control.find(" " + key + "=");
    return at == std::string::npos ? otherwise : std::atoi(control.c_str() + at + key.size() + 2);
}

void Log(const std::string& line) {
    if (const char* path = std::getenv("FAKE_BRIDGE_LOG")) {
        std::ofstream(path, std::ios::app) << line << "\n";
    }
}

void Put(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

bool Take(std::string& into, std::size_t n) {
    into.resize(n);
    return std::fread(into.data(), 1, n, stdin) == n;
}

void Hang() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string dll = argc >= 4 ? argv[3] : "";
    Log("start " + std::to_string(getpid()) + " " + dll);
    const char* prefix = std::getenv("WINEPREFIX");
    Log(std::string("prefix ") + (prefix != nullptr ? prefix : "(none)"));
    const std::string atStart = Control();
    if (Has(atStart, "start=error")) {
        Put(bridge::ErrorLine(127, "GetProcAddress", "Read_Guest_Card"));
        return 3;
    }
    if (Has(atStart, "start=silent")) {
        Hang();
    }
    if (Has(atStart, "start=exit")) {
        return 5;
    }
    if (Has(atStart, "later-starts-silent")) {
        if (const char* path = std::getenv("FAKE_BRIDGE_CONTROL")) {
            std::ofstream(path, std::ios::trunc) << "start=silent\n";
        }
    }
    if (const int delayMs = Number(atStart, "ready-after", 0); delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    if (Has(atStart, "close-input")) {
        close(0);
        Put(bridge::ReadyLine(dll));
        Hang();
    }
    Put(bridge::ReadyLine(dll));
    for (;;) {
        std::string head, body;
        if (!Take(head, 4)) {
            return 0;
        }
        const auto length =
            bridge::FrameLength(reinterpret_cast<const unsigned char*>(head.data()));
        if (!length || !Take(body, *length)) {
            return 65;
        }
        const auto request = bridge::DecodeRequest(body);
        if (!request) {
            return 66;
        }
        const std::string control = Control();
        bridge::Answer answer;
        answer.op = bridge::OperationOf(*request);
        std::string line(1, answer.op);
        if (const auto* w = std::get_if<bridge::WriteRequest>(&*request)) {
            std::ostringstream s;
            s << "|" << w->block.port << "|" << w->block.locktype << "|" << w->block.sector << "|"
              << w->block.password << "|" << w->block.clientid << "|" << w->cardno << "|" << w->arg7
              << "|" << w->arg8 << "|" << w->room << "|" << w->arg10 << "|" << w->pubdoor << "|"
              << w->start << "|" << w->end;
            line += s.str();
            answer.result = Number(control, "write", 0);
        } else if (std::get_if<bridge::ReadRequest>(&*request)) {
            answer.result = Number(control, "read", 0);
            if (answer.result == 0) {
                answer.card = bridge::ReadCardData{
                    -5, 4000000000u, 7, "R01234", "0000", "PUB00001", "2601011200", "2601021200"};
            }
        } else if (const auto* a = std::get_if<bridge::AlarmRequest>(&*request)) {
            line += "|" + std::to_string(a->port) + "|" + std::to_string(a->locktype) + "|" +
                    std::to_string(a->mode);
        } else {
            answer.result = 123456789;
        }
        Log(line);
        if (Has(control, "hang")) {
            Hang();
        }
        if (Has(control, "die")) {
            _exit(9);
        }
        if (Has(control, "garble")) {
            Put(bridge::EncodeFrame("Zgarbage"));
            continue;
        }
        Put(bridge::EncodeFrame(bridge::EncodeAnswer(answer)));
    }
}
