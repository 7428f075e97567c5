// Measures a full FetchRecords of a large generated Voucher Register reply
// served by tally-sim on loopback, beside expat's own checker (xmlwf) reading
// the same reply, cleaned, from a file; and the cleaner's throughput on text
// that needs no change. Run by hand:
//
//   tally_fetch_bench [REPLY_BYTES]     (default 209715200, the read cap)
//
// It prints the figures and the ratios the targets are stated in:
// FetchRecords time / xmlwf time (target <= 1.2), peak resident memory of
// the FetchRecords call / reply size (target <= 0.7), cleaner GB/s (target
// >= 1), and the cleaner's time on an unfinished reference of 80 MiB of
// digits / of 10 MiB (about 8: linear).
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

#include "harness/harness.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tally/client.h"
#include "tally/sanitize.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRounds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a program to its end; gives its exit code, or -1 when it cannot start.
int Run(const std::vector<std::string>& args, const fs::path& out = {}) {
  auto p = fernwick::platform::Process::Start(args, {.stdout_path = out});
  return p ? p->Wait() : -1;
}

struct FetchFigures {
  double seconds = 0;
  long long peak_rss = 0;
  long long rss_before = 0;
  long long records = 0;
  bool ok = false;
};

// The fetch itself, run in a child process of its own (this program started
// again with "--fetch-child PORT") so that its peak resident memory is the
// call's alone, plus the program's small baseline. Prints the figures.
int FetchChild(int port) {
  FetchFigures f;
  f.rss_before = static_cast<long long>(fernwick::platform::ResidentBytes());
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
  f.peak_rss = static_cast<long long>(fernwick::platform::PeakResidentBytes());
  if (!records) {
    std::cerr << "FetchRecords: " << records.error().Message() << "\n";
    return 1;
  }
  f.records = static_cast<long long>(records->size());
  std::printf("%.6f %lld %lld %lld\n", f.seconds, f.peak_rss, f.rss_before, f.records);
  return 0;
}

FetchFigures FetchInChild(int port, const fs::path& dir) {
  FetchFigures f;
  auto self = fernwick::platform::ExecutablePath();
  if (!self) return f;
  const fs::path out = dir / "fetch.out";
  if (Run({self->string(), "--fetch-child", std::to_string(port)}, out) != 0) return f;
  std::ifstream in(out);
  f.ok = static_cast<bool>(in >> f.seconds >> f.peak_rss >> f.rss_before >> f.records);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--fetch-child") return FetchChild(std::atoi(argv[2]));
  const long long reply_bytes = argc > 1 ? std::atoll(argv[1]) : 209'715'200LL;
  const std::string sim = TALLY_SIM_PATH;
  const fs::path dir = fs::temp_directory_path() /
                       ("tally-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const std::string raw_file = (dir / "reply.xml").string();
  const std::string clean_file = (dir / "reply-clean.xml").string();

  // 1. FetchRecords against tally-sim.
  fernwick::harness::Sim sim_process = fernwick::harness::StartSim(
      dir, "tally",
      {sim, "--reply-bytes", std::to_string(reply_bytes), "--vouchers-per-day", "40"});
  const int port = sim_process.port;
  if (port == 0) {
    std::cerr << "tally-sim did not start\n";
    return 1;
  }
  // This machine's neighbours make single runs vary by half: each side of
  // the comparison is the best of kRounds, and the worst peak.
  FetchFigures fetch;
  for (int round = 0; round < kRounds; ++round) {
    FetchFigures f = FetchInChild(port, dir);
    if (!f.ok) return 1;
    if (round == 0 || f.seconds < fetch.seconds) fetch.seconds = f.seconds;
    fetch.peak_rss = std::max(fetch.peak_rss, f.peak_rss);
    fetch.rss_before = f.rss_before;
    fetch.records = f.records;
  }
  sim_process.process->Stop();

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
  double xmlwf_seconds = 0;
  int xmlwf_rc = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto xmlwf_start = Clock::now();
    xmlwf_rc = Run({"/usr/bin/xmlwf", clean_file}, dir / "xmlwf.out");
    const double took = Seconds(Clock::now() - xmlwf_start);
    if (round == 0 || took < xmlwf_seconds) xmlwf_seconds = took;
  }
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

  // 4. The cleaner on one numeric reference left open across many pieces
  // ("&#" and megabytes of digits), fed in 256 KiB pieces as a fetch feeds
  // it: eight times the digits should take about eight times as long.
  auto open_reference = [](std::size_t digits) {
    const std::string in = "<a>&#" + std::string(digits, '0') + "</a>";
    constexpr std::size_t kPiece = std::size_t{256} * 1024;
    fernwick::tally::StreamingSanitizer s;
    std::string out;
    const auto t0 = Clock::now();
    for (std::size_t pos = 0; pos < in.size(); pos += kPiece) {
      s.Feed(std::string_view(in).substr(pos, kPiece), out);
    }
    s.Finish(out);
    return Seconds(Clock::now() - t0);
  };
  const double open_10 = open_reference(std::size_t{10} << 20);
  const double open_80 = open_reference(std::size_t{80} << 20);

  std::printf("reply: %lld bytes (%.1f MiB), %lld records\n", reply_bytes, reply_bytes / 1048576.0,
              fetch.records);
  std::printf("best of %d: FetchRecords %.3f s; xmlwf on the cleaned file %.3f s (exit %d%s%s)\n",
              kRounds, fetch.seconds, xmlwf_seconds, xmlwf_rc, xmlwf_out.empty() ? "" : ", ",
              xmlwf_out.c_str());
  std::printf("  ratio FetchRecords / xmlwf = %.2f (target <= 1.2)\n",
              fetch.seconds / xmlwf_seconds);
  std::printf("peak RSS of the fetching process: %.1f MiB (%.1f MiB before the call)\n",
              fetch.peak_rss / 1048576.0, fetch.rss_before / 1048576.0);
  std::printf("  ratio peak RSS / reply size = %.3f (target <= 0.7)\n",
              static_cast<double>(fetch.peak_rss) / static_cast<double>(reply_bytes));
  std::printf(
      "cleaner on unchanged text: %.2f GB/s whole, %.2f GB/s in 64 KiB pieces%s "
      "(target >= 1)\n",
      gb / best_whole, gb / best_stream, unchanged ? "" : " [OUTPUT DIFFERED]");
  std::printf(
      "cleaner on one unfinished reference of 10 MiB / 80 MiB of digits: %.3f s / %.3f s\n"
      "  ratio = %.1f (target about 8: linear)\n",
      open_10, open_80, open_80 / open_10);
  fs::remove_all(dir);
  return 0;
}
