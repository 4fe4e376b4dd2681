// A name server that never answers: both stages give up on the name within the scan's
// time-out instead of waiting for the system resolver (10 s and more), and a signal ends
// the lookup at once. The program runs in a mount namespace of its own whose
// /etc/resolv.conf names a silent server on loopback, so this needs root; elsewhere the
// tests are skipped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/socket.h"
#include "support/report.h"
#include "support/run_process.h"

namespace quorvel {
namespace {

// A socket of `type` bound to 127.0.0.`host`:53 that never answers; empty when it cannot
// be.
Socket silent_name_server(int type, int host) {
  Socket s(::socket(AF_INET, type, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(0x7F000000 | host);
  const int one = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!s || ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(s.fd(), 8) != 0)) {
    return Socket();
  }
  return s;
}

// A name server on loopback that never answers, and a resolv.conf that names it for the
// programs that scan_command() runs. Each test has a server address of its own, since
// the tests run in parallel.
class SilentNameServer : public ::testing::Test {
 protected:
  // Starts the server on 127.0.0.`host`; false when it or a mount namespace cannot be
  // had (both need root).
  bool start(int host) {
    udp = silent_name_server(SOCK_DGRAM, host);
    tcp = silent_name_server(SOCK_STREAM, host);
    if (!udp || !tcp || test::run_process({"/usr/bin/unshare", "-m", "/bin/true"}).exit_code != 0) {
      return false;
    }
    char dir_template[] = "/tmp/quorvel-dns-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      return false;
    }
    dir = dir_template;
    resolv_conf = dir + "/resolv.conf";
    std::ofstream(resolv_conf) << "nameserver 127.0.0." << host << "\n";
    return true;
  }
  void TearDown() override {
    if (dir.empty()) return;
    std::remove(resolv_conf.c_str());
    ::rmdir(dir.c_str());
  }

  // quorvel-scan with `args`, in a mount namespace whose /etc/resolv.conf is ours. The
  // shell execs the program, so the process started is the program in the end.
  std::vector<std::string> scan_command(const std::string& args) const {
    const std::string command = "mount --bind " + resolv_conf + " /etc/resolv.conf && exec " +
                                QUORVEL_SCAN_BINARY + " " + args;
    return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", command};
  }

  Socket udp, tcp;
  std::string dir, resolv_conf;
};

TEST_F(SilentNameServer, BothStagesGiveUpWithinTheTimeOut) {
  if (!start(2)) GTEST_SKIP() << "needs root and mount namespaces";
  struct Case {
    const char* address;
    std::string error_line;  // the beginning of it
  } cases[] = {
      {"http://nowhere.example/", test::http_error("Resolving timed out after ")},
      {"ftp://nowhere.example/", test::ftp_failure("无法解析主机名 nowhere.example: 解析超时\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Killed after 5 s, well before the system resolver would give up.
    const test::ProcessResult r = test::run_process(
        scan_command(std::string("--timeout 1 ") + c.address), std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 3) << r.err;  // a result section, after a failure
    EXPECT_NE(r.out.find(c.error_line), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n总计 0 项\n")) << r.out;
  }
}

TEST_F(SilentNameServer, ASignalEndsALookupInProgress) {
  if (!start(3)) GTEST_SKIP() << "needs root and mount namespaces";
  struct Case {
    const char* address;
    test::Stage stage;
    std::string first_line;
  } cases[] = {
      {"http://nowhere.example/", test::Stage::http,
       test::http_scanning("http://nowhere.example/")},
      {"ftp://nowhere.example/", test::Stage::ftp, test::ftp_connecting("nowhere.example")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    char query[512];
    while (::recv(udp.fd(), query, sizeof query, MSG_DONTWAIT) > 0) {
    }  // the queries of the case before
    test::ChildProcess program(scan_command(std::string("--timeout 60 ") + c.address));
    pollfd asked{udp.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&asked, 1, 20'000), 1);  // the lookup is under way
    program.send_signal(SIGINT);
    const test::ProcessResult r = program.finish(std::chrono::seconds(10));
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_EQ(r.out,
              test::report(c.stage, c.address, {c.first_line, test::interrupted("SIGINT")}, {}));
  }
}

}  // namespace
}  // namespace quorvel
