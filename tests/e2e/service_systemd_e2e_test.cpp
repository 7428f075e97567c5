// The agent's service life against systemd's protocol: the test plays
// systemd (its own NOTIFY_SOCKET and INVOCATION_ID), starts the agent without
// arguments and stops it with SIGTERM, as systemd does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/programs.h"
#include "testing/temp_dir.h"

namespace fernwick::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFileForTest;
using testing::TempDir;

const std::string& kAgent = kAgentTesting;

// The socket systemd gives a Type=notify service, bound in `dir`.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& dir) : path_((dir / "notify").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next message, or "" when none comes within `limit`.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // Reads messages until one holds `line`; false when none did in `limit`.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (("\n" + m + "\n").find("\n" + line + "\n") != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A loopback listener on a port the system chose; closed with the object.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ServiceSystemdTest : public ::testing::Test {
 protected:
  // Starts the agent as systemd would start the unit, with the API on `port`.
  std::unique_ptr<ChildProcess> StartAgent(int port) {
    return harness::StartService(
        kAgent, scratch_.path(), port,
        {{"NOTIFY_SOCKET", socket_.path()}, {"STATE_DIRECTORY", data_.path().string()}});
  }

  std::string Log() { return ReadFileForTest(data_.path() / "fernwick.log"); }

  TempDir scratch_;
  TempDir data_;
  NotifySocket socket_{scratch_.path()};
};

TEST_F(ServiceSystemdTest, ReadyThenStoppingOnSigterm) {
  auto agent = StartAgent(FreePort());
  ASSERT_TRUE(socket_.WaitFor("READY=1", 20s)) << Log();

  const auto began = std::chrono::steady_clock::now();
  agent->Stop();  // SIGTERM, then reaps
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_TRUE(socket_.WaitFor("STOPPING=1", 1s));
  const std::string log = Log();
  EXPECT_NE(log.find("] service reported Running\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] stop requested\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] === service stopped ===\n"), std::string::npos) << log;
}

TEST_F(ServiceSystemdTest, TakenPortEndsWithOneAndNeverReady) {
  Listener taken;
  auto agent = StartAgent(taken.port());
  EXPECT_EQ(agent->Wait(), 1);
  const std::string log = Log();
  EXPECT_NE(log.find("] FATAL: cannot bind 127.0.0.1:" + std::to_string(taken.port()) + ": "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("service reported Running"), std::string::npos) << log;
  for (std::string m; !(m = socket_.Next(100ms)).empty();)
    EXPECT_EQ(m.find("READY=1"), std::string::npos);
}

}  // namespace
}  // namespace fernwick::e2e
