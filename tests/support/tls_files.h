#pragma once

#include <string>
#include <vector>

namespace quorvel::test {

// A throwaway certificate authority and a server certificate it signed, written as PEM
// files into a fresh temporary directory that the destructor removes. Keys are ECDSA
// P-256, so making a set takes a few milliseconds.
struct TlsFiles {
  // The server certificate covers `names` (at least one): a name that parses as an IPv4
  // or IPv6 address becomes an IP entry of subjectAltName, anything else a DNS entry.
  // Throws std::runtime_error when OpenSSL or the file system fails. `kind` makes the
  // server certificate one that a client must refuse although it names the host.
  enum class Kind { valid, expired, self_signed };
  static TlsFiles make(const std::vector<std::string>& names, Kind kind = Kind::valid);

  TlsFiles() = default;
  TlsFiles(TlsFiles&& other) noexcept;
  TlsFiles& operator=(TlsFiles&& other) noexcept;
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;
  ~TlsFiles();

  std::string dir;        // holds the three files below; empty when there is nothing to remove
  std::string ca_file;    // the CA certificate, for the client to trust
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server's private key
};

}  // namespace quorvel::test
