// A name server that never answers: both stages give up on the name within the scan's
// time-out instead of waiting for the system resolver (10 s and more). The program runs
// in a mount namespace of its own whose /etc/resolv.conf names a silent server on
// 127.0.0.2, so this needs root; elsewhere the test is skipped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/socket.h"
#include "support/report.h"
#include "support/run_process.h"

namespace quorvel {
namespace {

// A socket of `type` bound to 127.0.0.2:53 that never answers; empty when it cannot be.
Socket silent_name_server(int type) {
  Socket s(::socket(AF_INET, type, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(0x7F000002);
  const int one = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!s || ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(s.fd(), 8) != 0)) {
    return Socket();
  }
  return s;
}

TEST(SilentNameServer, BothStagesGiveUpWithinTheTimeOut) {
  const Socket udp = silent_name_server(SOCK_DGRAM);
  const Socket tcp = silent_name_server(SOCK_STREAM);
  if (!udp || !tcp || test::run_process({"/usr/bin/unshare", "-m", "/bin/true"}).exit_code != 0) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  char dir_template[] = "/tmp/quorvel-dns-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string resolv_conf = std::string(dir_template) + "/resolv.conf";
  std::ofstream(resolv_conf) << "nameserver 127.0.0.2\n";

  struct Case {
    const char* address;
    std::string error_line;  // the beginning of it
  } cases[] = {
      {"http://nowhere.example/", test::http_error("Resolving timed out after ")},
      {"ftp://nowhere.example/", test::ftp_failure("无法解析主机名 nowhere.example: 解析超时\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string command = "mount --bind " + resolv_conf + " /etc/resolv.conf && exec " +
                                QUORVEL_SCAN_BINARY + " --timeout 1 " + c.address;
    // Killed after 5 s, well before the system resolver would give up.
    const test::ProcessResult r = test::run_process(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", command}, std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 3) << r.err;  // a result section, after a failure
    EXPECT_NE(r.out.find(c.error_line), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n总计 0 项\n")) << r.out;
  }
  std::remove(resolv_conf.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace quorvel
