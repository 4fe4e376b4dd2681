/*
 * Turns the command line into an Arguments value, or throws UsageError with a message for the
 * user. parse_arguments goes through the words once from left to right, and small checkers convert
 * or verify each value as it is met, so a bad value is refused before a scan starts. Rules that
 * join several options, or an option and the address, wait until the loop is over, which makes
 * them independent of the order in which the words were given.
 */
#include "cli/options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "cli/sitemap.h"

namespace quorvel::cli {

// The first line has to stay a complete synopsis, because main prints the text up to the first
// line break after a usage error. The ranges named here repeat the limits passed to the checks
// below (1048576 is the 1 << 20 of --max-state), so the two change together.
const std::string_view kUsage =
    "usage: quorvel-scan [OPTION]... [--] ADDRESS\n"
    "\n"
    "Scans ADDRESS as the window would and writes the log to standard output as it\n"
    "grows. An ftp:// address is walked anonymously; any other is crawled as a web site\n"
    "(\"https://\" is put in front unless it begins with \"http\").\n"
    "\n"
    "  --format text|json|csv|html\n"
    "                            what standard output carries: the log text (text),\n"
    "                            the report as JSON Lines (json), the result section\n"
    "                            as CSV for spreadsheets (csv; columns below), or one\n"
    "                            HTML page with the site's tree, the broken links by\n"
    "                            page and a search, for any browser, offline (html)\n"
    "  --json                    the same as --format json\n"
    "  --sitemap FILE            also write a sitemap (sitemaps.org 0.9) of the web\n"
    "                            pages answered with success to FILE; over 50,000\n"
    "                            pages or 50 MB, FILE is an index of NAME-1.xml,\n"
    "                            NAME-2.xml, ... beside it\n"
    "  --timeout SECONDS         time-out for connecting and for each wait for data\n"
    "                            (10; from 0.001 to 86400)\n"
    "  --max-time SECONDS        limit for one web request, its redirects included\n"
    "                            (300; from 0.001 to 86400)\n"
    "  --max-state MIB           memory for the addresses and paths a scan keeps\n"
    "                            (1024; a whole number from 1 to 1048576)\n"
    "  --ftp-port PORT           FTP control port (21; a whole number from 1 to 65535)\n"
    "  --cacert FILE             PEM bundle of trusted CAs instead of the system store\n"
    "  --resolve HOST:PORT:ADDRESS\n"
    "                            connect to ADDRESS (numeric, several joined by commas)\n"
    "                            for HOST and PORT; may be given more than once\n"
    "  --progress                a status line on standard error (a terminal) even\n"
    "                            when standard output is a terminal too\n"
    "  --no-progress             no status line\n"
    "  --wait SECONDS            pause between one request or listing and the next\n"
    "                            (0; from 0 to 86400)\n"
    "  --no-preconnect           set each request's connection up only when it\n"
    "                            starts, none ahead (for servers that limit\n"
    "                            connections per client)\n"
    "  --version                 print the version and exit\n"
    "  -h, --help                print this help and exit\n"
    "  --                        end of the options: ADDRESS may begin with \"-\"\n"
    "Each option that takes a value also takes it as --option=VALUE.\n"
    "\n"
    "CSV columns (RFC 4180, UTF-8, CR LF, a header row, one row per result entry):\n"
    "  web: address,found_on,requested,failed,error    FTP: path,directory\n"
    "\n"
    "Exit status:\n"
    "  0  the result section was written and nothing failed\n"
    "  3  the result section was written, but something failed along the way: a\n"
    "     request, an FTP connection or login, a listing, the QUIT, the memory limit,\n"
    "     or writing the sitemap\n"
    "  1  the scan ended before its result section\n"
    "  2  a usage error or an empty address\n"
    "  130, 143 (in a shell)  ended by SIGINT (Ctrl-C) or SIGTERM: the first one ends\n"
    "     the scan at once, with a line saying so and the result section so far; a\n"
    "     second one ends the program at once\n";

namespace {

// Whole numbers as written: digits only, no sign, no fraction, no blanks.
long long whole_number(std::string_view option, std::string_view text, long long min,
                       long long max) {
  long long value = 0;
  // from_chars skips no blanks and takes no "+", and it stops at the first character that does not
  // fit. Comparing end with the end of the text therefore refuses "80x" and "1.5". A minus sign
  // would be parsed, but the callers pass a min of 1, so the range refuses it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    throw UsageError(std::string(option) + " takes a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

// A number of seconds from `least` to a day, written plainly (no sign, no exponent).
double seconds(std::string_view option, std::string_view text, double least = 0.001) {
  double value = 0;
  // With the fixed format an exponent is not consumed: "1e3" stops at the "e" and is refused
  // because text is left over.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The range is written as a negated "inside" test so that NaN, which from_chars can read from
  // "nan" and which fails every comparison, is refused as well.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !(value >= least && value <= 86400)) {
    // The lower limit is spelled out for the two values of least in use; another value would need
    // its own text here.
    throw UsageError(std::string(option) + " takes a number of seconds from " +
                     (least == 0 ? "0" : "0.001") + " to 86400, not \"" + std::string(text) + "\"");
  }
  return value;
}

// Returns the path, not the content: the file is opened only to find out whether it can be, so
// that a wrong name is reported as a usage error.
std::string readable_file(std::string_view option, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  // A directory can be opened read-only too, hence the look at its type.
  const bool ok = fd >= 0 && ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
  // Closed before the throw below, so that neither outcome leaves the descriptor open.
  if (fd >= 0) ::close(fd);
  if (!ok) throw UsageError(std::string(option) + ": cannot read the file \"" + path + "\"");
  return path;
}

bool numeric_address(std::string_view text) {
  // IPv6 addresses may be written in brackets, which inet_pton does not accept, so they come off
  // first.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a terminated string, and a view into a comma-separated list does not end with
  // a null character.
  const std::string address(text);
  unsigned char bytes[16];
  return inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

// HOST:PORT:ADDRESS[,ADDRESS]..., the addresses numeric, as libcurl takes it.
std::string resolve_entry(std::string_view option, std::string_view text) {
  const auto refuse = [&]() -> UsageError {
    return UsageError(std::string(option) +
                      " takes HOST:PORT:ADDRESS with a numeric address, not \"" +
                      std::string(text) + "\"");
  };
  // Only the first two colons separate fields, so an IPv6 address after them keeps its own. In
  // "h:443:..." they stand at 1 and 5, and the addresses begin at 6.
  const std::size_t host_end = text.find(':');
  if (host_end == 0 || host_end == std::string_view::npos) throw refuse();
  const std::size_t port_end = text.find(':', host_end + 1);
  if (port_end == std::string_view::npos) throw refuse();
  // Called for its check alone: it throws when the port is not a number from 1 to 65535, and the
  // result is not needed.
  whole_number(option, text.substr(host_end + 1, port_end - host_end - 1), 1, 65535);
  std::string_view addresses = text.substr(port_end + 1);
  while (true) {
    const std::size_t comma = addresses.find(',');
    // Without a comma, substr takes all that is left, and the loop ends after this check. An empty
    // piece, as after a trailing comma, is not numeric and refuses the whole entry.
    if (!numeric_address(addresses.substr(0, comma))) throw refuse();
    if (comma == std::string_view::npos) break;
    addresses.remove_prefix(comma + 1);
  }
  return std::string(text);
}

}  // namespace

// For an option given twice the later value replaces the earlier one, except --resolve, whose
// entries add up. Nothing is returned when a check fails, since each one throws.
Arguments parse_arguments(int argc, const char* const* argv) {
  Arguments args;
  std::vector<std::string_view> addresses;
  bool options_ended = false;
  bool json = false, format_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An empty word does not begin with "-", so it counts as an address; a lone "-" does, and ends
    // up as an unknown option.
    if (options_ended || !arg.starts_with('-')) {
      addresses.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // --name=value or --name value
    const std::size_t equals = arg.find('=');
    // Without "=", substr(0, npos) is the whole word. Only the first "=" splits, so "--cacert=a=b"
    // has the value "a=b", and "--cacert=" has an empty one rather than none.
    const std::string_view name = arg.substr(0, equals);
    std::optional<std::string_view> inline_value;
    if (equals != std::string_view::npos) inline_value = arg.substr(equals + 1);
    // Each branch calls flag or value to say which kind of option it is; flag refuses "--json=x"
    // and otherwise returns true, so that its result can be assigned.
    const auto flag = [&] {
      if (inline_value) throw UsageError(std::string(name) + " takes no value");
      return true;
    };
    // Call it once per option: without an inline value it moves i past the next word, which is
    // taken as the value even when it begins with "-".
    const auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (name == "--help" || name == "-h") {
      args.help = flag();
    } else if (name == "--version") {
      args.version = flag();
    } else if (name == "--json") {
      // Only noted here; the conflict with --format is judged after the loop, whichever came
      // first.
      if (flag()) json = true;
    } else if (name == "--format") {
      const std::string_view format = value();
      if (format == "text") {
        args.format = Arguments::Format::text;
      } else if (format == "json") {
        args.format = Arguments::Format::json;
      } else if (format == "csv") {
        args.format = Arguments::Format::csv;
      } else if (format == "html") {
        args.format = Arguments::Format::html;
      } else {
        throw UsageError("--format takes text, json, csv or html, not \"" + std::string(format) +
                         "\"");
      }
      format_given = true;
    } else if (name == "--sitemap") {
      args.sitemap = std::string(value());
      if (const std::string problem = sitemap_path_problem(args.sitemap); !problem.empty()) {
        throw UsageError("--sitemap: " + problem);
      }
    } else if (name == "--progress") {
      if (flag()) args.status = Arguments::Status::on;
    } else if (name == "--no-progress") {
      if (flag()) args.status = Arguments::Status::off;
    } else if (name == "--no-preconnect") {
      args.options.http.preconnect = !flag();
    } else if (name == "--timeout") {
      // Set for both protocols, because the address may come later on the command line.
      const double s = seconds(name, value());
      args.options.http.timeout_seconds = s;
      args.options.ftp.timeout_seconds = s;
    } else if (name == "--wait") {
      // The lower limit is 0 here, not 0.001, as no pause is a valid choice.
      const double s = seconds(name, value(), 0);
      args.options.http.pause_seconds = s;
      args.options.ftp.pause_seconds = s;
    } else if (name == "--max-time") {
      args.options.http.max_request_seconds = seconds(name, value());
    } else if (name == "--max-state") {
      // MiB to bytes: 1024 << 20 is 1073741824. The cast comes before the shift, so the shift is
      // done in size_t.
      args.options.max_state_bytes =
          static_cast<std::size_t>(whole_number(name, value(), 1, 1 << 20)) << 20;
    } else if (name == "--ftp-port") {
      args.options.ftp.port = static_cast<int>(whole_number(name, value(), 1, 65535));
    } else if (name == "--cacert") {
      args.options.http.ca_file = readable_file(name, std::string(value()));
    } else if (name == "--resolve") {
      args.options.http.resolve.push_back(resolve_entry(name, value()));
    } else {
      throw UsageError("unknown option " + std::string(arg) +
                       " (an address that begins with \"-\" goes after \"--\")");
    }
  }
  if (json) {
    // "--json --format csv" is refused, while "--json --format json" says the same thing twice and
    // passes.
    if (format_given && args.format != Arguments::Format::json) {
      throw UsageError("--json is --format json: it cannot go with another --format");
    }
    args.format = Arguments::Format::json;
  }
  // Returns before the address is counted, so --help works alone; a bad option beside it has
  // already thrown in the loop.
  if (args.help || args.version) return args;
  if (addresses.size() != 1) throw UsageError("exactly one ADDRESS is needed");
  args.address = std::string(addresses.front());
  if (!args.sitemap.empty() && is_ftp_entry(args.address)) {
    throw UsageError("--sitemap is for web addresses, not ftp://");
  }
  return args;
}

}  // namespace quorvel::cli
