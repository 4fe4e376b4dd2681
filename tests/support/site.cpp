/*
 * Feeds a local HTTP server with canned responses for crawl tests. page() and status() build
 * handlers that a test stores in Site::routes; serve() starts the server, which looks up each
 * request's target there and runs the handler it finds. The three compressors encode a body in one
 * call each, into a buffer sized for the worst case and then cut to the length written.
 */
#include "support/site.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>

namespace quorvel::test {

HttpHandler page(std::string body, std::string type) {
  return [=](const HttpRequest&, HttpConnection& c) {
    reply(c, 200, "OK", {{"Content-Type", type}}, body);
  };
}

HttpHandler status(int code, std::string reason, HttpHeaders headers) {
  return [=](const HttpRequest&, HttpConnection& c) {
    reply(c, code, reason, headers, "<a href=\"/from-error-page\">x</a>");
  };
}

// The server's callback holds `this`, so a Site must stay at its address once serve() has run.
// server(), port() and targets() need that call first.
void Site::serve(const TlsFiles* tls, bool ipv6) {
  server_ = std::make_unique<LocalHttpServer>(
      [this](const HttpRequest& r, HttpConnection& c) {
        const auto it = routes.find(r.target);
        if (it == routes.end()) {
          reply(c, 404, "Not Found", {}, "");
        } else {
          it->second(r, c);
        }
      },
      tls, ipv6);
  base_ = server_->base_url();
}

std::vector<std::string> Site::targets() const {
  std::vector<std::string> out;
  for (const HttpRequest& r : server_->requests()) out.push_back(r.target);
  return out;
}

std::string compress(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the stream's settings, so it comes after deflateInit2; with this much
  // room a single Z_FINISH call can end the stream.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string brotli(std::string_view data) {
  // `size` goes in as the room available and comes back as the length written.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                        data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

}  // namespace quorvel::test
