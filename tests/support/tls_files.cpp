/*
 * Uses OpenSSL to make a test CA and a server certificate and stores them as PEM files in a
 * directory of their own. TlsFiles::make creates the directory, hands it to a TlsFiles, then goes
 * through make_key, make_cert and the write functions; a failing step ends in fail, whose
 * exception unwinds that object and so deletes the directory. One TlsFiles owns a directory at a
 * time: moving passes it on, and destruction or being assigned over removes it.
 */
#include "tests/support/tls_files.h"

#include "tests/support/openssl_ptr.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

namespace quorvel::test {
namespace {

using NamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, OpenSslFree<GENERAL_NAME_free>>;

// Reports the oldest entry of OpenSSL's error queue, usually nearest the cause, and empties the
// rest so that a later failure does not quote a stale one. With an empty queue, as when mkdtemp
// fails, the message is `what` alone.
[[noreturn]] void fail(const std::string& what) {
  std::string message = "TlsFiles: " + what;
  if (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "generating a P-256 key");
  return key;
}

// Adds one extension written in openssl.cnf syntax, e.g. "critical,CA:TRUE".
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context supplies what some values are computed from: "hash" reads the public key of
  // `cert`, "keyid" the key identifier of `issuer`. There is no configuration database, so a value
  // cannot refer to a section.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  // X509_add_ext stores a copy, so `ext` is freed here either way, and before check, which may
  // throw.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, value);
}

// Built by hand rather than through the openssl.cnf syntax, which would mangle names
// that contain commas or colons.
void add_subject_alt_names(X509* cert, const std::vector<std::string>& names) {
  NamesPtr list(sk_GENERAL_NAME_new_null());
  check(list != nullptr, "allocating subjectAltName");
  for (const std::string& name : names) {
    unsigned char address[16];
    const bool is_ip = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                       inet_pton(AF_INET6, name.c_str(), address) == 1;
    GeneralNamePtr entry(GENERAL_NAME_new());
    check(entry != nullptr, "allocating a subjectAltName entry");
    if (is_ip) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
      check(ip != nullptr, "encoding an IP address");
      // set0 hands `ip` over to the entry, which frees it from now on; the same goes for `dns`
      // below.
      GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      check(dns != nullptr && ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())),
            "encoding a DNS name");
      GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns);
    }
    check(sk_GENERAL_NAME_push(list.get(), entry.get()) > 0, "adding a subjectAltName entry");
    // The list owns the entry only once the push has succeeded. Releasing earlier would leak it
    // when check throws; not releasing would free it twice.
    entry.release();
  }
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1,
        "adding subjectAltName");
}

// A certificate for `key` named `common_name`, valid from an hour ago for a week.
// Without `issuer` it is a self-signed CA; otherwise a server certificate for `names`.
// A CA certificate when `names` is empty, else a server certificate for them, signed by
// `issuer` or by itself. Valid from an hour ago for a week, or, when `expired`, for the
// day that ended a day ago.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                  const std::vector<std::string>& names, bool expired = false) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "allocating a certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the version");

  // Random serials, so that a client never sees two different certificates with the
  // same issuer and serial within one test run.
  unsigned char serial_bytes[8];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "making a serial number");
  // Clearing the top bit keeps the serial within 63 bits, so its DER form needs no leading zero
  // byte: a first byte of 0xff becomes 0x7f.
  serial_bytes[0] &= 0x7f;
  BignumPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  check(serial != nullptr && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())),
        "setting the serial number");

  // Offsets are in seconds from now: -3600 to 604800 normally, -172800 to -86400 when expired. The
  // hour in the past leaves room for a clock that runs slightly behind.
  constexpr long kDay = 24 * 3600;
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * kDay : -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -kDay : 7 * kDay) != nullptr,
        "setting the validity");
  check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "setting the subject");
  // A certificate without an issuer is its own signer. `issuer` and `issuer_key` must be given or
  // left null together, or the issuer name and the signature would belong to different keys.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "setting the issuer");

  // The order matters: the hash needs the public key set above, and a self-signed server
  // certificate reads this identifier back from itself for its authority key identifier.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (names.empty()) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_subject_alt_names(cert.get(), names);
  }
  // Signing comes last because the signature covers every field and extension set before it.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

BioPtr open_for_writing(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, "creating a PEM file");
  return bio;
}

// The BIO is a temporary that lives to the end of the statement, so the file is closed by the time
// the function returns. write_key relies on the same.
void write_cert(const std::string& path, X509* cert) {
  check(PEM_write_bio_X509(open_for_writing(path).get(), cert) == 1, "writing a certificate");
}

void write_key(const std::string& path, EVP_PKEY* key) {
  // The null cipher writes the key unencrypted, so loading it takes no passphrase.
  check(PEM_write_bio_PrivateKey(open_for_writing(path).get(), key, nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1,
        "writing a private key");
}

// Deletes everything under `dir`, which must therefore name only a directory the object owns.
// Errors are dropped because the callers are a destructor and a noexcept assignment; clearing
// `dir` makes a second call do nothing.
void remove_dir(std::string& dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  dir.clear();
}

}  // namespace

TlsFiles TlsFiles::make(const std::vector<std::string>& names, Kind kind) {
  // Without names make_cert would take the server certificate for a CA.
  if (names.empty()) throw std::invalid_argument("TlsFiles: no names for the certificate");

  std::filesystem::path pattern = std::filesystem::temp_directory_path() / "quorvel-tls-XXXXXX";
  std::string dir_template = pattern.string();
  // mkdtemp creates the directory and replaces the X's in place, so `dir_template` then holds the
  // real path.
  if (mkdtemp(dir_template.data()) == nullptr) fail("creating a temporary directory");

  TlsFiles files;
  files.dir = dir_template;
  files.ca_file = files.dir + "/ca.pem";
  files.cert_file = files.dir + "/server.pem";
  files.key_file = files.dir + "/server.key";

  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert(ca_key.get(), "Quorvel test CA", nullptr, nullptr, {});
  KeyPtr server_key = make_key();
  // Clients match the names in subjectAltName; the common name is only a label.
  const bool self_signed = kind == Kind::self_signed;
  // A self-signed server certificate still gets `names`, so it stays a CA:FALSE one, but ca.pem
  // does not vouch for it. An expired one is signed by the CA and differs only in its dates.
  CertPtr server =
      make_cert(server_key.get(), "Quorvel test server", self_signed ? nullptr : ca.get(),
                self_signed ? nullptr : ca_key.get(), names, kind == Kind::expired);

  write_cert(files.ca_file, ca.get());
  write_cert(files.cert_file, server.get());
  write_key(files.key_file, server_key.get());
  return files;
}

// std::exchange leaves other.dir empty for certain, which a plain string move does not promise;
// otherwise both destructors could delete the same directory.
TlsFiles::TlsFiles(TlsFiles&& other) noexcept
    : dir(std::exchange(other.dir, {})),
      ca_file(std::move(other.ca_file)),
      cert_file(std::move(other.cert_file)),
      key_file(std::move(other.key_file)) {}

TlsFiles& TlsFiles::operator=(TlsFiles&& other) noexcept {
  // Without this test, self-assignment would delete the very directory it is meant to keep.
  if (this != &other) {
    remove_dir(dir);
    dir = std::exchange(other.dir, {});
    ca_file = std::move(other.ca_file);
    cert_file = std::move(other.cert_file);
    key_file = std::move(other.key_file);
  }
  return *this;
}

TlsFiles::~TlsFiles() {
  remove_dir(dir);
}

}  // namespace quorvel::test
