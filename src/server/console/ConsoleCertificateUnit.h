#pragma once
// The console's certificate: the one [WebConsole] CertFile/KeyFile name, or
// a self-signed one made at the first start in the data folder
// (console-cert.pem, console-key.pem; the key 0600, created exclusively, so
// an existing file is never overwritten), for this host's name, localhost,
// the loopback addresses and the host's addresses at the time it is made.
//
// OpenSSL stays inside src/server/console.

#include <string>
#include <vector>

struct TConsoleCertificate {
    std::string CertFile;
    std::string KeyFile;
    // SHA-256 of the certificate (DER), "AB:CD:…", as browsers show it.
    std::string Fingerprint;
    // The certificate was made now.
    bool Made = false;
    // The console's own certificate made before: the addresses of this host
    // it does not name (made when the host had others), for which
    // --new-certificate makes a new one.
    std::vector<std::string> UnnamedAddresses;
};

// The certificate to serve. `certFile`/`keyFile`: as the settings name them
// (both empty: the default pair in `dir`, made when both are missing).
// Raises with a message naming the file when it cannot be read or made;
// one of the default pair missing without the other is not repaired.
TConsoleCertificate PrepareConsoleCertificate(const std::string& dir, const std::string& certFile,
                                              const std::string& keyFile);

// The names a certificate made now holds, as OpenSSL writes them: "DNS:"
// this host's name and localhost, "IP:" the loopback addresses and the
// addresses of this host's interfaces but link-local ones.
std::vector<std::string> ConsoleCertificateNames();

// Makes the default pair of `dir` anew (doorlockd --new-certificate): a new
// key (0600, created exclusively) and certificate beside the old ones, then
// renamed over them. Run as root, the new files belong to the old key's
// account (else Option.ini's), so that the service still reads them. Raises
// with the reason, the old pair left as it was.
TConsoleCertificate MakeNewConsoleCertificate(const std::string& dir);
