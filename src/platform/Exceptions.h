#pragma once
// The program's error types. Messages are the program's text (GBK), as they
// are logged and shown to the operator.

#include <stdexcept>
#include <string>

// Base of every error this program raises on purpose.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text that is not a number, a date or a time where one is needed.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A request text that is not a readable XML document.
class EXmlError : public Exception {
public:
    using Exception::Exception;
};

// A settings file that cannot be written.
class EIniFileError : public Exception {
public:
    using Exception::Exception;
};
