// Measures GET /export of a large generated Voucher Register reply, as CSV
// and as JSON, through the real agent (fernwick-agent-testing console)
// against tally-sim on loopback, beside a bare FetchRecords of the same
// reply. Run by hand:
//
//   server_export_bench [REPLY_BYTES]     (default 209715200, the read cap)
//
// It prints the figures and the ratios the targets are stated in: export
// wall time (request sent to last byte read) / FetchRecords time
// (target <= 1.3), peak resident memory of the agent process / reply size
// (target <= 1.0). The agent is started afresh for each format so that each
// peak is that download's own.

// Boost 1.74 uses std::exchange without including <utility>: standard headers first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Boost.Asio after the standard headers.
#include <boost/asio.hpp>

#include "config/config.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tally/client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr char kFrom[] = "20240401";
constexpr char kTo[] = "20350331";  // far enough that a 200 MiB reply stays inside

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int WaitForPortFile(const fs::path& file) {
  int port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream f(file);
    f >> port;
  }
  return port;
}

// FetchRecords in a child of its own (this program again, "--fetch-child
// PORT"), like the Tally client's benchmark. Prints seconds and records.
int FetchChild(int port) {
  fernwick::tally::FetchRequest r;
  r.Host = "127.0.0.1";
  r.Port = port;
  r.ReportName = "Voucher Register";
  r.FromDate = kFrom;
  r.ToDate = kTo;
  r.Timeout = std::chrono::minutes(15);
  const auto start = Clock::now();
  auto records = fernwick::tally::FetchRecords(r);
  const double seconds = Seconds(Clock::now() - start);
  if (!records) {
    std::cerr << "FetchRecords: " << records.error().Message() << "\n";
    return 1;
  }
  std::printf("%.6f %zu %llu\n", seconds, records->size(),
              static_cast<unsigned long long>(fernwick::platform::PeakResidentBytes()));
  return 0;
}

struct Download {
  bool ok = false;
  double seconds = 0;
  unsigned long long bytes = 0;  // everything after the request, head included
  std::string head;
};

// One GET with "Connection: close", read to the end and thrown away.
Download Get(int port, const std::string& target) {
  Download d;
  net::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  const auto start = Clock::now();
  socket.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return d;
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  net::write(socket, net::buffer(request), ec);
  if (ec) return d;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::size_t n = socket.read_some(net::buffer(buffer), ec);
    if (d.head.size() < 2048) d.head.append(buffer.data(), std::min<std::size_t>(n, 2048));
    d.bytes += n;
    if (ec) break;
  }
  d.seconds = Seconds(Clock::now() - start);
  d.ok = ec == net::error::eof && d.head.starts_with("HTTP/1.1 200");
  return d;
}

// The agent's peak resident memory so far (Linux: VmHWM of /proc/PID/status).
long long PeakOf(std::int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

struct ExportFigures {
  Download download;
  long long peak = -1;
};

ExportFigures ExportThroughAgent(const std::string& agent, int tally_port, const fs::path& dir,
                                 const std::string& format) {
  ExportFigures f;
  const fs::path data = dir / ("agent-" + format);
  fs::create_directories(data);
  ::setenv("STATE_DIRECTORY", data.string().c_str(), 1);
  fernwick::config::Config cfg = fernwick::config::Default();
  cfg.AutoUpdate = false;
  cfg.UpdateURL = "";
  if (!fernwick::config::Save(cfg)) return f;
  int api_port = 0;
  {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    api_port = a.local_endpoint().port();
  }
  ::setenv("FERNWICK_TEST_API_PORT", std::to_string(api_port).c_str(), 1);
  auto process = fernwick::platform::Process::Start(
      {agent, "console"}, {.stdout_path = data / "agent.out", .stderr_path = data / "agent.err"});
  if (!process) {
    std::cerr << process.error().Message() << "\n";
    return f;
  }
  for (int i = 0; i < 200; ++i) {
    if (Get(api_port, "/ping").ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  f.download = Get(api_port, std::string("/export?port=") + std::to_string(tally_port) +
                                 "&from=" + kFrom + "&to=" + kTo + "&format=" + format);
  f.peak = PeakOf(process->Id());
  process->Terminate();
  process->Wait();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--fetch-child") return FetchChild(std::atoi(argv[2]));
  const long long reply_bytes = argc > 1 ? std::atoll(argv[1]) : 209'715'200LL;
  const fs::path dir = fs::temp_directory_path() /
                       ("export-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);

  auto sim = fernwick::platform::Process::Start(
      {TALLY_SIM_PATH, "--port-file", (dir / "port").string(), "--reply-bytes",
       std::to_string(reply_bytes), "--vouchers-per-day", "40"},
      {.stdout_path = dir / "sim.out", .stderr_path = dir / "sim.err"});
  if (!sim) {
    std::cerr << sim.error().Message() << "\n";
    return 1;
  }
  const int port = WaitForPortFile(dir / "port");
  if (port == 0) {
    std::cerr << "tally-sim did not start\n";
    return 1;
  }

  // 1. The bare fetch.
  auto self = fernwick::platform::ExecutablePath();
  if (!self) return 1;
  auto child = fernwick::platform::Process::Start(
      {self->string(), "--fetch-child", std::to_string(port)}, {.stdout_path = dir / "fetch.out"});
  if (!child || child->Wait() != 0) return 1;
  double fetch_seconds = 0;
  long long records = 0, fetch_peak = 0;
  {
    std::ifstream in(dir / "fetch.out");
    if (!(in >> fetch_seconds >> records >> fetch_peak)) return 1;
  }
  std::printf("reply: %lld bytes (%.1f MiB), %lld records\n", reply_bytes, reply_bytes / 1048576.0,
              records);
  std::printf("FetchRecords: %.3f s, peak RSS of its process %.1f MiB\n", fetch_seconds,
              fetch_peak / 1048576.0);

  // 2. The export through the agent, once per format.
  int failures = 0;
  for (const std::string format : {"csv", "json"}) {
    ExportFigures f = ExportThroughAgent(AGENT_PATH, port, dir, format);
    if (!f.download.ok) {
      std::printf("/export %s: FAILED after %.3f s: %s\n", format.c_str(), f.download.seconds,
                  f.download.head.substr(0, 300).c_str());
      ++failures;
      continue;
    }
    std::printf("/export %s: %.3f s for %.1f MiB; agent peak RSS %.1f MiB\n", format.c_str(),
                f.download.seconds, f.download.bytes / 1048576.0, f.peak / 1048576.0);
    std::printf("  ratio wall / FetchRecords = %.2f (target <= 1.3)\n",
                f.download.seconds / fetch_seconds);
    std::printf("  ratio agent peak RSS / reply size = %.3f (target <= 1.0)\n",
                static_cast<double>(f.peak) / static_cast<double>(reply_bytes));
  }
  sim->Terminate();
  sim->Wait();
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
