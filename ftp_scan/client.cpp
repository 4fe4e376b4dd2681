#include "ftp_scan/client.h"

#include "common/host_name.h"
#include "common/stop_request.h"
#include "common/utf8.h"
#include "ftp_scan/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace quorvel {

namespace {

constexpr const char* kDataTimeout = "等待数据超时";
constexpr const char* kListingNotUtf8 = "列表不是有效的 UTF-8";
constexpr const char* kListingTooLong = "列表过长";
constexpr const char* kNotConnected = "没有连接";
constexpr const char* kNoHost = "地址中没有可用的主机名，未建立连接";
constexpr const char* kNotAnIdn = "不是有效的国际化域名";
constexpr const char* kCannotResolve = "无法解析主机名 ";  // the host, ": " and why
constexpr const char* kCannotConnect = "无法连接 ";        // the host, maybe the port
constexpr const char* kOnPort = " 端口 ";

// Which replies answer the commands of a listing, as the client tells them apart while
// several are in flight. A failure (4xx, 5xx) answers the first command in flight.
int code_of(const FtpReply& reply) {
  return reply.is_reply() ? std::stoi(reply.text.substr(0, 3)) : 0;
}
bool failure(const FtpReply& reply) {
  return reply.kind() == '4' || reply.kind() == '5';
}
bool answers_type(const FtpReply& reply) {
  const int code = code_of(reply);
  return failure(reply) ||
         (reply.kind() == '2' && code != 226 && code != 227 && code != 229 && code != 250);
}
bool answers_pasv(const FtpReply& reply) {
  return failure(reply) || code_of(reply) == 227;
}
bool answers_epsv(const FtpReply& reply) {
  return failure(reply) || code_of(reply) == 229;
}
bool answers_transfer(const FtpReply& reply) {
  const int code = code_of(reply);
  return failure(reply) || (reply.kind() == '2' && code != 200 && code != 227 && code != 229);
}

std::string cannot_resolve(const std::string& host, const std::string& why) {
  return kCannotResolve + host + ": " + why;
}

std::string cannot_connect(const std::string& where) {
  return kCannotConnect + where;
}

std::string numeric_host(const sockaddr* address, socklen_t length) {
  char text[NI_MAXHOST] = "";
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return text;
}

std::string cannot_connect(const addrinfo& address, int port) {
  return cannot_connect(numeric_host(address.ai_addr, address.ai_addrlen) + kOnPort +
                        std::to_string(port));
}

// International host names go to the resolver in their ASCII form.
AddressList resolve(const std::string& host, int port, int timeout_ms, const StopRequest* stop) {
  const std::optional<std::string> ascii = ascii_host_name(host);
  if (!ascii) throw FtpError(cannot_resolve(host, kNotAnIdn));
  try {
    return resolve_within(*ascii, port, timeout_ms, stop);
  } catch (const FtpError& e) {
    throw FtpError(cannot_resolve(host, e.what()));
  }
}

// The lines of a data connection up to its end, each of them UTF-8, within the
// listing's limits.
std::vector<std::string> read_lines(int data_fd, int timeout_ms, const StopRequest* stop) {
  LineReader reader(data_fd, timeout_ms, kDataTimeout, stop);
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  while (std::optional<std::string> line = reader.next()) {
    if (!utf8::is_valid(*line)) throw FtpError(kListingNotUtf8);
    bytes += line->size();
    if (bytes > kMaxListingBytes || lines.size() == kMaxListingEntries) {
      throw FtpError(kListingTooLong);
    }
    lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace

FtpClient::FtpClient(double timeout_seconds, const StopRequest* stop, bool pipeline)
    : timeout_ms_(static_cast<int>(std::max(1.0, std::ceil(timeout_seconds * 1000)))),
      stop_(stop),
      pipeline_(pipeline) {}

void FtpClient::connect(const std::string& host, int port) {
  if (host.empty()) throw FtpError(kNoHost);
  host_ = host;
  port_ = port;
  control_.emplace(connect_to_server(host, port), timeout_ms_, stop_);
  FtpReply welcome = control_->next_reply();
  // "120 ready in nnn minutes" announces the real welcome, which follows.
  if (welcome.kind() == '1') welcome = control_->next_reply();
  throw_if_failed(welcome);
}

// The first address of `host` that accepts a connection on `port`, kept as the peer.
Socket FtpClient::connect_to_server(const std::string& host, int port) {
  const AddressList addresses = resolve(host, port, timeout_ms_, stop_);
  std::string failures;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    try {
      Socket socket = connect_within(a->ai_addr, a->ai_addrlen, timeout_ms_, stop_);
      // Commands are short and each waits for its reply: no reason to hold them back.
      const int one = 1;
      setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::memcpy(&peer_, a->ai_addr, a->ai_addrlen);
      peer_length_ = a->ai_addrlen;
      return socket;
    } catch (const FtpError& e) {
      if (!failures.empty()) failures += "; ";
      failures += cannot_connect(*a, port) + ": " + e.what();
    }
  }
  throw FtpError(failures.empty() ? cannot_connect(host) : failures);
}

void FtpClient::login() {
  FtpControl& control = connected();
  FtpReply reply = control.command("USER anonymous");
  if (reply.kind() == '3') reply = control.command("PASS " + std::string(kAnonymousPassword));
  if (reply.kind() == '3') reply = control.command("ACCT ");
  expect(reply, '2');
}

Listing FtpClient::list(const std::string& path, const LookAhead& look_ahead) {
  // Also when no wait would come: a fast server never lets a stop be seen otherwise.
  check_stop(stop_);
  Listing listing = list_once(path, look_ahead);
  if (!listing.error || !pipeline_ || !control_ || !control_->lost()) return listing;
  // The connection was lost with commands in flight: the server answered out of step,
  // fell silent or hung up. One command at a time from now on, on a new connection.
  pipeline_ = false;
  sent_ahead_ = false;
  if (!reconnect()) return listing;
  return list_once(path, look_ahead);
}

Listing FtpClient::list_once(const std::string& path, const LookAhead& look_ahead) {
  try {
    FtpControl& control = connected();
    const std::string_view passive = passive_command();
    const FtpControl::Answers answers_passive = passive == "PASV" ? &answers_pasv : &answers_epsv;
    Socket data;
    if (pipeline_) {
      if (!std::exchange(sent_ahead_, false)) control.send_ahead({"TYPE A", passive});
      const FtpReply type = control.reply_to(&answers_type, answers_passive);
      const FtpReply reply = control.reply_to(answers_passive, nullptr);
      // A refused TYPE A fails the listing; its passive reply is read all the same, and
      // no data connection is opened.
      expect_readable(type);
      throw_if_failed(type);
      expect_readable(reply);
      data = open_data_connection(reply);
    } else {
      throw_if_failed(control.command("TYPE A"));
      data = open_data_connection(control.command(passive));
    }
    control.begin_transfer("LIST " + path);
    std::vector<std::string> lines = read_lines(data.fd(), timeout_ms_, stop_);
    data.reset();  // the server sends the final reply once the data connection is closed
    if (pipeline_ && look_ahead && look_ahead(lines)) {
      control.send_ahead({"TYPE A", passive});
      sent_ahead_ = true;
      control.end_transfer(&answers_transfer, &answers_type);
    } else {
      control.end_transfer();
    }
    return {std::move(lines), std::nullopt};
  } catch (const FtpError& e) {
    if (control_) control_->recover();  // the data connection is closed by now
    return {{}, e.what()};
  }
}

bool FtpClient::reconnect() {
  control_.reset();
  try {
    connect(host_, port_);
    login();
    return true;
  } catch (const FtpError& e) {
    control_.reset();
    gone_ = e.what();
    return false;
  }
}

void FtpClient::quit() {
  // The connection ends here, however QUIT fares.
  FtpControl control = std::move(connected());
  control_.reset();
  expect(control.command("QUIT"), '2');
}

void FtpClient::leave(int timeout_ms) noexcept {
  if (control_) control_->leave(timeout_ms);
  control_.reset();
}

std::string_view FtpClient::passive_command() const {
  return peer_.ss_family == AF_INET6 ? "EPSV" : "PASV";
}

// A passive data connection, made to the control connection's peer.
Socket FtpClient::open_data_connection(const FtpReply& reply) {
  const bool ipv6 = peer_.ss_family == AF_INET6;
  const std::optional<int> port = ipv6 ? epsv_port(reply) : pasv_port(reply);
  if (!port) throw FtpError(reply.text);
  sockaddr_storage address = peer_;
  const std::uint16_t network_port = htons(static_cast<std::uint16_t>(*port));
  if (ipv6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = network_port;
  } else {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = network_port;
  }
  return connect_within(reinterpret_cast<const sockaddr*>(&address), peer_length_, timeout_ms_,
                        stop_);
}

FtpControl& FtpClient::connected() {
  if (!control_) throw FtpError(gone_.empty() ? kNotConnected : gone_);
  return *control_;
}

}  // namespace quorvel
