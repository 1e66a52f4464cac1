/*
 * Makes, replaces and describes the certificate and private key the web console uses, kept as PEM
 * files in the data folder. At start-up PrepareConsoleCertificate takes a configured pair, an
 * existing pair or, when neither file is there, a new one; MakeNewConsoleCertificate replaces the
 * pair on request. Both go through MakeCertificate, which signs a key over the names from
 * ConsoleCertificateNames, and both read the certificate back from disk for its fingerprint. The
 * folder path is joined to file names as it stands, so it must end in "/". Errors found here leave
 * as std::runtime_error through Fail.
 */
#include "server/console/ConsoleCertificateUnit.h"

#include "server/console/ConsoleSettingsUnit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// The free function is a template argument, so each smart pointer stores no function pointer, and
// an early Fail still releases the OpenSSL objects held this way.
template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("console certificate: " + what);
}

// lstat looks at the name itself, so a link whose target is gone still counts as there. That
// agrees with WriteNewFile, which refuses such a name as well.
bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Writes `pem` into a new file (never an existing one, never through a link).
// `owner`: when set, the file is given to that account and group (a root
// run making the service's files).
void WriteNewFile(const std::string& path, const std::string& pem, mode_t mode,
                  const struct stat* owner = nullptr) {
    // The umask can only take bits away from mode at this point, so a key asked for with 0600 is
    // not readable by others even before fchmod.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        Fail("cannot create " + path + ": " + std::generic_category().message(errno));
    }
    ::fchmod(fd, mode); // whatever the umask
    if (owner != nullptr && ::fchown(fd, owner->st_uid, owner->st_gid) != 0) {
        // Kept first, because close and unlink may change errno before the message is built.
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        Fail("cannot give " + path +
             " to the service's account: " + std::generic_category().message(error));
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked: if 600 of 1000 go out, the next call starts at byte
    // 600 with 400 left. An interrupted call is repeated; a result of 0 counts as failure, so the
    // loop cannot spin.
    while (done < pem.size()) {
        const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            Fail("cannot write " + path + ": " + std::generic_category().message(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(path.c_str());
        Fail("cannot write " + path);
    }
}

// The bytes belong to the BIO and have no closing zero, so they are copied by length while the BIO
// is still alive.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The buffer starts as zeros and its last byte is never offered to gethostname, so a cut-off name
// is still terminated. A failed or empty answer becomes "localhost", which keeps the subject and
// the first DNS name from being empty.
std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The certificate is passed as issuer and subject alike because it signs itself.
// X509_add_ext stores a copy, so the extension is freed here.
void AddExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        Fail("cannot add a certificate extension");
    }
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// The addresses of this host's interfaces that another computer may use:
// IPv4 but loopback, IPv6 but loopback and link-local (a browser's address
// bar takes no zone); each once, in the interfaces' order.
std::vector<std::string> HostAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // A failure gives an empty list and no error; a certificate made then names just the host name
    // and the loopback names.
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface without an address is listed with a null pointer.
        if (a->ifa_addr == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            const in_addr& ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
            if ((ntohl(ip.s_addr) >> 24) == 127 ||
                ::inet_ntop(AF_INET, &ip, text, sizeof text) == nullptr) {
                continue;
            }
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_LINKLOCAL(&ip) ||
                IN6_IS_ADDR_V4MAPPED(&ip) ||
                ::inet_ntop(AF_INET6, &ip, text, sizeof text) == nullptr) {
                continue;
            }
        } else {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

// A P-256 key and a self-signed certificate for this host, ten years.
void MakeCertificate(const std::string& certFile, const std::string& keyFile,
                     const struct stat* owner = nullptr) {
    PKey key(EVP_EC_gen("P-256"));
    if (!key) {
        Fail("cannot make a key");
    }
    Cert cert(X509_new());
    // The stored version counts from zero: 2 means X.509 version 3, which the extensions below
    // need.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    FILE* random = std::fopen("/dev/urandom", "rb");
    if (random == nullptr || std::fread(serial, 1, sizeof serial, random) != sizeof serial) {
        if (random != nullptr) {
            std::fclose(random);
        }
        Fail("cannot read random bytes");
    }
    std::fclose(random);
    // Clearing the top bit (0x9C becomes 0x1C) keeps the serial number within 127 bits, so its DER
    // form needs no extra leading zero byte and stays at 16 bytes or fewer.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Valid from an hour ago, so that a browser whose clock runs a little behind does not reject a
    // fresh certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 60 * 60);
    X509_set_pubkey(cert.get(), key.get());
    const std::string host = HostName();
    // This points into the certificate, so the entries added go straight into its subject and it
    // must not be freed. Copying the finished name to the issuer makes the two equal, as a
    // self-signed certificate needs.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("QuorvelZunari doorlock console"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    std::string names;
    for (const std::string& name : ConsoleCertificateNames()) {
        names += (names.empty() ? "" : ",") + name;
    }
    AddExtension(cert.get(), NID_subject_alt_name, names);
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    // The signature covers the names, dates, key and extensions, so anything set on the
    // certificate has to be set before this step.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        Fail("cannot sign the certificate");
    }
    Bio keyPem(BIO_new(BIO_s_mem()));
    Bio certPem(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_X509(certPem.get(), cert.get())) {
        Fail("cannot write the certificate");
    }
    // The key first: a certificate without its key is never left behind.
    WriteNewFile(keyFile, BioText(keyPem.get()), 0600, owner);
    // If the certificate cannot be written, the key goes too and the first error is passed on. A
    // key left alone would make the next PrepareConsoleCertificate refuse to go on.
    try {
        WriteNewFile(certFile, BioText(certPem.get()), 0644, owner);
    } catch (...) {
        ::unlink(keyFile.c_str());
        throw;
    }
}

// Reads the first certificate in the file; further ones, as in a chain, are ignored. Callers never
// get a null pointer, since both failures throw.
Cert ReadCertificate(const std::string& certFile) {
    FILE* file = std::fopen(certFile.c_str(), "rb");
    if (file == nullptr) {
        Fail("cannot read " + certFile + ": " + std::generic_category().message(errno));
    }
    Cert cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!cert) {
        Fail(certFile + " holds no PEM certificate");
    }
    return cert;
}

// This host's addresses that the certificate does not name.
std::vector<std::string> AddressesNotNamed(const std::string& certFile) {
    const Cert cert = ReadCertificate(certFile);
    std::vector<std::string> named;
    // Null when the certificate has no such extension; the loop is then skipped and each host
    // address is reported as not named.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        char text[INET6_ADDRSTRLEN] = {};
        // The certificate holds an address as raw bytes, 4 for IPv4. inet_ntop gives it the same
        // spelling HostAddresses uses, so plain string comparison works.
        if (name->type == GEN_IPADD &&
            ::inet_ntop(ASN1_STRING_length(name->d.iPAddress) == 4 ? AF_INET : AF_INET6,
                        ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text) != nullptr) {
            named.emplace_back(text);
        }
    }
    GENERAL_NAMES_free(names);
    std::vector<std::string> missing;
    for (const std::string& address : HostAddresses()) {
        if (std::find(named.begin(), named.end(), address) == named.end()) {
            missing.push_back(address);
        }
    }
    return missing;
}

// SHA-256 over the certificate's binary form, not its PEM text. The 32 bytes become 95 characters,
// 64 hex digits and 31 colons; a byte 0xA7 gives "A7", high half first.
std::string Fingerprint(const std::string& certFile) {
    const Cert cert = ReadCertificate(certFile);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(cert.get(), EVP_sha256(), digest, &size) == 0) {
        Fail("cannot hash " + certFile);
    }
    static const char* const kHex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += i == 0 ? "" : ":";
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// The account whose files the console's pair should be, for a run as root
// in a folder the service owns: the old key's owner, else Option.ini's;
// none when this run is not root's or neither is there.
std::optional<struct stat> ServiceOwner(const std::string& dir) {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    for (const char* name : {kConsoleKeyName, "Option.ini"}) {
        struct stat info {};
        // lstat with the regular-file test passes over a link or a folder of that name, and the
        // next name is tried.
        if (::lstat((dir + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            return info;
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> ConsoleCertificateNames() {
    const std::string host = HostName();
    std::vector<std::string> names = {"DNS:" + host};
    if (host != "localhost") {
        names.push_back("DNS:localhost");
    }
    // The loopback addresses are added by hand because HostAddresses leaves them out.
    names.push_back("IP:127.0.0.1");
    names.push_back("IP:::1");
    for (const std::string& address : HostAddresses()) {
        names.push_back("IP:" + address);
    }
    return names;
}

TConsoleCertificate MakeNewConsoleCertificate(const std::string& dir) {
    TConsoleCertificate result;
    result.CertFile = dir + kConsoleCertName;
    result.KeyFile = dir + kConsoleKeyName;
    // Looked up before the renames, while the old key, whose owner it prefers, is still in place.
    const std::optional<struct stat> owner = ServiceOwner(dir);
    // Made beside the old pair under names of their own, then put in its
    // place: the old pair stays whole until the new one is.
    const std::string suffix = ".new-" + std::to_string(::getpid());
    const std::string newCert = result.CertFile + suffix;
    const std::string newKey = result.KeyFile + suffix;
    MakeCertificate(newCert, newKey, owner ? &*owner : nullptr);
    if (::rename(newKey.c_str(), result.KeyFile.c_str()) != 0 ||
        ::rename(newCert.c_str(), result.CertFile.c_str()) != 0) {
        const int error = errno;
        ::unlink(newKey.c_str());
        ::unlink(newCert.c_str());
        Fail("cannot put the new certificate in place in " + dir + ": " +
             std::generic_category().message(error));
    }
    result.Fingerprint = Fingerprint(result.CertFile);
    result.Made = true;
    return result;
}

TConsoleCertificate PrepareConsoleCertificate(const std::string& dir, const std::string& certFile,
                                              const std::string& keyFile) {
    TConsoleCertificate result;
    // A configured pair takes precedence and is never made or replaced here. One path without the
    // other is an error, so a configured file is not combined with one from the data folder.
    if (!certFile.empty() || !keyFile.empty()) {
        if (certFile.empty() || keyFile.empty()) {
            Fail("[WebConsole] CertFile and KeyFile must both be given");
        }
        result.CertFile = certFile;
        result.KeyFile = keyFile;
    } else {
        result.CertFile = dir + kConsoleCertName;
        result.KeyFile = dir + kConsoleKeyName;
        const bool cert = Exists(result.CertFile);
        const bool key = Exists(result.KeyFile);
        if (!cert && !key) {
            // No owner is passed, so a pair made here belongs to the account of this run.
            MakeCertificate(result.CertFile, result.KeyFile);
            result.Made = true;
        } else if (cert != key) {
            Fail((cert ? result.KeyFile : result.CertFile) + " is missing beside " +
                 (cert ? result.CertFile : result.KeyFile) +
                 ": remove the other one too to have both made anew");
        } else {
            // Addresses are compared only for a pair already in the folder, as the host may have
            // gained some since it was made. For a new or a configured pair the list stays empty.
            result.UnnamedAddresses = AddressesNotNamed(result.CertFile);
        }
    }
    result.Fingerprint = Fingerprint(result.CertFile);
    return result;
}
