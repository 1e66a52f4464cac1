/*
 * Turns an exception that escaped a route into a fixed JSON answer with status 500, and writes
 * what the exception says to standard error only. Registering AnswerUncaughtError on the server
 * makes it the last stop for every such exception.
 */
#include "server/console/ConsoleErrorUnit.h"

#include "platform/CodePage.h"
#include "server/StandardErrorUnit.h"

#include <nlohmann/json.hpp>
#include <string>

void AnswerUncaughtError(const httplib::Request& req, httplib::Response& res,
                         std::exception_ptr error) {
    std::string what = "an error that is no std::exception";
    try {
        // A null pointer must not be rethrown, so it keeps the default text.
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    WriteStandardError(GBK("控制台：") + req.method + " " + req.path + GBK(" 出错：") + what);
    // Whatever the route set before it failed is not sent.
    res.headers.clear();
    res.status = 500;
    const nlohmann::json body = {
        {"error", "internal"},
        {"message", GbkToUtf8(GBK("服务器内部错误，原因写在服务器的标准错误输出中"))}};
    // Set after the headers are cleared, or its Content-Type would go with them.
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void SetUncaughtErrorAnswer(httplib::Server& server) {
    server.set_exception_handler(&AnswerUncaughtError);
}
