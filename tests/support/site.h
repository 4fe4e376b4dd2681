#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace quorvel::test {

// A 200 response carrying `body` as `type`.
HttpHandler page(std::string body, std::string type = "text/html; charset=utf-8");
// A response with this status whose body links to /from-error-page, so that a test
// sees whether the crawl read the body.
HttpHandler status(int code, std::string reason, HttpHeaders headers = {});

// `data` compressed by zlib: `window_bits` 31 gives gzip, 15 zlib's own format (deflate).
std::string compress(std::string_view data, int window_bits);
// `data` compressed by brotli, and by zstd.
std::string brotli(std::string_view data);
std::string zstd(std::string_view data);

// A site on one local server: a handler per request target, 404 for any other. Routes
// may change between scans, never during one.
class Site {
 public:
  // Starts the server: HTTPS given TLS files, on ::1 when `ipv6`.
  void serve(const TlsFiles* tls = nullptr, bool ipv6 = false);

  LocalHttpServer& server() { return *server_; }
  // "http://127.0.0.1:PORT" and so on, as LocalHttpServer::base_url().
  const std::string& base() const { return base_; }
  std::string port() const { return std::to_string(server_->port()); }
  // The target of every request so far, in order.
  std::vector<std::string> targets() const;

  std::map<std::string, HttpHandler> routes;

 private:
  std::unique_ptr<LocalHttpServer> server_;
  std::string base_;
};

}  // namespace quorvel::test
