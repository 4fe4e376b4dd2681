#include "http_client/cookie_jar.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/address.h"
#include "common/text.h"

namespace quorvel {

namespace {

using Time = CookieJar::Time;
using std::chrono::seconds;

// Real cookies are a few hundred bytes; more is a broken or hostile server, whose
// cookies must not grow without bound over a long chain.
constexpr std::size_t kMaxSetCookie = 8 * 1024;
constexpr std::size_t kMaxCookies = 50;
// Browsers cap every expiry so; it also keeps each sum of times far from overflowing.
constexpr seconds kMaxLifetime = std::chrono::days(400);

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
}

// A host whose last label is a number is an IPv4 address to every URL parser ("127.1",
// "0x7f.0.0.1"); no registered name ends so.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string_view label = host.substr(host.rfind('.') + 1);  // npos + 1 == 0
  if (label.empty()) return false;
  if (std::all_of(label.begin(), label.end(), is_ascii_digit)) return true;
  return starts_with_ignoring_ascii_case(label, "0x") &&
         std::all_of(label.begin() + 2, label.end(), is_hex_digit);
}

// What of a request address cookies look at.
struct Target {
  std::string host;  // lowercase, without the brackets of an IP literal
  bool host_is_ip = false;
  bool secure = false;  // https
  std::string path;     // as it goes on the wire; "/" at least
};

std::optional<Target> target_of(std::string_view address) {
  Target target;
  if (starts_with_ignoring_ascii_case(address, "https://")) {
    target.secure = true;
  } else if (!starts_with_ignoring_ascii_case(address, "http://")) {
    return std::nullopt;
  }
  // Paths are compared in the form that is sent, as a server writes its Path.
  const std::string wire = request_url(address);
  const std::string_view authority = network_location(wire);
  std::string_view host = split_authority(authority).host;
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return std::nullopt;
    target.host_is_ip = true;
    host = without_brackets(host);
  }
  if (host.empty()) return std::nullopt;
  target.host = ascii_lowered(host);
  target.host_is_ip = target.host_is_ip || ends_in_number(target.host);
  std::string_view rest = std::string_view(wire).substr(
      static_cast<std::size_t>(authority.data() - wire.data()) + authority.size());
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  target.path = rest.empty() ? "/" : std::string(rest);
  return target;
}

// RFC 6265 section 5.1.3.
bool domain_matches(std::string_view host, bool host_is_ip, std::string_view domain) {
  if (host == domain) return true;
  return !host_is_ip && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// Section 5.1.4; both paths begin with "/".
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (!request_path.starts_with(cookie_path)) return false;
  return request_path.size() == cookie_path.size() || cookie_path.ends_with('/') ||
         request_path[cookie_path.size()] == '/';
}

// Section 5.1.4: the request path up to its last "/", or "/".
std::string default_path(std::string_view request_path) {
  const std::size_t slash = request_path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(request_path.substr(0, slash));
}

// Section 5.1.1: the date of an Expires attribute.

bool is_date_delimiter(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// `min`..`max` digits at `pos` that no further digit follows; `pos` moves past them.
std::optional<int> number_at(std::string_view token, std::size_t& pos, std::size_t min,
                             std::size_t max) {
  std::size_t n = 0;
  int value = 0;
  for (; pos + n < token.size() && is_ascii_digit(token[pos + n]); ++n) {
    if (n == max) return std::nullopt;
    value = value * 10 + (token[pos + n] - '0');
  }
  if (n < min) return std::nullopt;
  pos += n;
  return value;
}

std::optional<int> leading_number(std::string_view token, std::size_t min, std::size_t max) {
  std::size_t pos = 0;
  return number_at(token, pos, min, max);
}

// hms-time = time-field ":" time-field ":" time-field, then anything but a digit.
bool read_time(std::string_view token, int& hour, int& minute, int& second) {
  std::size_t pos = 0;
  const auto h = number_at(token, pos, 1, 2);
  if (!h || !token.substr(pos).starts_with(':')) return false;
  const auto m = number_at(token, ++pos, 1, 2);
  if (!m || !token.substr(pos).starts_with(':')) return false;
  const auto s = number_at(token, ++pos, 1, 2);
  if (!s) return false;
  hour = *h, minute = *m, second = *s;
  return true;
}

int month_of(std::string_view token) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (starts_with_ignoring_ascii_case(token, kMonths[i])) return i + 1;
  }
  return 0;
}

std::optional<std::chrono::sys_seconds> parse_cookie_date(std::string_view text) {
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_date_delimiter(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !is_date_delimiter(text[end])) ++end;
    const std::string_view token = text.substr(pos, end - pos);
    pos = end;
    // Each token is the first of these that is still missing and that it fits.
    std::optional<int> number;
    if (!found_time && read_time(token, hour, minute, second)) {
      found_time = true;
    } else if (!found_day && (number = leading_number(token, 1, 2))) {
      found_day = true, day = *number;
    } else if (!found_month && (month = month_of(token)) != 0) {
      found_month = true;
    } else if (!found_year && (number = leading_number(token, 2, 4))) {
      found_year = true, year = *number;
    }
  }
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;  // 30 February
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         seconds(second);
}

// An expiry no later than now means "delete".
Time expiry_from_date(std::chrono::sys_seconds date, Time now) {
  // Compared in whole seconds: a date centuries off does not fit a Time.
  const auto now_seconds = std::chrono::floor<seconds>(now);
  if (date <= now_seconds) return Time::min();
  if (date - now_seconds >= kMaxLifetime) return now + kMaxLifetime;
  return std::chrono::time_point_cast<Time::duration>(date);
}

// Section 5.2.2: an optional "-", then digits only; else the attribute is ignored.
std::optional<Time> expiry_from_max_age(std::string_view value, Time now) {
  const bool negative = value.starts_with('-');
  if (negative) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  std::int64_t delta = 0;
  for (const char c : value) {
    delta = std::min<std::int64_t>(delta * 10 + (c - '0'), kMaxLifetime.count());
  }
  if (negative || delta == 0) return Time::min();
  return now + seconds(delta);
}

// A Set-Cookie value taken apart by section 5.2, the attributes already read.
struct ParsedCookie {
  std::string_view name, value;
  std::string_view domain;  // without its leading "."; empty when absent
  std::string_view path;    // empty when absent or not beginning with "/"
  bool path_given = false;
  bool secure = false;
  std::optional<Time> max_age_expiry, date_expiry;
};

// Controls other than tab, which RFC 6265bis has a client refuse: a line break would
// reach the header that this jar writes.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::optional<ParsedCookie> parse_set_cookie(std::string_view text, Time now) {
  if (has_control(text)) return std::nullopt;
  std::size_t end = std::min(text.find(';'), text.size());
  const std::string_view pair = text.substr(0, end);
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  ParsedCookie cookie;
  cookie.name = trim_any(pair.substr(0, equals), kBlanks);
  cookie.value = trim_any(pair.substr(equals + 1), kBlanks);
  if (cookie.name.empty()) return std::nullopt;
  // Section 5.2.1 onwards; where an attribute comes twice, the last one counts.
  while (end < text.size()) {
    const std::size_t begin = end + 1;
    end = std::min(text.find(';', begin), text.size());
    const std::string_view av = text.substr(begin, end - begin);
    const std::size_t eq = av.find('=');
    const std::string_view name = trim_any(av.substr(0, eq), kBlanks);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : trim_any(av.substr(eq + 1), kBlanks);
    if (equals_ignoring_ascii_case(name, "expires")) {
      if (const auto date = parse_cookie_date(value)) {
        cookie.date_expiry = expiry_from_date(*date, now);
      }
    } else if (equals_ignoring_ascii_case(name, "max-age")) {
      if (const auto expiry = expiry_from_max_age(value, now)) cookie.max_age_expiry = expiry;
    } else if (equals_ignoring_ascii_case(name, "domain")) {
      if (!value.empty()) cookie.domain = value.starts_with('.') ? value.substr(1) : value;
    } else if (equals_ignoring_ascii_case(name, "path")) {
      cookie.path_given = true;
      cookie.path = value.starts_with('/') ? value : std::string_view();
    } else if (equals_ignoring_ascii_case(name, "secure")) {
      cookie.secure = true;
    }
    // HttpOnly keeps a cookie from scripts, which we have none of; unknown attributes
    // are skipped, as the RFC says.
  }
  return cookie;
}

// No public suffix list is at hand: a Domain with no dot inside ("com", "local") stands
// for one.
bool has_inner_dot(std::string_view domain) {
  return trim_any(domain, ".").find('.') != std::string_view::npos;
}

}  // namespace

void CookieJar::take(std::string_view set_cookie, std::string_view address, Time now) {
  if (set_cookie.size() > kMaxSetCookie) return;
  const std::optional<Target> target = target_of(address);
  if (!target) return;
  const std::optional<ParsedCookie> parsed = parse_set_cookie(set_cookie, now);
  if (!parsed) return;
  // Section 5.3, with what RFC 6265bis adds for Secure and name prefixes.
  if (parsed->secure && !target->secure) return;
  Cookie cookie;
  cookie.name = parsed->name;
  cookie.value = parsed->value;
  cookie.secure = parsed->secure;
  std::string domain = ascii_lowered(parsed->domain);
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    domain = domain.substr(1, domain.size() - 2);
  }
  if (!domain.empty() && !has_inner_dot(domain)) {
    // As for a public suffix: only the host itself may name it, and then the cookie
    // is the host's alone.
    if (domain != target->host) return;
    domain.clear();
  }
  if (domain.empty()) {
    cookie.domain = target->host;
  } else {
    if (!domain_matches(target->host, target->host_is_ip, domain)) return;
    cookie.domain = std::move(domain);
    cookie.host_only = false;
  }
  cookie.path = parsed->path.empty() ? default_path(target->path) : std::string(parsed->path);
  if (parsed->max_age_expiry) {
    cookie.expires = *parsed->max_age_expiry;
  } else if (parsed->date_expiry) {
    cookie.expires = *parsed->date_expiry;
  }

  if (starts_with_ignoring_ascii_case(cookie.name, "__Secure-") && !cookie.secure) return;
  if (starts_with_ignoring_ascii_case(cookie.name, "__Host-") &&
      (!cookie.secure || !cookie.host_only || !parsed->path_given || cookie.path != "/")) {
    return;
  }
  // Plain http may not shadow a Secure cookie that https set.
  if (!target->secure && std::any_of(cookies_.begin(), cookies_.end(), [&](const Cookie& old) {
        return old.secure && old.name == cookie.name &&
               (domain_matches(old.domain, false, cookie.domain) ||
                domain_matches(cookie.domain, false, old.domain)) &&
               path_matches(cookie.path, old.path);
      })) {
    return;
  }

  std::erase_if(cookies_, [&](const Cookie& old) { return old.expires <= now; });
  const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& old) {
    return old.name == cookie.name && old.domain == cookie.domain &&
           old.host_only == cookie.host_only && old.path == cookie.path;
  });
  if (cookie.expires <= now) {
    if (same != cookies_.end()) cookies_.erase(same);
    return;
  }
  if (same != cookies_.end()) {
    cookie.created = same->created;
    *same = std::move(cookie);
    return;
  }
  cookie.created = now;
  cookies_.push_back(std::move(cookie));
  if (cookies_.size() > kMaxCookies) {
    cookies_.erase(
        std::min_element(cookies_.begin(), cookies_.end(),
                         [](const Cookie& a, const Cookie& b) { return a.created < b.created; }));
  }
}

std::string CookieJar::header_for(std::string_view address, Time now) const {
  if (cookies_.empty()) return {};  // nearly every request: no address to parse
  const std::optional<Target> target = target_of(address);
  if (!target) return {};
  std::vector<const Cookie*> chosen;
  for (const Cookie& cookie : cookies_) {
    if (cookie.expires <= now || (cookie.secure && !target->secure)) continue;
    const bool domain_ok = cookie.host_only
                               ? cookie.domain == target->host
                               : domain_matches(target->host, target->host_is_ip, cookie.domain);
    if (domain_ok && path_matches(target->path, cookie.path)) chosen.push_back(&cookie);
  }
  // Section 5.4: longer paths first, then older cookies; equal times keep their order.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string header;
  for (const Cookie* cookie : chosen) {
    if (!header.empty()) header += "; ";
    header.append(cookie->name).append("=").append(cookie->value);
  }
  return header;
}

}  // namespace quorvel
