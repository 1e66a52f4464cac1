#pragma once
// What the console answers for an error that no route caught: a plain 500
// with a JSON error ({"error":"internal"} and a Chinese message) and nothing
// of the error's own text, which may name a file, a database or a setting;
// that text goes to standard error, with the request's method and path.
// Without it the HTTP library would put the text into a response header.
//
// Threads: any (the console's workers).

#include <exception>
#include <httplib.h>

void AnswerUncaughtError(const httplib::Request& req, httplib::Response& res,
                         std::exception_ptr error);

// Makes AnswerUncaughtError the server's exception handler.
void SetUncaughtErrorAnswer(httplib::Server& server);
