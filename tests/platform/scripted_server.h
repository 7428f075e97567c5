// A loopback TCP server that answers every connection with a fixed script of
// raw bytes and pauses, for replies that well-behaved servers never give:
// a stall after the status line, a body that trickles in, a connection cut
// mid-body. Records what each connection sent. Stops when destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::testing {

struct ScriptStep {
  std::string send;                    // bytes written as they are
  std::chrono::milliseconds pause{0};  // then a pause
};

struct Script {
  std::vector<ScriptStep> steps;
  bool close_after = true;  // else the connection stays open, silent
};

class ScriptedServer {
 public:
  // Reads each request (head and Content-Length body) before the script starts.
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:<port><path>"
  std::string Url(std::string_view path) const;
  int port() const;
  // The raw bytes of every request received so far.
  std::vector<std::string> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (bound, then released).
int UnusedPort();

}  // namespace fernwick::testing
