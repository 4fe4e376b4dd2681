#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The cookies of one redirect chain: what its answers set, sent on its later hops
// where RFC 6265 lets them go (host and Domain, Path, Secure, expiry and deletion). A
// chain's jar is made for it and dropped with it, so that nothing reaches the next
// request.
class CookieJar {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Takes one Set-Cookie value from the answer to `address`: the absolute http or https
  // address that was requested, its host in ASCII form. A value that RFC 6265 tells a
  // client to ignore is ignored.
  void take(std::string_view set_cookie, std::string_view address, Time now);
  // The Cookie header's value for a request to `address` (as above); "" when no cookie
  // goes there.
  std::string header_for(std::string_view address, Time now) const;

 private:
  struct Cookie {
    std::string name, value;
    std::string domain;  // lowercase; the host itself when host_only
    std::string path;
    bool host_only = true, secure = false;
    Time expires = Time::max();  // a session cookie lasts as long as the chain
    Time created{};
  };
  // In order of creation: a replaced cookie keeps its place.
  std::vector<Cookie> cookies_;
};

}  // namespace quorvel
