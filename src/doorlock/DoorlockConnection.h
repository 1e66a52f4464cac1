#pragma once
// Where a request handler writes its answer: the listener implements it on
// its socket, tests on a buffer.

#include <string_view>

class TDoorlockConnection {
public:
    virtual ~TDoorlockConnection() = default;
    // Writes all bytes in one write; raises when the peer has gone.
    virtual void Write(std::string_view bytes) = 0;
};
