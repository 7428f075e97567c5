// Load on the local API while a sync pass runs: the real agent (console
// mode) against tally-sim and cloud-sim, IDLE connections that never send a
// byte, CLIENTS clients asking for /status over and over for SECONDS, and a
// probe timing /ping on a fresh connection every 20 ms. Run by hand:
//
//   server_load_bench [SECONDS] [IDLE] [CLIENTS]      (default 30 500 50)
//
// Targets: /ping p99 under 100 ms while all that goes on; every idle
// connection closed by the 10 s header time-out (between 10 and 11 s); no
// failed /status request; the agent's resident memory after the load within
// 16 MiB of where it was before.
// clang-format off
#include <utility>  // first: Asio 1.74 uses std::exchange without including it
// clang-format on
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sim_run.h"
#include "config/config.h"
#include "harness/harness.h"
#include "platform/process.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// VmRSS or VmHWM of a process, in KiB.
long ProcKiB(std::int64_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// One request and its whole reply on `socket`; the reply's body, or "" on
// failure. Replies of this API carry Content-Length.
std::string Exchange(tcp::socket& socket, const std::string& request) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return "";
  std::string data;
  char buf[16384];
  for (;;) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t cl = data.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) {
        const std::size_t n = std::strtoul(data.c_str() + cl + 16, nullptr, 10);
        if (data.size() >= end + 4 + n) return data.substr(end + 4, n);
      }
    }
    const std::size_t got = socket.read_some(asio::buffer(buf), ec);
    if (ec) return "";
    data.append(buf, got);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int idle_count = argc > 2 ? std::atoi(argv[2]) : 500;
  const int client_count = argc > 3 ? std::atoi(argv[3]) : 50;

  const fernwick::bench::SimRun run({TALLY_SIM_PATH, "--reply-bytes", "30000000",
                                     "--vouchers-per-day", "40", "--delay-ms", "2000"},
                                    {CLOUD_SIM_PATH});
  if (!run.ok()) return 1;
  fernwick::config::Config cfg = run.Settings();
  cfg.UpdateURL = "";
  if (!fernwick::config::Save(cfg)) return 1;

  const fernwick::harness::Console agent =
      fernwick::harness::StartConsole(AGENT_PATH, run.dir(), fernwick::harness::FreePort());
  if (!agent.up) {
    std::fprintf(stderr, "the agent did not answer\n");
    return 1;
  }
  const int port = agent.port;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const tcp::endpoint api(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  asio::io_context io;
  std::this_thread::sleep_for(500ms);
  const long rss_before = ProcKiB(agent.process->pid(), "VmRSS");

  // Idle connections, each timed until the server closes it.
  const auto start = Clock::now();
  std::vector<std::unique_ptr<tcp::socket>> idle;
  std::vector<double> closed_after(idle_count, -1);
  std::vector<char> sink(idle_count);
  for (int i = 0; i < idle_count; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(api, ec);
    if (ec) {
      std::fprintf(stderr, "idle connection %d: %s\n", i, ec.message().c_str());
      return 1;
    }
    const auto opened = Clock::now();
    s->async_read_some(
        asio::buffer(&sink[i], 1), [&, i, opened](boost::system::error_code, std::size_t) {
          closed_after[i] = std::chrono::duration<double>(Clock::now() - opened).count();
        });
    idle.push_back(std::move(s));
  }
  std::thread idle_thread([&] { io.run(); });

  // Clients looping on /status over kept-alive connections.
  std::atomic<bool> stop{false};
  std::atomic<long> status_ok{0}, status_failed{0};
  std::atomic<bool> pass_seen{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < client_count; ++c) {
    clients.emplace_back([&] {
      asio::io_context cio;
      std::unique_ptr<tcp::socket> s;
      while (!stop) {
        if (!s) {
          s = std::make_unique<tcp::socket>(cio);
          boost::system::error_code ec;
          s->connect(api, ec);
          if (ec) {
            ++status_failed;
            s.reset();
            continue;
          }
        }
        const std::string body = Exchange(*s, "GET /status HTTP/1.1\r\n" + host + "\r\n");
        if (body.starts_with("{\"connections\":1")) {
          ++status_ok;
          if (body.find("\"last_sync\":{}") == std::string::npos) pass_seen = true;
        } else {
          ++status_failed;
          s.reset();
        }
      }
    });
  }

  // The probe.
  std::vector<double> ping_ms;
  long ping_failed = 0;
  bool pass_running_at_start = false;
  {
    asio::io_context pio;
    tcp::socket s(pio);
    boost::system::error_code ec;
    s.connect(api, ec);
    pass_running_at_start =
        !ec && Exchange(s, "GET /status HTTP/1.1\r\n" + host + "\r\n").find("\"last_sync\":{}") !=
                   std::string::npos;
  }
  double pass_ended_at = -1;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    asio::io_context pio;
    tcp::socket s(pio);
    const auto t0 = Clock::now();
    boost::system::error_code ec;
    s.connect(api, ec);
    if (!ec &&
        Exchange(s, "GET /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n") == "pong") {
      ping_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++ping_failed;
    }
    if (pass_ended_at < 0 && pass_seen) {
      pass_ended_at = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto& t : clients) t.join();
  const long rss_peak = ProcKiB(agent.process->pid(), "VmHWM");
  const long rss_loaded = ProcKiB(agent.process->pid(), "VmRSS");

  // Let the idle closes finish, then the worker threads wind down.
  while (std::count(closed_after.begin(), closed_after.end(), -1.0) > 0 &&
         Clock::now() - start < std::chrono::seconds(seconds + 15)) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(12s);
  const long rss_after = ProcKiB(agent.process->pid(), "VmRSS");
  io.stop();
  idle_thread.join();

  std::sort(ping_ms.begin(), ping_ms.end());
  auto pct = [&](double p) {
    return ping_ms.empty() ? -1.0
                           : ping_ms[std::min(ping_ms.size() - 1,
                                              static_cast<std::size_t>(p * ping_ms.size()))];
  };
  std::vector<double> closes;
  for (double t : closed_after) {
    if (t >= 0) closes.push_back(t);
  }
  std::sort(closes.begin(), closes.end());

  std::printf("load: %d s, %d idle connections, %d /status clients\n", seconds, idle_count,
              client_count);
  std::printf("pass: running when the load began: %s; first result seen after %.1f s\n",
              pass_running_at_start ? "yes" : "no", pass_ended_at);
  std::printf("/status: %ld answered (%.0f/s), %ld failed\n", status_ok.load(),
              status_ok.load() / static_cast<double>(seconds), status_failed.load());
  std::printf(
      "/ping: %zu probes, %ld failed; p50 %.2f ms, p99 %.2f ms, max %.2f ms  (target p99 < 100 "
      "ms)\n",
      ping_ms.size(), ping_failed, pct(0.5), pct(0.99), ping_ms.empty() ? -1 : ping_ms.back());
  std::printf("idle connections closed: %zu of %d, after %.2f s to %.2f s  (target 10-11 s)\n",
              closes.size(), idle_count, closes.empty() ? -1 : closes.front(),
              closes.empty() ? -1 : closes.back());
  std::printf(
      "agent memory: %.1f MiB before, %.1f MiB at the end of the load (peak %.1f MiB), "
      "%.1f MiB after  (target: after within 16 MiB of before)\n",
      rss_before / 1024.0, rss_loaded / 1024.0, rss_peak / 1024.0, rss_after / 1024.0);
  return 0;
}
