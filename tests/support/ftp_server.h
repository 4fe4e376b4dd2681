#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

// What the scripted server does for one LIST command.
struct FtpListing {
  enum class End {
    close,  // the data connection is closed after `data`
    reset,  // it is reset after `data` (a transfer broken midway)
    stall,  // nothing follows `data` until the client closes the data connection
  };
  std::string data{};  // bytes sent on the data connection, line ends included
  std::string first = "150 Here comes the directory listing.\r\n";
  std::string last = "226 Directory send OK.\r\n";
  End end = End::close;
  // The final reply waits for the client's next command (1 s at most), as a server that
  // is slow to send it: only a client that sends ahead of it gets it at once.
  bool hold_last = false;
};

// What the server does with a command that arrives before it has answered the one
// before (sent ahead, in one write with it, say).
enum class CommandsAhead {
  taken,        // answered in turn, as RFC 959 servers do
  dropped,      // never answered, as a server that reads one command at a time and
                // throws away the rest of what it read
  hung_up,      // the control connection is closed
  out_of_step,  // answered before the command before it
};

// A whole script at once, so that a test case can carry it as data. Each field does
// what the method of the same name does; empty ones leave the defaults.
struct FtpScript {
  std::string welcome{};
  std::vector<std::pair<std::string, std::string>> replies{};       // command, raw reply
  std::vector<std::pair<std::string, std::string>> replies_once{};  // queued in this order
  std::vector<std::pair<std::string, FtpListing>> listings{};       // path, listing
  std::optional<FtpListing> default_listing{};
  std::string pasv_host{};
  CommandsAhead ahead = CommandsAhead::taken;  // on the first control connection only
};

// A scripted FTP server on a loopback port for the tests. It serves one control
// connection at a time, records every command line received and answers from a script:
// canned replies by command line or verb, listings by path, defaults for the rest
// (welcome 220, USER 331, PASS 230, TYPE 200, PASV/EPSV with a data port of its own,
// LIST 550 for paths without a listing, QUIT 221 and hang up, anything else 502).
// Replies are raw bytes, so a script can send several lines, no line end, or bytes
// that are not UTF-8. The lines of listings and commands are in ftp_lines.h.
class ScriptedFtpServer {
 public:
  // Listens on 127.0.0.1, or on ::1 when `ipv6`; throws std::system_error when it cannot.
  explicit ScriptedFtpServer(bool ipv6 = false);
  // The same, following `script` from the start.
  explicit ScriptedFtpServer(const FtpScript& script, bool ipv6 = false);
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  // A reply of kSilent is never sent; kHangUp closes the control connection instead.
  static const std::string kSilent;
  static const std::string kHangUp;
  // As a reply_once(): this time answer as if unscripted.
  static const std::string kDefault;

  int port() const;
  // The raw welcome sent on every new control connection.
  void welcome(std::string raw);
  // The raw reply to `command`: a whole command line ("LIST /pub") or a verb ("PASS").
  // A whole line wins over a listing, which wins over a verb. Replaces an earlier reply.
  void reply(std::string command, std::string raw);
  // A reply used once, before any reply() for the same command; several queue up.
  void reply_once(std::string command, std::string raw);
  // What "LIST " + path gets.
  void listing(std::string path, FtpListing listing);
  // What LIST of any path without a listing of its own gets (instead of 550).
  void default_listing(FtpListing listing);
  // The host that a PASV reply names, as "h1,h2,h3,h4"; by default the server's own.
  void pasv_host(std::string host);
  // What the first control connection does with commands sent ahead; later ones take
  // them as RFC 959 servers do.
  void commands_ahead(CommandsAhead what);

  // Every command line received so far, line end removed, in order.
  std::vector<std::string> commands() const;
  // Those of them that arrived before the server had answered the one before (for a
  // LIST, sent its final reply), on whatever connection.
  std::vector<std::string> sent_ahead() const;
  // Control connections accepted so far.
  int connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::test
