// Measures a full FetchRecords of a large generated Voucher Register reply
// served by tally-sim on loopback, beside expat's own checker (xmlwf) reading
// the same reply, cleaned, from a file; and the cleaner's throughput on text
// that needs no change. Run by hand:
//
//   tally_fetch_bench [REPLY_BYTES]     (default 209715200, the read cap)
//
// It prints the figures and the ratios the targets are stated in:
// FetchRecords time / xmlwf time (target <= 2), peak resident memory of the
// FetchRecords call / reply size (target <= 1.0), cleaner GB/s (target >= 1).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tally/client.h"
#include "tally/sanitize.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A "VmHWM" or "VmRSS" figure of this process, in bytes.
long long ProcStatus(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1) * 1024;
  }
  return -1;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int Run(const std::vector<std::string>& args) {
  const pid_t pid = Spawn(args);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct FetchFigures {
  double seconds = 0;
  long long peak_rss = 0;
  long long rss_before = 0;
  long long records = 0;
  bool ok = false;
};

// Runs FetchRecords in a fresh child process so that its peak resident
// memory is the call's alone (plus the program's own small baseline).
FetchFigures FetchInChild(int port) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    FetchFigures f;
    f.rss_before = ProcStatus("VmRSS");
    fernwick::tally::FetchRequest r;
    r.Host = "127.0.0.1";
    r.Port = port;
    r.ReportName = "Voucher Register";
    r.FromDate = "20240401";
    r.ToDate = "20250331";
    r.Timeout = std::chrono::minutes(10);
    const auto start = Clock::now();
    auto records = fernwick::tally::FetchRecords(r);
    f.seconds = Seconds(Clock::now() - start);
    f.peak_rss = ProcStatus("VmHWM");
    f.ok = records.has_value();
    if (!records) std::cerr << "FetchRecords: " << records.error().Message() << "\n";
    f.records = records ? static_cast<long long>(records->size()) : 0;
    if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  FetchFigures f;
  if (read(fds[0], &f, sizeof f) != sizeof f) f.ok = false;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long long reply_bytes = argc > 1 ? std::atoll(argv[1]) : 209'715'200LL;
  const std::string sim = TALLY_SIM_PATH;
  const fs::path dir = fs::temp_directory_path() / ("tally-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string port_file = (dir / "port").string();
  const std::string raw_file = (dir / "reply.xml").string();
  const std::string clean_file = (dir / "reply-clean.xml").string();

  // 1. FetchRecords against tally-sim.
  const pid_t sim_pid = Spawn({sim, "--port-file", port_file, "--reply-bytes",
                               std::to_string(reply_bytes), "--vouchers-per-day", "40"});
  int port = 0;
  for (int i = 0; i < 100 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream f(port_file);
    f >> port;
  }
  if (port == 0) {
    std::cerr << "tally-sim did not start\n";
    return 1;
  }
  FetchFigures fetch = FetchInChild(port);
  kill(sim_pid, SIGTERM);
  waitpid(sim_pid, nullptr, 0);
  if (!fetch.ok) return 1;

  // 2. xmlwf on the same reply, cleaned, from a file.
  if (Run({sim, "--write", raw_file, "--reply-bytes", std::to_string(reply_bytes),
           "--vouchers-per-day", "40", "--from", "20240401", "--to", "20250331"}) != 0) {
    std::cerr << "cannot write the reply\n";
    return 1;
  }
  std::string raw;
  {
    std::ifstream f(raw_file, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    raw = std::move(ss).str();
  }
  std::string cleaned = fernwick::tally::sanitizeTallyXML(raw);
  raw.clear();
  raw.shrink_to_fit();
  {
    std::ofstream f(clean_file, std::ios::binary | std::ios::trunc);
    f.write(cleaned.data(), static_cast<std::streamsize>(cleaned.size()));
  }
  const auto xmlwf_start = Clock::now();
  const int xmlwf_rc =
      std::system(("xmlwf " + clean_file + " > " + (dir / "xmlwf.out").string()).c_str());
  const double xmlwf_seconds = Seconds(Clock::now() - xmlwf_start);
  std::string xmlwf_out;
  {
    std::ifstream f(dir / "xmlwf.out");
    std::getline(f, xmlwf_out);
  }

  // 3. The cleaner on text that needs no change (the cleaned reply itself).
  double best_whole = 1e9, best_stream = 1e9;
  bool unchanged = true;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    std::string out = fernwick::tally::sanitizeTallyXML(cleaned);
    best_whole = std::min(best_whole, Seconds(Clock::now() - t0));
    unchanged = unchanged && out == cleaned;
    out.clear();
    out.shrink_to_fit();
    fernwick::tally::StreamingSanitizer s;
    std::string piece_out;
    t0 = Clock::now();
    for (std::size_t pos = 0; pos < cleaned.size(); pos += 65536) {
      piece_out.clear();
      s.Feed(std::string_view(cleaned).substr(pos, 65536), piece_out);
    }
    s.Finish(piece_out);
    best_stream = std::min(best_stream, Seconds(Clock::now() - t0));
  }
  const double gb = static_cast<double>(cleaned.size()) / 1e9;

  std::printf("reply: %lld bytes (%.1f MiB), %lld records\n", reply_bytes, reply_bytes / 1048576.0,
              fetch.records);
  std::printf("FetchRecords: %.3f s; xmlwf on the cleaned file: %.3f s (exit %d%s%s)\n",
              fetch.seconds, xmlwf_seconds, xmlwf_rc, xmlwf_out.empty() ? "" : ", ",
              xmlwf_out.c_str());
  std::printf("  ratio FetchRecords / xmlwf = %.2f (target <= 2)\n", fetch.seconds / xmlwf_seconds);
  std::printf("peak RSS of the fetching process: %.1f MiB (%.1f MiB before the call)\n",
              fetch.peak_rss / 1048576.0, fetch.rss_before / 1048576.0);
  std::printf("  ratio peak RSS / reply size = %.3f (target <= 1.0)\n",
              static_cast<double>(fetch.peak_rss) / static_cast<double>(reply_bytes));
  std::printf(
      "cleaner on unchanged text: %.2f GB/s whole, %.2f GB/s in 64 KiB pieces%s "
      "(target >= 1)\n",
      gb / best_whole, gb / best_stream, unchanged ? "" : " [OUTPUT DIFFERED]");
  fs::remove_all(dir);
  return 0;
}
