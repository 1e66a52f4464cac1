#pragma once
// A pseudo-terminal standing for a serial device in the tests: its device
// (the slave side, /dev/pts/N) is what a program opens as the encoder's
// port; what is written there arrives at the master side, which the test
// keeps and reads.

#include <chrono>
#include <string>

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Open() const { return master_ >= 0; }
    // The device, e.g. /dev/pts/7.
    const std::string& Device() const { return device_; }

    // Reads from the master side until `text` has arrived or `limit` has
    // passed; everything read.
    std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit);

private:
    int master_ = -1;
    int slave_ = -1; // kept open, so that the device stays while the test runs
    std::string device_;
};
