/*
 * Plays an FTP server on a loopback port, answering from a script that tests fill in. One thread,
 * started by the constructor, accepts a control connection, serves it to its end and then accepts
 * the next. It cuts the received bytes into lines, notes which came before the previous answer was
 * out, and looks each command up in the script before falling back to built-in replies. Listings
 * travel over a data connection that a PASV or EPSV must have prepared. The test's thread and the
 * serving thread share the script and the records under one mutex, which is not held while
 * sending.
 */
#include "tests/support/ftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "common/socket.h"
#include "tests/support/loopback.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvel::test {

namespace {

// Bounds on every wait, so that a test whose client misbehaves still ends.
constexpr int kCommandWaitMs = 30'000;
constexpr int kDataWaitMs = 10'000;

using Fd = quorvel::Socket;

// The deadline `ms` milliseconds from now.
std::chrono::steady_clock::time_point after_ms(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// Gives an empty Fd on a timeout, a stop or a failed accept alike, so callers must test the
// result.
Fd accept_within(int listener, int timeout_ms, const StopSignal& stop) {
  if (!wait_for(listener, POLLIN, stop, after_ms(timeout_ms))) return Fd();
  // Nonblocking, so that a full send buffer shows up as EAGAIN in send_all, which then waits with
  // a bound instead of hanging in send.
  Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  // Replies go out at once, as a real server sends them; Nagle would hold a final
  // reply back until the client acknowledged the preliminary one.
  const int one = 1;
  if (fd) setsockopt(fd.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends everything unless the peer goes away or the server stops.
bool send_all(int fd, std::string_view bytes, const StopSignal& stop) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE, which by default ends
    // the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, stop, after_ms(kDataWaitMs))) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Reads and drops whatever comes until the peer closes (or the bound runs out).
void wait_for_close(int fd, const StopSignal& stop) {
  char buffer[4096];
  // The bound starts anew after each read, so it limits silence, not the total time.
  while (wait_for(fd, POLLIN, stop, after_ms(kDataWaitMs))) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

// What the server says where the script says nothing: the welcome, and the reply to
// each verb. PASV and EPSV are answered apart, since they name a data port of their own.
constexpr std::string_view kDefaultWelcome = "220 Scripted server ready.\r\n";
struct DefaultReply {
  std::string_view verb;
  std::string_view raw;
};
constexpr DefaultReply kDefaultReplies[] = {
    {"USER", "331 Please specify the password.\r\n"},
    {"PASS", "230 Login successful.\r\n"},
    {"TYPE", "200 Switching to ASCII mode.\r\n"},
    {"LIST", "550 Failed to open directory.\r\n"},  // unless there is a default listing
    {"QUIT", "221 Goodbye.\r\n"},                   // then the server hangs up
};
constexpr std::string_view kNotImplemented = "502 Command not implemented.\r\n";

// Verbs are matched exactly, case included; one that is not in the table gets the 502 reply.
std::string_view default_reply(std::string_view verb) {
  for (const DefaultReply& d : kDefaultReplies) {
    if (d.verb == verb) return d.raw;
  }
  return kNotImplemented;
}

}  // namespace

const std::string ScriptedFtpServer::kSilent = "\x01silent";
const std::string ScriptedFtpServer::kHangUp = "\x01hang up";
// Written as two literals because d, e, f and a are hex digits, which the escape would otherwise
// take in as part of its number.
const std::string ScriptedFtpServer::kDefault =
    "\x01"
    "default";

struct ScriptedFtpServer::State {
  // The port must stay declared before the listener: members are set up in that order, and the
  // other way round its initial 0 would overwrite the number that listen_on_loopback stored.
  explicit State(bool v6) : ipv6(v6), listener(listen_on_loopback(v6, port)) {}

  void run();
  void serve(Fd control, CommandsAhead ahead_mode);
  // `next_command` waits (1 s at most) for the client's next command.
  void answer_list(int control, Fd& passive, const FtpListing& listing,
                   const std::function<void()>& next_command);
  std::string answer_passive(const std::string& verb, Fd& passive);

  const bool ipv6;
  int port = 0;
  Fd listener;
  StopSignal stop;
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  std::string welcome{kDefaultWelcome};
  // In this map and the next, a key is either a whole command line or a verb alone; the whole line
  // is looked up first.
  std::map<std::string, std::string> replies;
  std::map<std::string, std::deque<std::string>> once;
  std::map<std::string, FtpListing> listings;
  std::optional<FtpListing> fallback_listing;
  std::string pasv_host = "127,0,0,1";
  CommandsAhead ahead_mode = CommandsAhead::taken;
  std::vector<std::string> commands;
  std::vector<std::string> sent_ahead;
  int connections = 0;
};

void ScriptedFtpServer::State::run() {
  for (;;) {
    Fd control = accept_within(listener.fd(), 1000, stop);
    pollfd p{stop.fd(), POLLIN, 0};
    // An empty result from accept_within does not tell a timeout from a stop, so the stop signal
    // is polled on its own, without waiting. This is the one way out of the loop.
    if (::poll(&p, 1, 0) > 0) return;
    if (!control) continue;
    CommandsAhead mode;
    {
      std::lock_guard lock(mutex);
      // The scripted mode holds for the first connection only; a client that connects again finds
      // its early commands taken normally.
      mode = ++connections == 1 ? ahead_mode : CommandsAhead::taken;
    }
    // Serves in this same thread, so a second client gets no welcome until the first connection
    // has ended.
    serve(std::move(control), mode);
  }
}

void ScriptedFtpServer::State::answer_list(int control, Fd& passive, const FtpListing& listing,
                                           const std::function<void()>& next_command) {
  // Each listing needs its own PASV or EPSV: the listener is closed once the data connection has
  // been accepted or the wait for it has run out.
  if (!passive) {
    send_all(control, "425 Use PASV or EPSV first.\r\n", stop);
    return;
  }
  send_all(control, listing.first, stop);
  Fd data = accept_within(passive.fd(), kDataWaitMs, stop);
  passive.reset();
  if (!data) {
    send_all(control, "425 No data connection.\r\n", stop);
    return;
  }
  send_all(data.fd(), listing.data, stop);
  switch (listing.end) {
    case FtpListing::End::close:
      break;
    case FtpListing::End::reset: {
      // Lingering for zero seconds makes the close below send a reset instead of an orderly end,
      // so the client sees an error after the data.
      const linger abort{1, 0};
      setsockopt(data.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    case FtpListing::End::stall:
      wait_for_close(data.fd(), stop);
      break;
  }
  // The data connection ends before the final reply goes out, and for End::reset this close is
  // what sends the reset.
  data.reset();
  // The LIST does not count as answered yet, so a command that arrives during this wait is
  // recorded as sent ahead.
  if (listing.hold_last) next_command();
  send_all(control, listing.last, stop);
}

// Opens a data listener of its own and names its port, as PASV or EPSV asks.
std::string ScriptedFtpServer::State::answer_passive(const std::string& verb, Fd& passive) {
  int data_port = 0;
  // Already listening before the reply names the port, so the client can connect as soon as it
  // reads it.
  passive = listen_on_loopback(ipv6, data_port);
  if (verb == "EPSV") {
    return "229 Entering Extended Passive Mode (|||" + std::to_string(data_port) + "|)\r\n";
  }
  std::lock_guard lock(mutex);
  // The port goes out as two numbers, the high byte first: 50000 becomes 195,80, since 195 * 256 +
  // 80 = 50000.
  return "227 Entering Passive Mode (" + pasv_host + "," + std::to_string(data_port / 256) + "," +
         std::to_string(data_port % 256) + ").\r\n";
}

void ScriptedFtpServer::State::serve(Fd control, CommandsAhead ahead_mode) {
  std::string welcome_now;
  {
    std::lock_guard lock(mutex);
    welcome_now = welcome;
  }
  // Returning destroys the control socket, which hangs up. A silent welcome, by contrast, sends
  // nothing but still goes on to read commands.
  if (welcome_now == kHangUp) return;
  if (welcome_now != kSilent) send_all(control.fd(), welcome_now, stop);

  Fd passive;
  // What has been received, and for each whole line in it whether it arrived before the
  // command before it was answered.
  std::string buffer;
  // Holds one entry for each whole line still in the buffer, in the same order; receive adds them
  // and next_line removes them.
  std::deque<bool> ahead;
  std::size_t scanned = 0;  // where the next line end is looked for
  int received = 0, answered = 0;
  // Reads what comes within `ms`; false at the end of the connection or of the wait.
  const auto receive = [&](int ms) {
    if (!wait_for(control.fd(), POLLIN, stop, after_ms(ms))) return false;
    char chunk[4096];
    const ssize_t n = ::recv(control.fd(), chunk, sizeof chunk, 0);
    // After EAGAIN or EINTR this still returns true with nothing read, so true does not promise a
    // whole line; the main loop checks again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer.find("\r\n", scanned)) != std::string::npos;) {
      // A line is ahead when fewer commands have been answered than were received before it. If
      // USER and PASS arrive in one read, USER compares 0 < 0 and is not ahead, PASS compares 0 <
      // 1 and is. Had USER been answered first, PASS would compare 1 < 1.
      ahead.push_back(answered < received++);
      scanned = end + 2;
    }
    return true;
  };
  // Call only while ahead has an entry, which means that the buffer holds a line end. The command
  // is recorded here, before any decision to answer, drop or hang up.
  const auto next_line = [&] {
    const size_t end = buffer.find("\r\n");
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    // The erased bytes shift the rest forward: with "TYPE A", its line end and then "PA" in the
    // buffer, scanned goes from 8 to 0, the start of the unfinished line.
    scanned -= end + 2;
    const bool was_ahead = ahead.front();
    ahead.pop_front();
    std::lock_guard lock(mutex);
    commands.push_back(line);
    if (was_ahead) sent_ahead.push_back(line);
    return std::pair(line, was_ahead);
  };
  const auto next_command = [&] {
    // Leaves the command in the buffer for the main loop, and does not wait when one is there
    // already.
    if (ahead.empty()) receive(1000);
  };

  // Answers one command; false once the connection is to end.
  const auto answer = [&](const std::string& line) {
    const std::string verb = line.substr(0, line.find(' '));
    std::string raw;
    std::optional<FtpListing> listing;
    bool scripted = true;
    {
      // Whatever is found is copied out under the lock, so that a slow client cannot block the
      // test's calls while the answer is sent.
      std::lock_guard lock(mutex);
      const auto take_once = [&](const std::string& key) {
        auto q = once.find(key);
        if (q == once.end() || q->second.empty()) return false;
        raw = q->second.front();
        q->second.pop_front();
        return true;
      };
      // Skips the five characters of "LIST " to get the path; the minimum keeps substr from
      // throwing on shorter lines, whose path is then empty.
      const std::string path = line.substr(std::min(line.size(), size_t{5}));
      // The most specific entry wins: first the whole line, queued before standing, then a listing
      // for the path, then the verb, again queued before standing.
      if (take_once(line)) {
        scripted = raw != kDefault;
      } else if (auto it = replies.find(line); it != replies.end()) {
        raw = it->second;
      } else if (auto l = listings.find(path); verb == "LIST" && l != listings.end()) {
        listing = l->second;
      } else if (take_once(verb)) {
        // A queued kDefault uses up its turn but leaves the answer to the built-in behaviour.
        // Queueing kDefault and then a 550 for LIST lets the first listing through and fails the
        // second.
        scripted = raw != kDefault;
      } else if (auto v = replies.find(verb); v != replies.end()) {
        raw = v->second;
      } else {
        scripted = false;
      }
    }
    if (raw == kHangUp) return false;
    // Nothing is sent, yet the caller counts the command as answered, so commands that arrive
    // later are not taken as sent ahead.
    if (raw == kSilent) return true;
    if (!scripted) {
      if (verb == "PASV" || verb == "EPSV") {
        raw = answer_passive(verb, passive);
      } else {
        raw = default_reply(verb);
      }
      // A default listing, when set, takes the place of the 550 that default_reply has just given.
      if (verb == "LIST") {
        std::lock_guard lock(mutex);
        listing = fallback_listing;
      }
    }
    if (listing) {
      answer_list(control.fd(), passive, *listing, next_command);
      return true;
    }
    send_all(control.fd(), raw, stop);
    // Only the built-in answer to QUIT hangs up; after a scripted one the connection stays until
    // the client closes it or the command wait runs out.
    return scripted || verb != "QUIT";
  };

  for (;;) {
    if (ahead.empty()) {
      if (!receive(kCommandWaitMs)) return;
      continue;
    }
    auto [line, was_ahead] = next_line();
    if (was_ahead && ahead_mode == CommandsAhead::hung_up) return;
    if (was_ahead && ahead_mode == CommandsAhead::dropped) {
      // Counted although no reply went out; otherwise every later command would look as if it had
      // been sent ahead.
      ++answered;
      continue;
    }
    // Swaps one pair: if TYPE and PASV arrived together, PASV is answered first and TYPE after it.
    // A third command from the same read is then answered in its turn.
    if (!was_ahead && ahead_mode == CommandsAhead::out_of_step && !ahead.empty() && ahead.front()) {
      // The command sent ahead of this one's answer is answered first.
      const std::string later = next_line().first;
      if (!answer(later)) return;
      ++answered;
    }
    if (!answer(line)) return;
    ++answered;
  }
}

ScriptedFtpServer::ScriptedFtpServer(bool ipv6) : state_(std::make_unique<State>(ipv6)) {
  // Started only once State is complete, because run uses the mutex and the records, which are
  // declared after the thread.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

// The server is already running while the script is filled in, but its port is not known outside
// until the constructor returns. As the delegated constructor has finished, the destructor still
// joins the thread if something here throws.
ScriptedFtpServer::ScriptedFtpServer(const FtpScript& script, bool ipv6) : ScriptedFtpServer(ipv6) {
  if (!script.welcome.empty()) welcome(script.welcome);
  for (const auto& [command, raw] : script.replies) reply(command, raw);
  for (const auto& [command, raw] : script.replies_once) reply_once(command, raw);
  for (const auto& [path, l] : script.listings) listing(path, l);
  if (script.default_listing) default_listing(*script.default_listing);
  if (!script.pasv_host.empty()) pasv_host(script.pasv_host);
  commands_ahead(script.ahead);
}

ScriptedFtpServer::~ScriptedFtpServer() {
  // Must come before the join, since the thread's loop ends on nothing else.
  state_->stop.stop();
  state_->thread.join();
}

int ScriptedFtpServer::port() const {
  // Needs no lock: the port is set before the thread starts and does not change afterwards.
  return state_->port;
}

void ScriptedFtpServer::welcome(std::string raw) {
  std::lock_guard lock(state_->mutex);
  state_->welcome = std::move(raw);
}

void ScriptedFtpServer::reply(std::string command, std::string raw) {
  std::lock_guard lock(state_->mutex);
  state_->replies[std::move(command)] = std::move(raw);
}

void ScriptedFtpServer::reply_once(std::string command, std::string raw) {
  std::lock_guard lock(state_->mutex);
  // Repeated calls for one command queue up, and each matching command uses up one reply, in the
  // order given.
  state_->once[std::move(command)].push_back(std::move(raw));
}

void ScriptedFtpServer::default_listing(FtpListing listing) {
  std::lock_guard lock(state_->mutex);
  state_->fallback_listing = std::move(listing);
}

void ScriptedFtpServer::listing(std::string path, FtpListing listing) {
  std::lock_guard lock(state_->mutex);
  state_->listings[path] = std::move(listing);
}

void ScriptedFtpServer::pasv_host(std::string host) {
  std::lock_guard lock(state_->mutex);
  state_->pasv_host = std::move(host);
}

void ScriptedFtpServer::commands_ahead(CommandsAhead what) {
  std::lock_guard lock(state_->mutex);
  // Read when the first connection is accepted, so a later call has no effect on it.
  state_->ahead_mode = what;
}

std::vector<std::string> ScriptedFtpServer::sent_ahead() const {
  std::lock_guard lock(state_->mutex);
  // A copy, as the serving thread may still be adding; these lines also appear in commands().
  return state_->sent_ahead;
}

std::vector<std::string> ScriptedFtpServer::commands() const {
  std::lock_guard lock(state_->mutex);
  return state_->commands;
}

int ScriptedFtpServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace quorvel::test
