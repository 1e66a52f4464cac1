// The administration console of the running program, through an HTTPS
// client library (cpp-httplib's client): the certificate, login and
// sessions, the default-password rules (from this host, and from another
// host in a network namespace of the test's own), CSRF, options saved into
// Option.ini and read back, a test card through the simulator, records and
// the log, /metrics, and the console turned off.

#include "CommandRunner.h"
#include "ServiceFixture.h"
#include "admin/AdminCommandsUnit.h"
#include "platform/CodePage.h"
#include "support/ClientDb.h"
#include "support/OptionEntryCases.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <functional>
#include <httplib.h>
#include <ifaddrs.h>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kDefaultPassword = "tevrik";
// The most bytes of the file a page of the log holds.
constexpr std::size_t kLogPageBytesForTest = 256 * 1024;

// The first bytes a TLS client sends: its hello.
std::string ClientHello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_connect(ssl); // wants the server's answer now
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// The SHA-256 fingerprint of a PEM certificate, "AB:CD:…".
std::string CertificateFingerprint(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        return "";
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr) {
        return "";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    X509_digest(cert, EVP_sha256(), digest, &size);
    X509_free(cert);
    std::string text;
    char hex[4];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", digest[i]);
        text += (i == 0 ? "" : ":") + std::string(hex);
    }
    return text;
}

int ShellStatus(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A session of the console: the cookie and the CSRF token.
struct Session {
    std::string cookie;
    std::string csrf;
};

class WebConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A connection the server closed must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        port_ = FreeTcpPort();
        consolePort_ = FreeTcpPort();
        ASSERT_NE(port_, 0);
        ASSERT_NE(consolePort_, 0);
        ASSERT_NE(port_, consolePort_);
    }

    std::string ConsoleLines(const std::string& more = "") const {
        return "[WebConsole]\r\nPort=" + std::to_string(consolePort_) + "\r\n" + more;
    }

    void Start(const std::string& options) {
        folder_.WriteOptions(port_, options);
        Restart();
    }

    void Restart(const std::vector<std::string>& variables = {}) {
        if (program_) {
            program_->Stop();
        }
        program_ = std::make_unique<RunningProgram>(folder_, "stderr" + std::to_string(++runs_),
                                                    true, 0, std::vector<std::string>{}, variables);
        ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();
        ASSERT_TRUE(program_->WaitForStandardError("SHA-256")) << program_->StandardError();
    }

    std::unique_ptr<httplib::SSLClient> Client() const {
        auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", consolePort_);
        client->enable_server_certificate_verification(false);
        client->set_connection_timeout(10);
        client->set_read_timeout(30);
        return client;
    }

    httplib::Headers With(const Session& s) const {
        return {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}};
    }

    httplib::Result Login(const std::string& password) {
        auto client = Client();
        return client->Post("/api/login", json{{"password", password}}.dump(), "application/json");
    }

    Session LoginOk(const std::string& password) {
        const auto res = Login(password);
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
        Session s;
        if (res && res->status == 200) {
            const std::string set = res->get_header_value("Set-Cookie");
            s.cookie = set.substr(0, set.find(';'));
            s.csrf = json::parse(res->body)["csrf"].get<std::string>();
        }
        return s;
    }

    // Logged in with the password changed from the default to `password`.
    Session LoginChanged(const std::string& password = "Front desk 1") {
        Session s = LoginOk(kDefaultPassword);
        auto client = Client();
        const auto res = client->Post(
            "/api/password", With(s),
            json{{"old", kDefaultPassword}, {"new", password}, {"confirm", password}}.dump(),
            "application/json");
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
        return s;
    }

    ProgramFolder folder_;
    std::unique_ptr<RunningProgram> program_;
    std::uint16_t port_ = 0;
    std::uint16_t consolePort_ = 0;
    int runs_ = 0;
};

TEST_F(WebConsoleTest, TheCertificateIsMadeOnceWithAPrivateKeyAndItsFingerprintIsSaid) {
    Start(ConsoleLines());
    const std::string cert = folder_.file("console-cert.pem");
    const std::string key = folder_.file("console-key.pem");
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string fingerprint = CertificateFingerprint(cert);
    ASSERT_EQ(fingerprint.size(), 95u);
    EXPECT_NE(program_->StandardError().find(fingerprint), std::string::npos)
        << program_->StandardError();
    EXPECT_NE(program_->StandardError().find(":" + std::to_string(consolePort_) + "/"),
              std::string::npos);

    // Never made anew: the next start serves and names the same one.
    const std::string keyBytes = ReadFileBytes(key);
    Restart();
    EXPECT_EQ(ReadFileBytes(key), keyBytes);
    EXPECT_NE(program_->StandardError().find(fingerprint), std::string::npos);
    // TLS 1.2 or later only.
    // The certificate is good for this host's loopback address.
    auto client = Client();
    client->set_ca_cert_path(cert.c_str());
    client->enable_server_certificate_verification(true);
    EXPECT_TRUE(client->Get("/"));
    EXPECT_NE(ShellStatus("openssl s_client -connect 127.0.0.1:" + std::to_string(consolePort_) +
                          " -tls1_1 </dev/null >/dev/null 2>&1"),
              0);
}

TEST_F(WebConsoleTest, TheDefaultPasswordOnlyLetsThisHostChangeIt) {
    Start(ConsoleLines());
    const auto res = Login(kDefaultPassword);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string cookie = res->get_header_value("Set-Cookie");
    for (const char* flag : {"HttpOnly", "Secure", "SameSite=Strict"}) {
        EXPECT_NE(cookie.find(flag), std::string::npos) << cookie;
    }
    // 256 random bits, as hex.
    EXPECT_EQ(cookie.find(';') - cookie.find('=') - 1, 64u) << cookie;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    Session s{cookie.substr(0, cookie.find(';')), json::parse(res->body)["csrf"]};

    auto client = Client();
    for (const char* path : {"/api/status", "/api/options/lock", "/api/options/system"}) {
        const auto denied = client->Get(path, With(s));
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->status, 403) << path;
        EXPECT_EQ(json::parse(denied->body)["error"], "change-password") << path;
    }
    // The change needs the CSRF token.
    const std::string change =
        json{{"old", kDefaultPassword}, {"new", "Front desk 1"}, {"confirm", "Front desk 1"}}
            .dump();
    const auto noCsrf =
        client->Post("/api/password", {{"Cookie", s.cookie}}, change, "application/json");
    ASSERT_TRUE(noCsrf);
    EXPECT_EQ(noCsrf->status, 403);
    EXPECT_EQ(json::parse(noCsrf->body)["error"], "csrf");
    // Different entries: the dialog's message, nothing changed.
    const auto mismatch = client->Post(
        "/api/password", With(s),
        json{{"old", kDefaultPassword}, {"new", "a"}, {"confirm", "b"}}.dump(), "application/json");
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->status, 400);
    EXPECT_EQ(folder_.Log().find("更改了管理员密码"), std::string::npos);

    const auto changed = client->Post("/api/password", With(s), change, "application/json");
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->status, 200) << changed->body;
    EXPECT_NE(ReadFileBytes(folder_.file("Option.ini")).find("Password=$argon2id$"),
              std::string::npos);
    const auto status = client->Get("/api/status", With(s));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200) << status->body;
    // The old password no longer logs in; the new one does, unrestricted.
    EXPECT_EQ(Login(kDefaultPassword)->status, 401);
    const auto fresh = Login("Front desk 1");
    EXPECT_EQ(fresh->status, 200);
    EXPECT_FALSE(json::parse(fresh->body)["changePassword"].get<bool>());
    // Logout ends the session.
    client->Post("/api/logout", With(s), "{}", "application/json");
    EXPECT_EQ(client->Get("/api/status", With(s))->status, 401);
}

TEST_F(WebConsoleTest, FiveWrongPasswordsMakeTheAddressWaitAndAreNamedWithoutThePassword) {
    Start(ConsoleLines());
    for (int i = 0; i < 4; ++i) {
        const auto res = Login("guess-" + std::to_string(i));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401) << i;
    }
    const auto fifth = Login("guess-4");
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->status, 429);
    // Even the right password waits now.
    const auto blocked = Login(kDefaultPassword);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, 429);
    const int retry = std::atoi(blocked->get_header_value("Retry-After").c_str());
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
    const std::string err = program_->StandardError();
    EXPECT_NE(err.find("来自 127.0.0.1 的登录密码错误"), std::string::npos) << err;
    EXPECT_EQ(err.find("::ffff:"), std::string::npos) << err;
    EXPECT_EQ(err.find("guess-"), std::string::npos);
    EXPECT_EQ(folder_.Log().find("guess-"), std::string::npos);
}

// Every call that changes something, sent as a page of another site (or a
// form) would send it, with a valid session at that: refused before any
// password is looked at, so that no wrong password counts.
struct ForeignRequest {
    const char* name;
    const char* contentType; // "" sends none
    httplib::Headers headers;
    int status;
    const char* error;
    std::string body = ""; // "" sends the JSON below
};

TEST_F(WebConsoleTest, ChangesFromAnotherSiteOrNotInJsonAreRefusedBeforeAnyPasswordCounts) {
    Start(ConsoleLines());
    const Session s = LoginChanged();
    const std::string options = ReadFileBytes(folder_.file("Option.ini"));
    const std::string self = "https://127.0.0.1:" + std::to_string(consolePort_);
    const std::string otherPort = "https://127.0.0.1:" + std::to_string(port_);
    const ForeignRequest kinds[] = {
        {"TextPlain", "text/plain", {}, 415, "json-only"},
        {"FormEncoded", "application/x-www-form-urlencoded", {}, 415, "json-only"},
        {"Multipart",
         "multipart/form-data; boundary=x",
         {},
         415,
         "json-only",
         "--x\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nguess\r\n--x--\r\n"},
        {"NoContentType", "", {}, 415, "json-only"},
        {"JsonLookalike", "application/jsonp", {}, 415, "json-only"},
        {"ForeignOrigin",
         "application/json",
         {{"Origin", "https://evil.example"}},
         403,
         "cross-site"},
        {"NullOrigin", "application/json", {{"Origin", "null"}}, 403, "cross-site"},
        {"AnotherPortsOrigin", "application/json", {{"Origin", otherPort}}, 403, "cross-site"},
        {"PlainHttpOrigin",
         "application/json",
         {{"Origin", "http://127.0.0.1:" + std::to_string(consolePort_)}},
         403,
         "cross-site"},
        {"CrossSiteFetch",
         "application/json",
         {{"Sec-Fetch-Site", "cross-site"}},
         403,
         "cross-site"},
        {"SameSiteFetch", "application/json", {{"Sec-Fetch-Site", "same-site"}}, 403, "cross-site"},
        {"OwnOriginButCrossSiteFetch",
         "application/json",
         {{"Origin", self}, {"Sec-Fetch-Site", "cross-site"}},
         403,
         "cross-site"},
    };
    const std::pair<const char*, const char*> routes[] = {
        {"POST", "/api/login"},       {"POST", "/api/logout"},        {"POST", "/api/password"},
        {"PUT", "/api/options/lock"}, {"PUT", "/api/options/system"}, {"POST", "/api/test/beep"},
        {"POST", "/api/test/write"},  {"POST", "/api/restart"},
    };
    // Bodies that would change something, and wrong passwords.
    const std::string body = json{
        {"password", "guess"},
        {"old", "guess"},
        {"new", "Other 2"},
        {"SectorNo", 33},
        {"DelayMinutes", 33}}.dump();
    auto client = Client();
    for (const auto& [method, path] : routes) {
        for (const ForeignRequest& kind : kinds) {
            httplib::Request req;
            req.method = method;
            req.path = path;
            req.headers = With(s);
            req.headers.insert(kind.headers.begin(), kind.headers.end());
            if (*kind.contentType != '\0') {
                req.headers.emplace("Content-Type", kind.contentType);
            }
            req.body = kind.body.empty() ? body : kind.body;
            const auto res = client->send(req);
            ASSERT_TRUE(res) << method << " " << path << " " << kind.name;
            EXPECT_EQ(res->status, kind.status) << method << " " << path << " " << kind.name;
            const json answer = json::parse(res->body, nullptr, false);
            EXPECT_EQ(answer.is_object() ? answer.value("error", "") : res->body, kind.error)
                << method << " " << path << " " << kind.name;
        }
    }
    // Nothing changed, no wrong password was counted or named, and the
    // session is still open.
    EXPECT_EQ(ReadFileBytes(folder_.file("Option.ini")), options);
    EXPECT_EQ(program_->StandardError().find("密码错误"), std::string::npos);
    EXPECT_EQ(folder_.Journal("Reader_Alarm").size(), 0u);
    EXPECT_EQ(client->Get("/api/status", With(s))->status, 200);
    // What the console's own page sends in a browser goes through.
    const auto own =
        client->Post("/api/login", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}},
                     json{{"password", "Front desk 1"}}.dump(), "application/json; charset=UTF-8");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200) << own->body;
}

TEST_F(WebConsoleTest, ChangesNeedTheSessionsCsrfToken) {
    Start(ConsoleLines());
    const Session s = LoginChanged();
    auto client = Client();
    const std::string body = json{{"SectorNo", 7}}.dump();
    const auto none =
        client->Put("/api/options/lock", {{"Cookie", s.cookie}}, body, "application/json");
    const auto wrong = client->Put("/api/options/lock",
                                   {{"Cookie", s.cookie}, {"X-CSRF-Token", std::string(64, 'a')}},
                                   body, "application/json");
    for (const auto* res : {&none, &wrong}) {
        ASSERT_TRUE(*res);
        EXPECT_EQ((*res)->status, 403);
        EXPECT_EQ(json::parse((*res)->body)["error"], "csrf");
    }
    EXPECT_EQ(ReadFileBytes(folder_.file("Option.ini")).find("SectorNo"), std::string::npos);
    // Without a session nothing is answered but the login page's 401.
    EXPECT_EQ(client->Get("/api/status")->status, 401);
}

TEST_F(WebConsoleTest, OptionsAreSavedIntoOptionIniAsTheDialogsSaveThemAndReadBack) {
    // A file with comments, another section and a GBK text.
    const std::string gbkComment = Utf8ToGbk("; 前台的设置");
    folder_.WriteOptions(port_,
                         gbkComment + "\r\n[Other]\r\nKeep=" + Utf8ToGbk("值") +
                             "\r\n[DoorlockOption]\r\nPassword=87654321\r\nPortName=com2\r\n" +
                             ConsoleLines() + "[RecordStore]\r\nConnection=\r\n");
    Restart();
    const Session s = LoginChanged();
    auto client = Client();

    const auto lock = client->Get("/api/options/lock", With(s));
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock->status, 200);
    const json shown = json::parse(lock->body);
    EXPECT_FALSE(shown.contains("Password")) << lock->body;
    EXPECT_EQ(lock->body.find("87654321"), std::string::npos);
    EXPECT_EQ(shown["PortName"], "COM2"); // the list's item, case ignored

    const auto bad = client->Put("/api/options/lock", With(s), json{{"SectorNo", "x"}}.dump(),
                                 "application/json");
    EXPECT_EQ(bad->status, 400);
    const auto notListed = client->Put("/api/options/lock", With(s),
                                       json{{"PortName", "COM9"}}.dump(), "application/json");
    EXPECT_EQ(notListed->status, 400);

    const auto saved =
        client->Put("/api/options/lock", With(s),
                    json{{"PortName", "COM3"}, {"SectorNo", 12}, {"ClientID", "4294967295"}}.dump(),
                    "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(json::parse(saved->body)["message"], GbkToUtf8(LockOptionsSavedMessage()));
    const auto system = client->Put("/api/options/system", With(s),
                                    json{{"DelayMinutes", 10},
                                         {"SaveDoorlockRecord", true},
                                         {"AllowedClients", "127.0.0.1, ::1"}}
                                        .dump(),
                                    "application/json");
    ASSERT_TRUE(system);
    ASSERT_EQ(system->status, 200) << system->body;
    const auto refused = client->Put("/api/options/system", With(s),
                                     json{{"DoorlockPortNo", 70000}}.dump(), "application/json");
    EXPECT_EQ(refused->status, 400);
    const auto badList =
        client->Put("/api/options/system", With(s), json{{"AllowedClients", "frontdesk"}}.dump(),
                    "application/json");
    EXPECT_EQ(badList->status, 400);

    // Comments, other sections and the order of keys stay; GBK stays GBK.
    const std::string file = ReadFileBytes(folder_.file("Option.ini"));
    EXPECT_NE(file.find("\r\n" + gbkComment + "\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\r\n[Other]\r\nKeep=" + Utf8ToGbk("值") + "\r\n[DoorlockOption]\r\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("\r\nPassword=87654321\r\nPortName=COM3\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("SectorNo=12\r\n"), std::string::npos);
    EXPECT_NE(file.find("ClientID=-1\r\n"), std::string::npos);
    EXPECT_NE(file.find("DelayMinutes=10\r\n"), std::string::npos);
    EXPECT_NE(file.find("AllowedClients=127.0.0.1, ::1\r\n"), std::string::npos);
    for (std::size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1)) {
        ASSERT_EQ(file[at - 1], '\r') << "a line without CR at " << at;
    }

    // Read back, after a restart too.
    Restart();
    const Session again = LoginOk("Front desk 1");
    const json lockBack = json::parse(client->Get("/api/options/lock", With(again))->body);
    EXPECT_EQ(lockBack["PortName"], "COM3");
    EXPECT_EQ(lockBack["SectorNo"], "12");
    EXPECT_EQ(lockBack["ClientID"], "4294967295");
    const json systemBack = json::parse(client->Get("/api/options/system", With(again))->body);
    EXPECT_EQ(systemBack["DelayMinutes"], 10);
    EXPECT_EQ(systemBack["SaveDoorlockRecord"], true);
}

// The entries of both option forms, as the window's dialog takes or refuses
// them (the table of tests/core/OptionRulesTest.cpp): the same words, and
// nothing refused reaches Option.ini.
TEST_F(WebConsoleTest, OptionEntriesAreRefusedWithTheWordsTheWindowUses) {
    Start(ConsoleLines());
    const Session s = LoginChanged();
    auto client = Client();
    for (const OptionEntryCase& c : OptionEntryCases()) {
        SCOPED_TRACE(c.name);
        const std::string before = ReadFileBytes(folder_.file("Option.ini"));
        const auto res = client->Put(c.lock ? "/api/options/lock" : "/api/options/system", With(s),
                                     json{{c.key, c.entry}}.dump(), "application/json");
        ASSERT_TRUE(res);
        const std::string after = ReadFileBytes(folder_.file("Option.ini"));
        if (!c.refusal.empty()) {
            EXPECT_EQ(res->status, 400) << res->body;
            EXPECT_EQ(json::parse(res->body).value("message", ""), c.refusal);
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_NE(after.find("\r\n" + c.key + "=" + Utf8ToGbk(c.stored) + "\r\n"),
                  std::string::npos)
            << after;
    }
    // Nothing of the entries began a section or a key of its own.
    const std::string file = ReadFileBytes(folder_.file("Option.ini"));
    EXPECT_EQ(file.find("[Encoder]"), std::string::npos) << file;
    EXPECT_EQ(file.find("Wine="), std::string::npos) << file;
}

// Saves of different fields at once, from two desks' browsers: each keeps
// the other's field.
TEST_F(WebConsoleTest, TwoLockOptionSavesAtOnceKeepEachOthersFields) {
    Start(ConsoleLines());
    const Session s = LoginChanged();
    auto door = Client();
    auto sector = Client();
    door->set_keep_alive(true);
    sector->set_keep_alive(true);
    // Both connections open before the rounds.
    ASSERT_TRUE(door->Get("/api/options/lock", With(s)));
    ASSERT_TRUE(sector->Get("/api/options/lock", With(s)));
    for (int round = 1; round <= 30; ++round) {
        std::latch start(2);
        const std::string pubDoor = "P" + std::to_string(round);
        std::thread one([&] {
            start.arrive_and_wait();
            const auto res = door->Put("/api/options/lock", With(s),
                                       json{{"PubDoor", pubDoor}}.dump(), "application/json");
            EXPECT_TRUE(res && res->status == 200);
        });
        std::thread two([&] {
            start.arrive_and_wait();
            const auto res = sector->Put("/api/options/lock", With(s),
                                         json{{"SectorNo", round}}.dump(), "application/json");
            EXPECT_TRUE(res && res->status == 200);
        });
        one.join();
        two.join();
        const auto lock = door->Get("/api/options/lock", With(s));
        ASSERT_TRUE(lock);
        const json shown = json::parse(lock->body);
        ASSERT_EQ(shown["PubDoor"], pubDoor) << "round " << round;
        ASSERT_EQ(shown["SectorNo"], std::to_string(round)) << "round " << round;
        const std::string file = ReadFileBytes(folder_.file("Option.ini"));
        ASSERT_NE(file.find("PubDoor=" + pubDoor + "\r\n"), std::string::npos) << file;
        ASSERT_NE(file.find("SectorNo=" + std::to_string(round) + "\r\n"), std::string::npos)
            << file;
    }
}

// The connection text is shown with its password hidden where it stands, so
// that a user and a database named like the password stay readable, and a
// save that changed only the host keeps everything else.
TEST_F(WebConsoleTest, AConnectionSavedWithItsPasswordHiddenKeepsThePassword) {
    // Nothing is recorded, so the store is never opened.
    Start(ConsoleLines() + "[RecordStore]\r\nConnection=host=127.0.0.1 port=1 user=doorlock "
                           "password=doorlock dbname=doorlock\r\n");
    const Session s = LoginChanged();
    auto client = Client();
    const json shown = json::parse(client->Get("/api/options/system", With(s))->body);
    EXPECT_EQ(shown["Connection"],
              "host=127.0.0.1 port=1 user=doorlock password=*** dbname=doorlock");
    EXPECT_TRUE(shown["ConnectionHasPassword"].get<bool>());

    json form = shown;
    form.erase("fields");
    form.erase("ConnectionHasPassword");
    form["Connection"] = "host=127.0.0.2 port=1 user=doorlock password=*** dbname=doorlock";
    const auto saved = client->Put("/api/options/system", With(s), form.dump(), "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(json::parse(saved->body)["message"], GbkToUtf8(SystemOptionsSavedMessage()));
    const std::string file = ReadFileBytes(folder_.file("Option.ini"));
    EXPECT_NE(file.find("\r\nConnection=host=127.0.0.2 port=1 user=doorlock password=doorlock "
                        "dbname=doorlock\r\n"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("***"), std::string::npos) << file;
}

// Every system option has a Chinese name and a line of help, and the port's
// help says that the console's port follows it.
TEST_F(WebConsoleTest, SystemOptionsComeWithChineseNamesAndHelp) {
    Start(ConsoleLines());
    const Session s = LoginChanged();
    auto client = Client();
    const json shown = json::parse(client->Get("/api/options/system", With(s))->body);
    ASSERT_TRUE(shown["fields"].is_array());
    std::vector<std::string> keys;
    for (const json& field : shown["fields"]) {
        const std::string key = field["key"];
        keys.push_back(key);
        EXPECT_TRUE(shown.contains(key)) << key;
        const std::string label = field["label"];
        EXPECT_NE(label, key);
        EXPECT_TRUE(std::any_of(label.begin(), label.end(),
                                [](char c) { return static_cast<unsigned char>(c) >= 0xE0; }))
            << key << ": " << label;
        EXPECT_FALSE(field["help"].get<std::string>().empty()) << key;
        if (key == "DoorlockPortNo") {
            EXPECT_NE(field["help"].get<std::string>().find("控制台的端口随它而定"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"DoorlockPortNo", "DelayMinutes", "DelayMinutes2",
                                              "UseNativeDoorlockDb", "SaveDoorlockRecord",
                                              "AllowedClients", "CardWaitTimeout", "Connection",
                                              "PasswordFile", "RoomLockTimeout", "Desk"}));
}

TEST_F(WebConsoleTest, ATestCardIsWrittenAndReadThroughTheSimulatorAndShowsInRecordsAndLog) {
    Start(kSaveRecordsOnly + ConsoleLines());
    const Session s = LoginChanged();
    auto client = Client();
    // The live list sees the card.
    std::string stream;
    std::atomic<bool> seen{false};
    std::thread watcher([&] {
        auto events = Client();
        events->Get("/api/events", {{"Cookie", s.cookie}}, [&](const char* data, size_t size) {
            stream.append(data, size);
            seen = stream.find("\"TestWrite\"") != std::string::npos;
            return !seen.load();
        });
    });

    const auto written = client->Post("/api/test/write", With(s),
                                      json{{"RoomBuildingCode", "=1"},
                                           {"RoomFloorCode", "02"},
                                           {"RoomNo", "08"},
                                           {"CheckIn", "2030-05-20 14:00:00"},
                                           {"CheckOut", "2030-05-22 12:00:00"},
                                           {"IsCopy", false}}
                                          .dump(),
                                      "application/json");
    ASSERT_TRUE(written);
    ASSERT_EQ(written->status, 200) << written->body;
    const json card = json::parse(written->body);
    EXPECT_TRUE(card["ok"].get<bool>());
    const std::int64_t cardNo = card["CardNo"];
    EXPECT_NE(cardNo, 0);
    // The simulator got the dialog's values.
    ASSERT_EQ(folder_.Journal("Write_Guest_Card").size(), 1u);

    const auto read = client->Post("/api/test/read", With(s), "{}", "application/json");
    ASSERT_TRUE(read);
    EXPECT_EQ(json::parse(read->body)["CardNo"], cardNo);
    // The log names the console and its client before the driver's entries.
    const std::string logged = GbkToUtf8(folder_.Log());
    const std::size_t wrote = logged.find("控制台：127.0.0.1 测试：写卡，房间 =10208");
    const std::size_t readBy = logged.find("控制台：127.0.0.1 测试：读卡");
    EXPECT_NE(wrote, std::string::npos) << logged;
    EXPECT_NE(readBy, std::string::npos) << logged;
    EXPECT_LT(wrote, logged.find("发卡成功", wrote == std::string::npos ? 0 : wrote)) << logged;
    EXPECT_LT(readBy, logged.find("读卡成功", readBy == std::string::npos ? 0 : readBy)) << logged;
    const auto badTime =
        client->Post("/api/test/write", With(s), json{{"CheckIn", "20-05-2030 14:30:00"}}.dump(),
                     "application/json");
    EXPECT_EQ(badTime->status, 400);
    EXPECT_EQ(folder_.Journal("Write_Guest_Card").size(), 1u);

    watcher.join();
    EXPECT_TRUE(seen.load()) << stream;

    // Records of the room, as JSON and as CSV with the formula neutralised.
    const auto records = client->Get("/api/records?room=%3D10208", With(s));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->status, 200) << records->body;
    const json rows = json::parse(records->body)["records"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["CardNo"], std::to_string(cardNo));
    const auto csv = client->Get("/api/records?room=%3D10208&format=csv", With(s));
    ASSERT_TRUE(csv);
    EXPECT_NE(csv->body.find(",'=10208,"), std::string::npos) << csv->body;
    EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);

    // The day's log, decoded, and raw; a file only by its date.
    const std::string today = FormatDateTime("yyyymmdd", Now());
    const auto log = client->Get("/api/log?date=" + today, With(s));
    ASSERT_TRUE(log);
    ASSERT_EQ(log->status, 200);
    EXPECT_NE(json::parse(log->body)["text"].get<std::string>().find("发卡成功"),
              std::string::npos);
    const auto raw = client->Get("/api/log?date=" + today + "&format=raw", With(s));
    EXPECT_EQ(raw->body.substr(0, 100), folder_.Log().substr(0, 100));
    for (const char* date : {"../Option.ini", "2030011", "20301301", "%2Fetc%2Fpasswd"}) {
        const auto refused = client->Get(std::string("/api/log?date=") + date, With(s));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << date;
    }
}

TEST_F(WebConsoleTest, MetricsAnswerOnlyMetricsClientsAndTheConsoleOnlyAllowedClients) {
    Start(ConsoleLines());
    auto client = Client();
    const auto metrics = client->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_NE(metrics->body.find("doorlock_requests_total"), std::string::npos);

    Start(ConsoleLines("MetricsClients=192.0.2.7\r\n"));
    const auto refused = Client()->Get("/metrics");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    // An address outside AllowedClients is closed at its accepting,
    // unread: not a byte of TLS is answered.
    Start(ConsoleLines("AllowedClients=127.0.0.2\r\n"));
    TcpClient outside;
    ASSERT_TRUE(outside.Connect("127.0.0.1", consolePort_));
    outside.Send(ClientHello()); // may fail: the server has closed it
    const auto answered = outside.ReadUntilClosed(5s);
    ASSERT_TRUE(answered) << "the connection was not closed";
    EXPECT_EQ(*answered, "");
    EXPECT_FALSE(Login(kDefaultPassword));
    EXPECT_TRUE(program_->WaitForStandardError(
        "控制台：关闭了来自 127.0.0.1 的连接：不在 [WebConsole] AllowedClients 之中"))
        << program_->StandardError();
    // The address it allows gets the server's answer to its hello.
    TcpClient inside;
    ASSERT_TRUE(inside.Connect("127.0.0.1", consolePort_, "127.0.0.2"));
    ASSERT_TRUE(inside.Send(ClientHello()));
    EXPECT_FALSE(inside.ReadUntilClosed(1s)) << "closed";
}

TEST_F(WebConsoleTest, EnabledZeroLeavesThePortClosed) {
    folder_.WriteOptions(port_, ConsoleLines("Enabled=0\r\n"));
    program_ = std::make_unique<RunningProgram>(folder_, "stderr-off");
    ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();
    ASSERT_TRUE(program_->WaitForStandardError("Enabled=0"));
    EXPECT_FALSE(PortAcceptsConnections(consolePort_));
    EXPECT_FALSE(std::filesystem::exists(folder_.file("console-key.pem")));
}

TEST_F(WebConsoleTest, SetPasswordFromAPipeWritesTheHashAndLiftsTheRestriction) {
    folder_.WriteOptions(port_, ConsoleLines());
    const std::string command = folder_.file("doorlockd") + " --set-password --folder " +
                                folder_.dir() + " >/dev/null 2>&1";
    EXPECT_NE(ShellStatus("printf '' | " + command), 0);
    EXPECT_EQ(folder_.Log(), "") << "nothing changed, nothing logged";
    EXPECT_EQ(ShellStatus("printf 'Night audit 7\\n' | " + command), 0);
    // The log names where the change came from.
    const passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_NE(GbkToUtf8(folder_.Log())
                  .find("命令行：doorlockd --set-password（账户 " + std::string(account->pw_name) +
                        "）更改了管理员密码"),
              std::string::npos)
        << GbkToUtf8(folder_.Log());
    const std::string file = ReadFileBytes(folder_.file("Option.ini"));
    EXPECT_NE(file.find("Password=$argon2id$"), std::string::npos);
    EXPECT_EQ(file.find("Night audit"), std::string::npos);
    Restart();
    const auto res = Login("Night audit 7");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_FALSE(json::parse(res->body)["changePassword"].get<bool>());
}

// New passwords every path that sets one refuses, and the words it says.
struct RefusedPassword {
    const char* name;
    const char* password; // UTF-8, or bytes that are none
    const char* error;    // the console's code
    const char* message;
};
const RefusedPassword kRefusedPasswords[] = {
    {"Empty", "", "empty", "管理员密码不能为空，请重新输入！"},
    {"Blank", " \t ", "empty", "管理员密码不能为空，请重新输入！"},
    {"TheInstallationDefault", "tevrik", "installation-default",
     "新密码不能是安装时的默认密码，请重新输入！"},
    {"TheInstallationDefaultWithBlanks", " tevrik ", "installation-default",
     "新密码不能是安装时的默认密码，请重新输入！"},
    {"Emoji", "😀😀😀😀", "unconvertible",
     "密码中有无法保存的字符：U+1F600（只能使用 GBK 字符），请重新输入！"},
    {"ChineseWithAKey", "前台🔑", "unconvertible",
     "密码中有无法保存的字符：U+1F511（只能使用 GBK 字符），请重新输入！"},
};

TEST_F(WebConsoleTest, TheConsoleRefusesAnEmptyADefaultOrAnUnconvertiblePassword) {
    Start(ConsoleLines());
    const Session s = LoginOk(kDefaultPassword);
    auto client = Client();
    for (const RefusedPassword& c : kRefusedPasswords) {
        // As the page sends it, and with the current password alone.
        for (const json& body :
             {json{{"old", kDefaultPassword}, {"new", c.password}, {"confirm", c.password}},
              json{{"old", kDefaultPassword}, {"new", c.password}}}) {
            const auto res =
                client->Post("/api/password", With(s), body.dump(), "application/json");
            ASSERT_TRUE(res) << c.name;
            EXPECT_EQ(res->status, 400) << c.name << " " << res->body;
            const json answer = json::parse(res->body, nullptr, false);
            ASSERT_TRUE(answer.is_object()) << c.name << " " << res->body;
            EXPECT_EQ(answer.value("error", ""), c.error) << c.name;
            EXPECT_EQ(answer.value("message", ""), c.message) << c.name;
        }
    }
    // The password is still the installation's: nothing was saved, and the
    // session may still do nothing else.
    EXPECT_EQ(ReadFileBytes(folder_.file("Option.ini")).find("Password="), std::string::npos);
    EXPECT_EQ(client->Get("/api/status", With(s))->status, 403);
    EXPECT_EQ(Login("😀😀😀😀")->status, 401);
    EXPECT_EQ(Login("")->status, 401);
}

TEST_F(WebConsoleTest, SetPasswordRefusesWhatTheConsoleRefusesAndReadsUtf8) {
    folder_.WriteOptions(port_, ConsoleLines());
    const std::string options = ReadFileBytes(folder_.file("Option.ini"));
    const std::string input = folder_.outside("password-input");
    const std::string said = folder_.outside("set-password.err");
    const auto setPassword = [&](const std::string& bytes) {
        WriteFileBytes(input, bytes);
        return ShellStatus(folder_.file("doorlockd") + " --set-password --folder " + folder_.dir() +
                           " <" + input + " >/dev/null 2>" + said);
    };
    for (const RefusedPassword& c : kRefusedPasswords) {
        EXPECT_EQ(setPassword(std::string(c.password) + "\n"), 1) << c.name;
        EXPECT_NE(ReadFileBytes(said).find(c.message), std::string::npos)
            << c.name << ": " << ReadFileBytes(said);
        EXPECT_EQ(ReadFileBytes(folder_.file("Option.ini")), options) << c.name;
    }
    // Bytes that are no UTF-8 (a GBK terminal's "密码") are named, not stored.
    EXPECT_EQ(setPassword("\xC3\xDC\xC2\xEB\n"), 1);
    EXPECT_NE(ReadFileBytes(said).find("0xC3、0xDC、0xC2、0xEB"), std::string::npos)
        << ReadFileBytes(said);
    EXPECT_EQ(ReadFileBytes(folder_.file("Option.ini")), options);

    // A Chinese password typed at a UTF-8 terminal logs in on the console.
    ASSERT_EQ(setPassword("前台一号\r\n"), 0) << ReadFileBytes(said);
    Restart();
    const auto res = Login("前台一号");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(WebConsoleTest, TwoConsolesOnOneHostKeepTheirSessionsApart) {
    // Two desks on one host, each with its password set on the server.
    ProgramFolder second;
    const std::uint16_t secondPort = FreeTcpPort();
    const std::uint16_t secondConsole = FreeTcpPort();
    ASSERT_NE(secondConsole, consolePort_);
    ASSERT_NE(secondPort, port_);
    folder_.WriteOptions(port_, ConsoleLines());
    second.WriteOptions(secondPort,
                        "[WebConsole]\r\nPort=" + std::to_string(secondConsole) + "\r\n");
    for (const ProgramFolder* f : {&folder_, &second}) {
        ASSERT_EQ(ShellStatus("printf 'Night audit 7\\n' | " + f->file("doorlockd") +
                              " --set-password --folder " + f->dir() + " >/dev/null 2>&1"),
                  0);
    }
    Restart();
    RunningProgram other(second, "stderr-second");
    ASSERT_TRUE(other.WaitUntilListening(secondPort)) << other.StandardError();
    ASSERT_TRUE(other.WaitForStandardError("SHA-256")) << other.StandardError();

    // A browser keeps the cookies of a host name together, whatever the
    // port: one jar for both consoles, each cookie by its name.
    std::map<std::string, std::string> jar;
    std::map<std::uint16_t, std::string> csrf;
    const auto client = [](std::uint16_t console) {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", console);
        c->enable_server_certificate_verification(false);
        c->set_read_timeout(30);
        return c;
    };
    const auto keep = [&jar](const httplib::Result& res) {
        const std::string set = res->get_header_value("Set-Cookie");
        const std::size_t equals = set.find('=');
        const std::string name = set.substr(0, equals);
        const std::string value = set.substr(equals + 1, set.find(';') - equals - 1);
        if (set.find("Max-Age=0") != std::string::npos) {
            jar.erase(name);
        } else {
            jar[name] = value;
        }
        return set;
    };
    const auto cookies = [&jar] {
        std::string header;
        for (const auto& [name, value] : jar) {
            header += (header.empty() ? "" : "; ") + name + "=" + value;
        }
        return httplib::Headers{{"Cookie", header}};
    };
    for (const std::uint16_t console : {consolePort_, secondConsole}) {
        const auto res = client(console)->Post(
            "/api/login", json{{"password", "Night audit 7"}}.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const std::string set = keep(res);
        // The browser keeps it to this host (no Domain), for the whole site.
        EXPECT_EQ(set.rfind("__Host-doorlock_session_" + std::to_string(console) + "=", 0), 0u)
            << set;
        for (const char* flag : {"; Path=/;", "Secure", "HttpOnly", "SameSite=Strict"}) {
            EXPECT_NE(set.find(flag), std::string::npos) << flag << " " << set;
        }
        EXPECT_EQ(set.find("Domain"), std::string::npos) << set;
        csrf[console] = json::parse(res->body)["csrf"];
    }
    ASSERT_EQ(jar.size(), 2u);
    for (const std::uint16_t console : {consolePort_, secondConsole}) {
        EXPECT_EQ(client(console)->Get("/api/status", cookies())->status, 200) << console;
    }
    // Logging out of one leaves the other's session.
    httplib::Headers logout = cookies();
    logout.emplace("X-CSRF-Token", csrf[secondConsole]);
    const auto out = client(secondConsole)->Post("/api/logout", logout, "{}", "application/json");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    keep(out);
    EXPECT_EQ(client(consolePort_)->Get("/api/status", cookies())->status, 200);
    EXPECT_EQ(client(secondConsole)->Get("/api/status", cookies())->status, 401);
}

TEST_F(WebConsoleTest, WrongConsoleSettingsAreNamedByCheckAndAtStartUp) {
    folder_.WriteOptions(port_, "[WebConsole]\r\nPort=70000\r\nAllowedClients=frontdesk\r\n"
                                "SessionMinutes=0\r\nCertFile=mine.pem\r\n");
    const std::string check = folder_.outside("check.err");
    EXPECT_EQ(ShellStatus(folder_.file("doorlockd") + " --check --folder " + folder_.dir() +
                          " >/dev/null 2>" + check),
              1);
    const std::string said = ReadFileBytes(check);
    for (const char* text :
         {"[WebConsole] Port=70000", "“frontdesk”", "SessionMinutes=0", "CertFile 和 KeyFile"}) {
        EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
    }
    // The list that allows nobody keeps the console closed to everyone.
    program_ = std::make_unique<RunningProgram>(folder_, "stderr-wrong");
    ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();
    ASSERT_TRUE(program_->WaitForStandardError("控制台无法启动")) << program_->StandardError();
    EXPECT_NE(program_->StandardError().find("“frontdesk”"), std::string::npos);
}

// The addresses of this host's interfaces another computer may use (not
// loopback, not IPv6 link-local), as text.
std::set<std::string> HostAddresses() {
    std::set<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            const in_addr& ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
            if ((ntohl(ip.s_addr) >> 24) != 127 && inet_ntop(AF_INET, &ip, text, sizeof text)) {
                addresses.insert(text);
            }
        } else if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_LINKLOCAL(&ip) &&
                inet_ntop(AF_INET6, &ip, text, sizeof text)) {
                addresses.insert(text);
            }
        }
    }
    freeifaddrs(list);
    return addresses;
}

// The IP addresses a PEM certificate names (subjectAltName).
std::set<std::string> CertificateAddresses(const std::string& file) {
    std::set<std::string> addresses;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        return addresses;
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr) {
        return addresses;
    }
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_IPADD) {
            continue;
        }
        const int size = ASN1_STRING_length(name->d.iPAddress);
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(size == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress),
                      text, sizeof text) != nullptr) {
            addresses.insert(text);
        }
    }
    GENERAL_NAMES_free(names);
    X509_free(cert);
    return addresses;
}

// A desk PC that reaches the server by its address gets no name warning:
// the certificate names the host's addresses of the time it was made.
// --new-certificate makes the pair anew (for the addresses of now), prints
// the new fingerprint, and leaves a certificate of the administrator's own
// alone.
TEST_F(WebConsoleTest, TheCertificateNamesTheHostsAddressesAndIsMadeAnewOnRequest) {
    Start(ConsoleLines());
    const std::string cert = folder_.file("console-cert.pem");
    const std::string key = folder_.file("console-key.pem");
    std::set<std::string> expected = HostAddresses();
    expected.insert({"127.0.0.1", "::1"});
    EXPECT_EQ(CertificateAddresses(cert), expected);
    const std::string old = CertificateFingerprint(cert);
    ASSERT_EQ(old.size(), 95u);

    const auto newCertificate = [&] {
        return RunCommand(
            {folder_.file("doorlockd"), "--new-certificate", "--folder", folder_.dir()}, 30s,
            {"DOORLOCK_FOLDER"});
    };
    const CommandResult made = newCertificate();
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string fresh = CertificateFingerprint(cert);
    ASSERT_EQ(fresh.size(), 95u);
    EXPECT_NE(fresh, old);
    EXPECT_NE(made.out.find("SHA-256 fingerprint: " + fresh + "\n"), std::string::npos) << made.out;
    EXPECT_NE(made.err.find("until its next start"), std::string::npos) << made.err;
    EXPECT_EQ(CertificateAddresses(cert), expected);
    struct stat info {};
    ASSERT_EQ(::lstat(key.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing left beside the pair.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.dir())) {
        EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos) << entry.path();
    }
    // Run as root in a folder whose key another account (the service's)
    // owns, the new pair is that account's, so that the service reads it.
    std::string served = fresh;
    if (::geteuid() == 0) {
        constexpr uid_t kService = 65534;
        ASSERT_EQ(::chown(key.c_str(), kService, kService), 0);
        const CommandResult again = newCertificate();
        ASSERT_EQ(again.exitCode, 0) << again.err;
        ASSERT_EQ(::lstat(key.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kService);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::lstat(cert.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kService);
        served = CertificateFingerprint(cert);
        EXPECT_NE(served, fresh);
    }
    // The next start serves the new one.
    Restart();
    EXPECT_NE(program_->StandardError().find(served), std::string::npos)
        << program_->StandardError();
    auto client = Client();
    client->set_ca_cert_path(cert.c_str());
    client->enable_server_certificate_verification(true);
    EXPECT_TRUE(client->Get("/"));

    // A certificate the settings name is the administrator's: untouched.
    program_->Stop();
    WriteFileBytes(folder_.outside("own-cert.pem"), ReadFileBytes(cert));
    WriteFileBytes(folder_.outside("own-key.pem"), ReadFileBytes(key));
    folder_.WriteOptions(port_,
                         ConsoleLines("CertFile=" + folder_.outside("own-cert.pem") +
                                      "\r\nKeyFile=" + folder_.outside("own-key.pem") + "\r\n"));
    const std::string keyBytes = ReadFileBytes(key);
    const CommandResult refused = newCertificate();
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("CertFile"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(ReadFileBytes(key), keyBytes);
    EXPECT_EQ(CertificateFingerprint(cert), served);
}

// A certificate of the console's own made before the host had its present
// addresses (or made naming loopback only): each start says which addresses
// it lacks and which command makes one that names them.
TEST_F(WebConsoleTest, ACertificateWithoutTheHostsAddressesIsNamedWithTheCommandThatMendsIt) {
    std::set<std::string> addresses = HostAddresses();
    if (addresses.empty()) {
        GTEST_SKIP() << "this host has no address but loopback";
    }
    folder_.WriteOptions(port_, ConsoleLines());
    const std::string cert = folder_.file("console-cert.pem");
    const std::string key = folder_.file("console-key.pem");
    ASSERT_EQ(ShellStatus("umask 077 && openssl req -x509 -newkey ec -pkeyopt "
                          "ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=old -addext "
                          "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                          key + " -out " + cert + " >/dev/null 2>&1"),
              0);
    Restart();
    const std::string said = program_->StandardError();
    EXPECT_NE(said.find("证书没有列出本机地址"), std::string::npos) << said;
    EXPECT_NE(said.find("doorlockd --new-certificate"), std::string::npos) << said;
    for (const std::string& address : addresses) {
        EXPECT_NE(said.find(address), std::string::npos) << address << "\n" << said;
    }
    program_->Stop();
    const CommandResult made =
        RunCommand({folder_.file("doorlockd"), "--new-certificate", "--folder", folder_.dir()}, 30s,
                   {"DOORLOCK_FOLDER"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Restart();
    EXPECT_EQ(program_->StandardError().find("证书没有列出本机地址"), std::string::npos)
        << program_->StandardError();
}

// A console key other accounts may read lets them pose as the console: it
// is named by --check (as a problem) and at every start, whether the file
// itself or a link to it is the key.
TEST_F(WebConsoleTest, AConsoleKeyAnyAccountMayReadIsNamedByCheckAndAtStartUp) {
    Start(ConsoleLines());
    program_->Stop();
    const std::string key = folder_.file("console-key.pem");
    const std::string shared = folder_.outside("shared-key.pem");
    WriteFileBytes(shared, ReadFileBytes(key));
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool named;
    };
    const Case cases[] = {
        {"the key made at the first start (0600)", [] {}, false},
        {"the key opened to all (0644)", [&] { ::chmod(key.c_str(), 0644); }, true},
        {"a link to a key open to all",
         [&] {
             std::filesystem::remove(key);
             ::chmod(shared.c_str(), 0644);
             std::filesystem::create_symlink(shared, key);
         },
         true},
        {"a link to a private key", [&] { ::chmod(shared.c_str(), 0600); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const CommandResult check =
            RunCommand({folder_.file("doorlockd"), "--check", "--folder", folder_.dir()}, 30s,
                       {"DOORLOCK_FOLDER"});
        const bool saidByCheck = check.err.find("console-key.pem") != std::string::npos &&
                                 check.err.find("任何账户都能读取") != std::string::npos;
        EXPECT_EQ(saidByCheck, c.named) << check.err;
        Restart();
        const bool saidAtStart =
            program_->StandardError().find("任何账户都能读取") != std::string::npos;
        EXPECT_EQ(saidAtStart, c.named) << program_->StandardError();
        program_->Stop();
    }
}

// The restart asked from the console ends the program with the code its
// unit restarts it after: only where the package's unit started it. A
// server started by hand with INVOCATION_ID in its environment (a shell
// inside some unit) refuses and goes on running.
TEST_F(WebConsoleTest, RestartIsOfferedOnlyWhenThePackagesUnitStartedTheProgram) {
    folder_.WriteOptions(port_, ConsoleLines());
    Restart({"INVOCATION_ID=5c3e0a5c9d2b4f0e8e2b6f1d0c9a8b7e"});
    Session s = LoginChanged();
    const auto refused = Client()->Post("/api/restart", With(s), "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409) << refused->body;
    EXPECT_EQ(json::parse(refused->body)["error"], "no-service-manager");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(program_->Running());
    program_->Stop();

    // As the unit runs it: the marker, and systemd's SYSTEMD_EXEC_PID naming
    // the program's own process.
    WriteFileBytes(folder_.file("as-unit"),
                   "#!/bin/sh\nSYSTEMD_EXEC_PID=$$ exec \"$(dirname \"$0\")/doorlockd\"\n");
    ::chmod(folder_.file("as-unit").c_str(), 0755);
    program_ = std::make_unique<RunningProgram>(
        folder_, "stderr-unit", true, 0, std::vector<std::string>{},
        std::vector<std::string>{"INVOCATION_ID=5c3e0a5c9d2b4f0e8e2b6f1d0c9a8b7e",
                                 "DOORLOCK_RESTART_EXIT_STATUS=75"},
        "as-unit");
    ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();
    ASSERT_TRUE(program_->WaitForStandardError("SHA-256")) << program_->StandardError();
    s = LoginOk("Front desk 1");
    const auto restarted = Client()->Post("/api/restart", With(s), "{}", "application/json");
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->status, 200) << restarted->body;
    EXPECT_EQ(program_->WaitForExit(), 75) << program_->StandardError();
}

// What the status page shows of the record store never waits for a card:
// a card at a slow encoder holds the store for its whole transaction, and
// the status is answered meanwhile.
TEST_F(WebConsoleTest, StatusIsAnsweredWhileACardHoldsTheRecordStore) {
    WriteFileBytes(folder_.file("Bt73Sim.ini"), "[Encoder]\nDelayMs=8000\n");
    Start(kUseStoreOptions + ConsoleLines());
    const Session s = LoginChanged();
    std::atomic<bool> cardAnswered{false};
    std::jthread card([&] {
        Exchange("127.0.0.1", port_, IssueCardWire("held", "0808"), 60s);
        cardAnswered = true;
    });
    // Checked, and its turn at the encoder begun.
    ASSERT_TRUE(WaitUntil(
        [&] { return folder_.Log().find(Utf8ToGbk("执行操作->")) != std::string::npos; }, 30s));
    std::this_thread::sleep_for(1s);
    const auto status = Client()->Get("/api/status", With(s));
    const bool before = !cardAnswered.load();
    card.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200) << status->body;
    EXPECT_TRUE(before) << "the status waited for the card";
    const json shown = json::parse(status->body);
    EXPECT_NE(shown["store"]["describe"].get<std::string>().find("Client.mdb"), std::string::npos)
        << status->body;
    EXPECT_TRUE(shown["store"]["reachable"].get<bool>()) << status->body;
}

// The largest resident set process `pid` has had, in KiB (VmHWM), since
// its start or since ForgetPeakResident.
long PeakResidentKiB(pid_t pid) {
    const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// From now on the largest resident set is counted from the present one.
bool ForgetPeakResident(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

// A day's log of tens of MiB and a room with a hundred and fifty thousand
// records are sent in bounded memory: the log a page at a time (or the file
// a piece at a time), the records as the store gives them. Held whole,
// decoded and made JSON, either took hundreds of MiB per request.
TEST_F(WebConsoleTest, ALargeLogAndManyRecordsAreSentInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's quarantine and shadow memory say nothing of what
    // the server itself holds.
    GTEST_SKIP() << "peak memory is not the server's own under AddressSanitizer";
#endif
    constexpr int kRows = 150000;
    constexpr long kBoundKiB = 16 * 1024;
    SqliteFile(folder_.file("Client.mdb"))
        .Exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
              std::to_string(kRows) +
              ") insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
              "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, "
              "Desk) select 'R' || i, 850000000 + i, '000208', 1, '2026-12-15 13:35:00.000', "
              "'2026-12-15 14:00:00.000', '2026-12-17 12:00:00.000', i % 2, "
              "'Guest ' || substr(hex(randomblob(60)), 1, 100), "
              "datetime('2026-01-01', '+' || i || ' seconds') || '.000', 'frontdesk1:8886' "
              "from n");
    std::string block;
    for (int i = 0; block.size() < 64 * 1024; ++i) {
        block += "2030-01-01 08:00:00 " + Utf8ToGbk("收到消息：") + std::string(60, 'x') +
                 "\r\n\t" + Utf8ToGbk("续行") + std::to_string(i) + "\r\n";
    }
    std::string log;
    while (log.size() < 48u * 1024 * 1024) {
        log += block;
    }
    WriteFileBytes(folder_.file("20300101.LOG"), log);
    Start(ConsoleLines());
    const Session s = LoginChanged();
    auto client = Client();
    ASSERT_TRUE(client->Get("/api/status", With(s)));
    // The password's hash took its memory at the login: counted from here.
    ASSERT_TRUE(ForgetPeakResident(program_->Pid()));
    const long before = PeakResidentKiB(program_->Pid());
    ASSERT_GT(before, 0);

    // Every byte taken and counted, none kept.
    const auto fetch = [&](const std::string& path, std::size_t& bytes, std::size_t& lines) {
        bytes = lines = 0;
        const auto res = client->Get(path, With(s), [&](const char* data, size_t size) {
            bytes += size;
            lines += static_cast<std::size_t>(std::count(data, data + size, '\n'));
            return true;
        });
        return res ? res->status : -1;
    };
    std::size_t bytes = 0, lines = 0;
    EXPECT_EQ(fetch("/api/records?room=000208", bytes, lines), 200);
    EXPECT_GT(bytes, static_cast<std::size_t>(kRows) * 200);
    EXPECT_EQ(fetch("/api/records?room=000208&format=csv", bytes, lines), 200);
    EXPECT_EQ(lines, static_cast<std::size_t>(kRows) + 1);
    EXPECT_EQ(fetch("/api/log?date=20300101&format=raw", bytes, lines), 200);
    EXPECT_EQ(bytes, log.size());
    const auto page = client->Get("/api/log?date=20300101", With(s));
    const long peak = PeakResidentKiB(program_->Pid());
    EXPECT_LT(peak - before, kBoundKiB) << "peak " << peak << " KiB, " << before << " KiB before";
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    // The newest page only.
    const json shown = json::parse(page->body);
    EXPECT_EQ(shown.value("size", std::uint64_t{0}), log.size());
    EXPECT_EQ(shown.value("to", std::uint64_t{0}), log.size());
    EXPECT_GE(shown.value("from", std::uint64_t{0}), log.size() - kLogPageBytesForTest);
}

// The log is read a page at a time from its end: each page whole entries,
// the pages together the whole file, each before the one shown before it.
TEST_F(WebConsoleTest, TheLogIsPagedNewestFirstInWholeEntries) {
    std::string log;
    for (int i = 0; log.size() < 700 * 1024; ++i) {
        log += "2030-01-02 08:00:00 " + Utf8ToGbk("条目") + std::to_string(i) + "\r\n";
        if (i % 7 == 0) {
            log += "\t" + Utf8ToGbk("续行") + std::to_string(i) + "\r\n";
        }
    }
    WriteFileBytes(folder_.file("20300102.LOG"), log);
    Start(ConsoleLines());
    const Session s = LoginChanged();
    auto client = Client();
    std::string joined;
    std::optional<std::uint64_t> before;
    int pages = 0;
    do {
        const auto res = client->Get("/api/log?date=20300102" +
                                         (before ? "&before=" + std::to_string(*before) : ""),
                                     With(s));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const json page = json::parse(res->body);
        const std::string text = Utf8ToGbk(page["text"].get<std::string>());
        const std::uint64_t from = page["from"];
        EXPECT_EQ(page["to"], before.value_or(log.size()));
        EXPECT_LE(text.size(), kLogPageBytesForTest);
        EXPECT_EQ(text, log.substr(from, text.size()));
        // Whole entries: a page begins an entry and ends a line.
        EXPECT_TRUE(from == 0 || log[from - 1] == '\n');
        EXPECT_NE(text.front(), '\t');
        EXPECT_EQ(text.back(), '\n');
        joined.insert(0, text);
        before = from;
        ASSERT_LT(++pages, 10);
    } while (*before > 0);
    EXPECT_GE(pages, 3);
    EXPECT_EQ(joined, log);
    for (const char* bad : {"-1", "x", "1e3", ""}) {
        const auto refused =
            client->Get(std::string("/api/log?date=20300102&before=") + bad, With(s));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << bad;
    }
}

// "Another host": a network namespace with a veth pair, 198.18.N.1 here and
// 198.18.N.2 inside: a /30 of the range set aside for tests (the build
// machines' own network is 192.0.2.0/24) that no route of the machine but
// the default one covers. The client runs inside it (python's http.client).
class OtherHost {
public:
    OtherHost() {
        name_ = "dlc" + std::to_string(::getpid());
        host_ = "vh" + std::to_string(::getpid());
        if (::geteuid() != 0) {
            return;
        }
        for (int i = 0; i < 256 && net_.empty(); ++i) {
            const std::string net = "198.18." + std::to_string((::getpid() + i) % 256) + ".";
            if (ShellStatus("test -z \"$(ip -4 route show match " + net +
                            "0/30 | grep -v '^default')\"") == 0) {
                net_ = net;
            }
        }
        if (net_.empty() || ShellStatus("ip netns add " + name_ + " >/dev/null 2>&1") != 0) {
            return;
        }
        made_ = ShellStatus("ip link add " + host_ + " type veth peer name vp" + host_ + " netns " +
                            name_ + " && ip addr add " + Address() + "/30 dev " + host_ +
                            " && ip link set " + host_ + " up && ip netns exec " + name_ +
                            " ip addr add " + net_ + "2/30 dev vp" + host_ + " && ip netns exec " +
                            name_ + " ip link set vp" + host_ + " up && ip netns exec " + name_ +
                            " ip link set lo up") == 0;
    }
    ~OtherHost() {
        ShellStatus("ip link del " + host_ + " >/dev/null 2>&1");
        ShellStatus("ip netns del " + name_ + " >/dev/null 2>&1");
    }
    bool Made() const { return made_; }
    // This host's address as the other host reaches it.
    std::string Address() const { return net_ + "1"; }
    // POSTs `body` to https://<this host>:port/path from inside, waiting
    // `seconds` at most; "status body".
    std::string Post(std::uint16_t port, const std::string& path, const std::string& body,
                     int seconds = 20) const {
        const std::string script =
            "import http.client,ssl,sys\n"
            "c=http.client.HTTPSConnection('" +
            Address() + "'," + std::to_string(port) +
            ",context=ssl._create_unverified_context(),timeout=" + std::to_string(seconds) +
            ")\n"
            "c.request('POST','" +
            path +
            "',body=sys.argv[1],headers={'Content-Type':'application/json'})\n"
            "r=c.getresponse();print(r.status,r.read().decode())\n";
        const std::string out = "/tmp/" + name_ + ".out";
        WriteFileBytes(out + ".py", script);
        ShellStatus("ip netns exec " + name_ + " /usr/bin/python3 " + out + ".py '" + body + "' >" +
                    out + " 2>&1");
        const std::string answer = ReadFileBytes(out);
        std::remove(out.c_str());
        std::remove((out + ".py").c_str());
        return answer;
    }

private:
    std::string name_, host_, net_;
    bool made_ = false;
};

TEST_F(WebConsoleTest, TheDefaultPasswordRefusesALoginFromAnotherHost) {
    OtherHost other;
    if (!other.Made()) {
        GTEST_SKIP() << "making a network namespace needs root (CAP_NET_ADMIN)";
    }
    Start(ConsoleLines());
    const std::string refused = other.Post(consolePort_, "/api/login", R"({"password":"tevrik"})");
    EXPECT_EQ(refused.rfind("403 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("\"default-password\""), std::string::npos) << refused;
    EXPECT_NE(refused.find("--set-password"), std::string::npos) << refused;

    // Once the password is set on the server, the other host may log in.
    program_->Stop();
    const std::string command = "printf 'Night audit 7\\n' | " + folder_.file("doorlockd") +
                                " --set-password --folder " + folder_.dir() + " >/dev/null 2>&1";
    ASSERT_EQ(ShellStatus(command), 0);
    Restart();
    const std::string allowed =
        other.Post(consolePort_, "/api/login", R"({"password":"Night audit 7"})");
    EXPECT_EQ(allowed.rfind("200 ", 0), 0u) << allowed;
}

// "Other hosts" of IPv6: a network namespace with a veth pair, 2001:db8:35::1
// here and the given addresses of 2001:db8:35::/48 inside, all on the link
// (a range no machine routes: the documentation prefix). Requests are sent
// from inside by python's http.client, each from the address it names.
class OtherIpv6Hosts {
public:
    explicit OtherIpv6Hosts(const std::vector<std::string>& addresses) {
        name_ = "dl6" + std::to_string(::getpid());
        host_ = "v6" + std::to_string(::getpid());
        // The machine's own routes must leave the range alone.
        if (::geteuid() != 0 || ShellStatus("ip -6 route show | grep -qi '^2001:db8:35'") == 0 ||
            ShellStatus("ip netns add " + name_ + " >/dev/null 2>&1") != 0) {
            return;
        }
        const std::string inside = "ip netns exec " + name_ + " ";
        std::string command = "ip link add " + host_ + " type veth peer name p" + host_ +
                              " netns " + name_ + " && ip -6 addr add 2001:db8:35::1/48 dev " +
                              host_ + " nodad && ip link set " + host_ + " up && " + inside +
                              "ip link set lo up && " + inside + "ip link set p" + host_ + " up";
        for (const std::string& address : addresses) {
            command +=
                " && " + inside + "ip -6 addr add " + address + "/48 dev p" + host_ + " nodad";
        }
        made_ = ShellStatus(command + " >/dev/null 2>&1") == 0;
    }
    ~OtherIpv6Hosts() {
        ShellStatus("ip link del " + host_ + " >/dev/null 2>&1");
        ShellStatus("ip netns del " + name_ + " >/dev/null 2>&1");
    }
    bool Made() const { return made_; }

    // Sends each request ({"from", "method"?, "path", "body"?, "cookie"?}) to
    // https://[2001:db8:35::1]:port in turn; for each {"status", "cookie"}.
    json Send(std::uint16_t port, const json& requests) const {
        const std::string base = "/tmp/" + name_;
        WriteFileBytes(
            base + ".py",
            "import http.client,json,ssl,sys\n"
            "out=[]\n"
            "for r in json.load(open(sys.argv[2])):\n"
            "  c=http.client.HTTPSConnection('2001:db8:35::1',int(sys.argv[1]),"
            "context=ssl._create_unverified_context(),timeout=20,"
            "source_address=(r['from'],0))\n"
            "  h={'Content-Type':'application/json'}\n"
            "  if r.get('cookie'): h['Cookie']=r['cookie']\n"
            "  c.request(r.get('method','POST'),r['path'],body=r.get('body'),headers=h)\n"
            "  a=c.getresponse();a.read()\n"
            "  out.append({'status':a.status,"
            "'cookie':(a.getheader('Set-Cookie') or '').split(';')[0]})\n"
            "  c.close()\n"
            "print(json.dumps(out))\n");
        WriteFileBytes(base + ".json", requests.dump());
        ShellStatus("ip netns exec " + name_ + " /usr/bin/python3 " + base + ".py " +
                    std::to_string(port) + " " + base + ".json >" + base + ".out 2>&1");
        const std::string answer = ReadFileBytes(base + ".out");
        for (const char* ending : {".py", ".json", ".out"}) {
            std::remove((base + ending).c_str());
        }
        json parsed = json::parse(answer, nullptr, false);
        EXPECT_TRUE(parsed.is_array()) << answer;
        return parsed.is_array() ? parsed : json::array();
    }

private:
    std::string name_, host_;
    bool made_ = false;
};

TEST_F(WebConsoleTest, WrongPasswordsCountByIpv6Slash64AndFromEverywhereButSessionsGoOn) {
    const auto in = [](int net, int host) {
        return "2001:db8:35:" + std::to_string(net) + "::" + std::to_string(host);
    };
    std::vector<std::string> addresses;
    for (int host = 1; host <= 6; ++host) {
        addresses.push_back(in(1, host));
    }
    for (int net = 2; net <= 5; ++net) {
        addresses.push_back(in(net, 1));
    }
    OtherIpv6Hosts other(addresses);
    if (!other.Made()) {
        GTEST_SKIP() << "making a network namespace needs root (CAP_NET_ADMIN) and IPv6";
    }
    folder_.WriteOptions(port_, ConsoleLines());
    ASSERT_EQ(ShellStatus("printf 'Night audit 7\\n' | " + folder_.file("doorlockd") +
                          " --set-password --folder " + folder_.dir() + " >/dev/null 2>&1"),
              0);
    Restart();
    const auto login = [](const std::string& from, const std::string& password,
                          const std::string& cookie = "") {
        return json{{"from", from},
                    {"path", "/api/login"},
                    {"body", json{{"password", password}}.dump()},
                    {"cookie", cookie}};
    };
    const auto statuses = [](const json& answers) {
        std::vector<int> list;
        for (const json& a : answers) {
            list.push_back(a["status"]);
        }
        return list;
    };
    // A desk PC and this host log in before anything goes wrong.
    const json first = other.Send(consolePort_, json::array({login(in(5, 1), "Night audit 7")}));
    ASSERT_EQ(statuses(first), std::vector<int>{200});
    const std::string desk = first[0]["cookie"];
    const Session local = LoginOk("Night audit 7");

    // Five wrong passwords from five addresses of one /64 make the /64 wait:
    // the right password from a sixth one of them waits too.
    json guesses = json::array();
    for (int host = 1; host <= 5; ++host) {
        guesses.push_back(login(in(1, host), "guess " + std::to_string(host)));
    }
    guesses.push_back(login(in(1, 6), "Night audit 7"));
    EXPECT_EQ(statuses(other.Send(consolePort_, guesses)),
              (std::vector<int>{401, 401, 401, 401, 429, 429}));

    // Fewer from each of two more /64s, none of which waits on its own, make
    // ten within the minute: a login from a fourth /64 waits; the desk PC
    // with its session logs in and its session answers; so does this host.
    const json more = other.Send(
        consolePort_,
        json::array({login(in(2, 1), "guess"), login(in(2, 1), "guess"), login(in(2, 1), "guess"),
                     login(in(2, 1), "guess"), login(in(3, 1), "guess"),
                     login(in(4, 1), "Night audit 7"), login(in(5, 1), "Night audit 7", desk),
                     json{{"from", in(5, 1)},
                          {"method", "GET"},
                          {"path", "/api/status"},
                          {"cookie", desk}}}));
    EXPECT_EQ(statuses(more), (std::vector<int>{401, 401, 401, 401, 401, 429, 200, 200}));
    EXPECT_EQ(Client()->Get("/api/status", With(local))->status, 200);
    EXPECT_EQ(Login("Night audit 7")->status, 200);
}

// A client of the console from this host that sends its bytes one at a
// time, `gap` apart, from the moment it has connected, until the server
// closes the connection: an idle one sends nothing; a hello sends its TLS
// hello that way (the handshake never ends); a request makes its TLS
// handshake at once and then sends a request's head that way.
class SlowClient {
public:
    enum class Kind { Idle, Hello, Request };

    SlowClient(std::uint16_t port, Kind kind, std::chrono::milliseconds gap,
               const std::string& from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        started_ = std::chrono::steady_clock::now();
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            Closed();
            return;
        }
        std::string bytes = kind == Kind::Hello ? ClientHello() : std::string();
        if (kind == Kind::Request) {
            // The handshake may not wait for ever either.
            const timeval limit{5, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) {
                Closed();
                return;
            }
            bytes =
                "GET /api/status HTTP/1.1\r\nHost: console\r\nX-Slow: " + std::string(200, 'a') +
                "\r\n\r\n";
        }
        thread_ = std::jthread([this, bytes, gap](std::stop_token stop) { Run(stop, bytes, gap); });
    }
    ~SlowClient() {
        thread_ = std::jthread();
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            SSL_CTX_free(ctx_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    // How long after connecting the server closed the connection; none while
    // it is open.
    std::optional<std::chrono::milliseconds> ClosedAfter() const {
        const long long ms = closedAfterMs_.load();
        return ms < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(ms));
    }

private:
    void Run(const std::stop_token& stop, const std::string& bytes, std::chrono::milliseconds gap) {
        for (std::size_t i = 0; !stop.stop_requested(); ++i) {
            if (i < bytes.size()) {
                const bool sent = ssl_ != nullptr ? SSL_write(ssl_, &bytes[i], 1) == 1
                                                  : ::send(fd_, &bytes[i], 1, MSG_NOSIGNAL) == 1;
                if (!sent) {
                    Closed();
                    return;
                }
            }
            // Until the next byte: whatever the server sends (a TLS ticket,
            // its close notice) is read past; its end closes the client.
            const auto next = std::chrono::steady_clock::now() + gap;
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < next) {
                pollfd one{fd_, POLLIN, 0};
                if (::poll(&one, 1, 20) <= 0) {
                    continue;
                }
                char buffer[1024];
                ssize_t n = 0;
                while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    Closed();
                    return;
                }
            }
        }
    }
    void Closed() {
        closedAfterMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started_)
                             .count();
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::chrono::steady_clock::time_point started_;
    std::atomic<long long> closedAfterMs_{-1};
    std::jthread thread_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow the program's own stop several times over.
constexpr auto kStopLimit = 6s;
#else
constexpr auto kStopLimit = 2s;
#endif

// A client has 10 seconds from its connecting for the TLS handshake and its
// request's head together: bytes that trickle in keep no connection open
// beyond that, whether they are the hello or the head.
TEST_F(WebConsoleTest, AConnectionHasTenSecondsForItsHandshakeAndRequestHoweverTheyTrickle) {
    Start(ConsoleLines());
    SlowClient idle(consolePort_, SlowClient::Kind::Idle, 1s);
    SlowClient hello(consolePort_, SlowClient::Kind::Hello, 1s);
    SlowClient request(consolePort_, SlowClient::Kind::Request, 1s);
    EXPECT_TRUE(WaitUntil(
        [&] { return idle.ClosedAfter() && hello.ClosedAfter() && request.ClosedAfter(); }, 20s));
    for (const SlowClient* client : {&idle, &hello, &request}) {
        ASSERT_TRUE(client->ClosedAfter());
        EXPECT_GE(*client->ClosedAfter(), 9s);
        EXPECT_LE(*client->ClosedAfter(), 13s);
    }
}

// One address holds at most 8 connections: the next is closed at once,
// unread; another address still connects.
TEST_F(WebConsoleTest, OneAddressHoldsAtMostEightConnections) {
    Start(ConsoleLines());
    std::vector<std::unique_ptr<SlowClient>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(
            std::make_unique<SlowClient>(consolePort_, SlowClient::Kind::Idle, 1s, "127.0.0.2"));
    }
    SlowClient ninth(consolePort_, SlowClient::Kind::Idle, 1s, "127.0.0.2");
    SlowClient other(consolePort_, SlowClient::Kind::Idle, 1s, "127.0.0.3");
    EXPECT_TRUE(WaitUntil([&] { return ninth.ClosedAfter().has_value(); }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(other.ClosedAfter());
    for (const auto& client : held) {
        EXPECT_FALSE(client->ClosedAfter());
    }
    EXPECT_TRUE(program_->WaitForStandardError("控制台：关闭了来自 127.0.0.2 的连接"))
        << program_->StandardError();
}

// A stop does not wait for slow clients: every connection is closed at
// once, a live list included, and the program ends within the limit.
TEST_F(WebConsoleTest, TheStopClosesSlowConnectionsAtOnce) {
    Start(ConsoleLines());
    const Session s = LoginChanged();
    std::jthread events([&] {
        auto client = Client();
        client->Get("/api/events", {{"Cookie", s.cookie}},
                    [](const char*, size_t) { return true; });
    });
    SlowClient idle(consolePort_, SlowClient::Kind::Idle, 1s);
    SlowClient hello(consolePort_, SlowClient::Kind::Hello, 1s);
    SlowClient request(consolePort_, SlowClient::Kind::Request, 1s);
    std::this_thread::sleep_for(2s); // the slow ones half-way
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(program_->Stop(SIGTERM, 30s), 0) << program_->StandardError();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopLimit);
}

// Connections from this host flooding the console, idle ones (20 a second)
// and ones that send a hello or a request's head a byte every 2 seconds,
// each made anew when the server closes it: a desk PC logs in meanwhile.
TEST_F(WebConsoleTest, AFloodOfSlowConnectionsLeavesTheConsoleToADeskPc) {
    OtherHost desk;
    if (!desk.Made()) {
        GTEST_SKIP() << "making a network namespace needs root (CAP_NET_ADMIN)";
    }
    Start(ConsoleLines());
    LoginChanged("Front desk 1");
    std::jthread idle([this](std::stop_token stop) {
        std::vector<int> open;
        while (!stop.stop_requested()) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(consolePort_);
            ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
            ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
            open.push_back(fd);
            // Those the server has closed go; the rest stay idle.
            std::erase_if(open, [&](int held) {
                char byte = 0;
                const ssize_t n = ::recv(held, &byte, 1, MSG_DONTWAIT);
                if (open.size() < 200 &&
                    (n < 0 && (errno == EAGAIN || errno == EINPROGRESS || errno == ENOTCONN))) {
                    return false;
                }
                ::close(held);
                return true;
            });
            std::this_thread::sleep_for(50ms);
        }
        for (const int fd : open) {
            ::close(fd);
        }
    });
    std::jthread slow([this](std::stop_token stop) {
        std::vector<std::unique_ptr<SlowClient>> clients(24);
        while (!stop.stop_requested()) {
            for (std::size_t i = 0; i < clients.size() && !stop.stop_requested(); ++i) {
                if (!clients[i] || clients[i]->ClosedAfter()) {
                    clients[i] = std::make_unique<SlowClient>(
                        consolePort_,
                        i % 2 == 0 ? SlowClient::Kind::Hello : SlowClient::Kind::Request, 2s);
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(3s);
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer =
        desk.Post(consolePort_, "/api/login", R"({"password":"Front desk 1"})", 10);
    EXPECT_EQ(answer.rfind("200 ", 0), 0u) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
}

} // namespace
} // namespace e2e
