/*
 * Starts and stops the console as a whole. StartWebConsole loads the settings, prints their
 * warnings and, when the console is enabled, has a TWebConsole prepare the certificate, install
 * the routes and open the port; a failure on that way is printed and the program goes on without a
 * console. The running console is held in gConsole until StopWebConsole ends it.
 */
#include "server/console/WebConsoleUnit.h"

#include "admin/SysOptionUnit.h"
#include "doorlock/RequestEventUnit.h"
#include "platform/CodePage.h"
#include "server/StandardErrorUnit.h"
#include "server/console/ConsoleCertificateUnit.h"
#include "server/console/ConsoleRoutesUnit.h"
#include "server/console/ConsoleServerUnit.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

class TWebConsole::Impl {
public:
    Impl(const TConsoleSettings& settings, const TConsoleContext& context,
         const TConsoleCertificate& certificate)
        : port_(settings.Port), certificate_(certificate),
          routes_(settings, context, certificate.Fingerprint),
          server_(certificate.CertFile, certificate.KeyFile, settings.AllowedClients) {}

    void Start() {
        // Checked before the routes are installed or the port is opened, so that a bad certificate
        // is reported with both file names.
        if (!server_.Valid()) {
            throw std::runtime_error("the console's certificate or key cannot be used (" +
                                     certificate_.CertFile + ", " + certificate_.KeyFile + ")");
        }
        routes_.Install(server_.Http());
        server_.Start(static_cast<std::uint16_t>(port_));
    }

    void Stop() {
        // The order matters: server_.Stop waits for the workers, and each open live list holds
        // one, so the lists are told to end first. The request watchers resume only when the
        // server's threads are gone.
        routes_.Stopping();
        StopRequestWatchers();
        server_.Stop();
        ResumeRequestWatchers();
    }

    std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }

private:
    const std::int32_t port_;
    const TConsoleCertificate certificate_;
    // Declared before server_ and so destroyed after it: the server holds the routes installed
    // from this object.
    TConsoleRoutes routes_;
    TConsoleServer server_;
};

TWebConsole::TWebConsole() = default;

TWebConsole::~TWebConsole() {
    Stop();
}

void TWebConsole::Start(const TConsoleSettings& settings, const TConsoleContext& context) {
    // Read only warns of this; here it prevents the start.
    if (!settings.CertFile.empty() != !settings.KeyFile.empty()) {
        throw std::runtime_error("[WebConsole] CertFile and KeyFile must both be given");
    }
    const TConsoleCertificate certificate =
        PrepareConsoleCertificate(context.DataDir, settings.CertFile, settings.KeyFile);
    if (certificate.Made) {
        WriteStandardError(GBK("控制台：在数据文件夹中生成了自签名证书 ") + certificate.CertFile);
    }
    if (!certificate.UnnamedAddresses.empty()) {
        std::string addresses;
        for (const std::string& address : certificate.UnnamedAddresses) {
            addresses += (addresses.empty() ? "" : ", ") + address;
        }
        WriteStandardError(GBK("控制台：证书没有列出本机地址 ") + addresses +
                           GBK("，用这些地址打开控制台的浏览器会提示证书名称不符；运行 doorlockd "
                               "--new-certificate 可按现在的地址生成新证书（然后重新启动服务）"));
    }
    // Kept in a local until it has started: if Start throws, impl_ stays empty, Port gives 0 and
    // Stop has nothing to do.
    auto impl = std::make_unique<Impl>(settings, context, certificate);
    impl->Start();
    impl_ = std::move(impl);
    char host[256] = {};
    // The last byte of the zeroed buffer is never written, so a name cut short still ends in a
    // null.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::snprintf(host, sizeof host, "localhost");
    }
    WriteStandardError(GBK("控制台：https://") + host + ":" + std::to_string(settings.Port) +
                       GBK("/ （本机：https://localhost:") + std::to_string(settings.Port) +
                       GBK("/）"));
    WriteStandardError(GBK("控制台证书的 SHA-256 指纹：") + certificate.Fingerprint);
}

void TWebConsole::Stop() {
    if (impl_) {
        impl_->Stop();
        impl_.reset();
    }
}

std::uint16_t TWebConsole::Port() const {
    return impl_ ? impl_->Port() : 0;
}

namespace {

std::unique_ptr<TWebConsole> gConsole;

} // namespace

void StartWebConsole(const TConsoleContext& context) {
    TConsoleSettings settings;
    // Without loaded options 8886 stands in for the door lock's port, which makes the console's
    // default 9886.
    settings.Load(context.DataDir + "Option.ini", context.DataDir,
                  gSysOption ? gSysOption->DoorlockPortNo : 8886);
    for (const std::string& warning : settings.Warnings) {
        WriteStandardError(warning);
    }
    if (!settings.Enabled) {
        WriteStandardError(GBK("控制台已关闭（[WebConsole] Enabled=0）"));
        return;
    }
    auto console = std::make_unique<TWebConsole>();
    try {
        console->Start(settings, context);
        // Reached only after a successful start; otherwise gConsole stays empty and StopWebConsole
        // does nothing.
        gConsole = std::move(console);
    } catch (const std::exception& e) {
        WriteStandardError(GBK("控制台无法启动：") + std::string(e.what()));
    }
}

void StopWebConsole() {
    if (gConsole) {
        gConsole->Stop();
        gConsole.reset();
    }
}
