#pragma once
// The console's certificate: the one [WebConsole] CertFile/KeyFile name, or
// a self-signed one made at the first start in the data folder
// (console-cert.pem, console-key.pem; the key 0600, created exclusively, so
// an existing file is never overwritten).
//
// OpenSSL stays inside src/server/console.

#include <string>

struct TConsoleCertificate {
    std::string CertFile;
    std::string KeyFile;
    // SHA-256 of the certificate (DER), "AB:CD:…", as browsers show it.
    std::string Fingerprint;
    // The certificate was made now.
    bool Made = false;
};

// The certificate to serve. `certFile`/`keyFile`: as the settings name them
// (both empty: the default pair in `dir`, made when both are missing).
// Raises with a message naming the file when it cannot be read or made;
// one of the default pair missing without the other is not repaired.
TConsoleCertificate PrepareConsoleCertificate(const std::string& dir, const std::string& certFile,
                                              const std::string& keyFile);
