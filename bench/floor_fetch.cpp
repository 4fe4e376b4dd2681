// The floor for a crawl: what the requests of a crawl cost on their own. Reads a list
// of addresses (one a line: the requests that quorvel-scan made, in its order) and
// fetches each in turn with libcurl as quorvel-scan does (one easy handle, the crawl's
// own request options from http_scan/request_options.h, redirects followed),
// reads every body to its end and does nothing else with it: no decoding, no parsing,
// no report. With --preconnect, the next request's connection is opened while the
// current one runs, by the same means as quorvel-scan's (http_scan/spare_connection.h).
//
//   floor_fetch [--preconnect] [--cacert FILE] ADDRESS_FILE
//
// Prints the requests made, how many failed or ended in an HTTP error, the body bytes
// and the seconds taken.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http_scan/request_options.h"
#include "http_scan/spare_connection.h"

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct GlobalCurl {
  GlobalCurl() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~GlobalCurl() { curl_global_cleanup(); }
  GlobalCurl(const GlobalCurl&) = delete;
  GlobalCurl& operator=(const GlobalCurl&) = delete;
};

// Counts the body and drops it.
size_t discard(char*, size_t size, size_t count, void* bytes) {
  *static_cast<size_t*>(bytes) += size * count;
  return size * count;
}

// Opens the spare once a connection is set up (closing the connection before, which
// libcurl let go of): a bare loop has no moment between a request going out and its
// answer, as quorvel-scan's request has.
int on_connected(void* spare_ptr, char* peer_ip, char*, int peer_port, int) {
  auto* spare = static_cast<quorvel::SpareConnection*>(spare_ptr);
  spare->connected(peer_ip, peer_port);
  spare->open_spare();
  return CURL_PREREQFUNC_OK;
}

int usage() {
  std::fputs("usage: floor_fetch [--preconnect] [--cacert FILE] ADDRESS_FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ca_file = nullptr;
  bool preconnect = false;
  int arg = 1;
  if (argc > arg && std::strcmp(argv[arg], "--preconnect") == 0) {
    preconnect = true;
    ++arg;
  }
  if (argc > arg + 1 && std::strcmp(argv[arg], "--cacert") == 0) {
    ca_file = argv[arg + 1];
    arg += 2;
  }
  if (argc != arg + 1) return usage();
  std::vector<std::string> addresses;
  std::ifstream in(argv[arg]);
  if (!in) return usage();
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) addresses.push_back(line);

  const GlobalCurl global;
  quorvel::SpareConnection spare;  // outlives the handle, whose sockets it closes
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return 1;
  CURL* h = easy.get();
  size_t body_bytes = 0;
  quorvel::HttpOptions options;
  if (ca_file) options.ca_file = ca_file;
  quorvel::set_request_options(h, options);
  // What the crawl does by itself, libcurl does here: redirects, the overall limit.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_bytes);
  if (preconnect) {
    spare.attach(h);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &spare);
  }

  size_t failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& address : addresses) {
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status >= 400) {
      ++failed;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu requests, %zu failed, %zu body bytes, %.3f s\n", addresses.size(), failed,
              body_bytes, seconds);
  return 0;
}
