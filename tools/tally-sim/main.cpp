// tally-sim: a stand-in for Tally's XML-over-HTTP interface on 127.0.0.1,
// for tests, demos and benchmarks.
//
//   tally-sim [--port N] [--port-file PATH] [--company NAME]... [--no-companies]
//             [--vouchers-per-day N] [--reply-bytes N] [--fault MODE]
//             [--status N] [--delay-ms N] [--reply-file FILE] [--seasonal]
//             [--voucher-kb N] [--build-kb-per-s N]
//   tally-sim --write FILE [--report R] [--company C] [--from YYYYMMDD] [--to YYYYMMDD]
//             [--vouchers-per-day N] [--reply-bytes N] [--seasonal] [--voucher-kb N]
//
// --seasonal varies the vouchers of a day (none on Sundays, more in March),
// --voucher-kb pads each voucher to about N KB as Tally's own are, and
// --build-kb-per-s holds each export back for as long as Tally would take to
// build it at that rate. Nothing is refused, however large the range.
//
// Serving, it prints "tally-sim listening on 127.0.0.1:PORT" on standard
// output (and writes PORT to --port-file) once it accepts connections.
// Between passes, POST /sim/change with {"action": "edit"|"insert"|"delete",
// "company": C, "date": "YYYYMMDD", "index": N} changes the books (see
// changes.h), so a demo or test can show an edit, a back-dated voucher and a
// deletion reaching the cloud.
// With --reply-file, every Export Data request is answered with that file.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "generator.h"
#include "server.h"

namespace {

using fernwick::tallysim::ExportQuery;
using fernwick::tallysim::SimOptions;

int Usage(std::string_view problem) {
  std::cerr << "tally-sim: " << problem << "\n"
            << "usage: tally-sim [--port N] [--port-file PATH] [--company NAME]... "
               "[--no-companies] [--vouchers-per-day N] [--reply-bytes N]\n"
               "                 [--fault none|http-status|slow|hang|cut|stall|not-xml|"
               "ignore-range|deep] [--status N] [--delay-ms N] [--reply-file FILE]\n"
               "                 [--seasonal] [--voucher-kb N] [--build-kb-per-s N]\n"
               "       tally-sim --write FILE [--report R] [--company C] [--from YYYYMMDD] "
               "[--to YYYYMMDD] [--vouchers-per-day N] [--reply-bytes N]\n";
  return 2;
}

bool ParseNumber(std::string_view text, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const std::string s(text);
  out = std::strtoll(s.c_str(), &end, 10);
  return end != nullptr && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  bool companies_given = false;
  int port = 0;
  std::string port_file, write_file;
  ExportQuery query{"Voucher Register", "", "20240401", "20240430"};

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    long long n = 0;
    if (arg == "--no-companies") {
      options.companies.clear();
      companies_given = true;
      continue;
    }
    if (arg == "--seasonal") {
      options.generator.seasonal = true;
      continue;
    }
    if (!value(v)) return Usage(std::string(arg) + " needs a value or is unknown");
    if (arg == "--port" && ParseNumber(v, n) && n < 65536) {
      port = static_cast<int>(n);
    } else if (arg == "--port-file") {
      port_file = v;
    } else if (arg == "--company") {
      if (!companies_given) options.companies.clear();
      companies_given = true;
      options.companies.emplace_back(v);
      query.company = v;
    } else if (arg == "--vouchers-per-day" && ParseNumber(v, n) && n > 0) {
      options.generator.vouchers_per_day = static_cast<int>(n);
    } else if (arg == "--reply-bytes" && ParseNumber(v, n)) {
      options.generator.reply_bytes = static_cast<std::uint64_t>(n);
    } else if (arg == "--fault") {
      if (!fernwick::tallysim::ParseFault(v, options.fault)) return Usage("unknown fault mode");
    } else if (arg == "--status" && ParseNumber(v, n) && n >= 100 && n <= 999) {
      options.status = static_cast<int>(n);
    } else if (arg == "--delay-ms" && ParseNumber(v, n)) {
      options.delay = std::chrono::milliseconds(n);
    } else if (arg == "--voucher-kb" && ParseNumber(v, n) && n > 0) {
      options.generator.voucher_bytes = static_cast<std::size_t>(n) * 1024;
    } else if (arg == "--build-kb-per-s" && ParseNumber(v, n) && n > 0) {
      options.build_bytes_per_second = static_cast<std::uint64_t>(n) * 1024;
    } else if (arg == "--reply-file") {
      std::ifstream in{std::string(v), std::ios::binary};
      options.export_reply.assign(std::istreambuf_iterator<char>(in), {});
      if (!in || options.export_reply.empty()) return Usage("cannot read " + std::string(v));
    } else if (arg == "--write") {
      write_file = v;
    } else if (arg == "--report") {
      query.report = v;
    } else if (arg == "--from") {
      query.from = v;
    } else if (arg == "--to") {
      query.to = v;
    } else {
      return Usage("bad argument " + std::string(arg));
    }
  }

  if (!write_file.empty()) {
    std::ofstream out(write_file, std::ios::binary | std::ios::trunc);
    fernwick::tallysim::GenerateExport(query, options.generator, [&](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    out.close();
    if (!out) {
      std::cerr << "tally-sim: cannot write " << write_file << "\n";
      return 1;
    }
    return 0;
  }

  fernwick::tallysim::SimServer server(options);
  auto started = server.Start(port);
  if (!started) {
    std::cerr << "tally-sim: " << started.error().Message() << "\n";
    return 1;
  }
  if (!port_file.empty()) {
    const std::string tmp = port_file + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << *started << "\n";
    }
    std::rename(tmp.c_str(), port_file.c_str());
  }
  std::cout << "tally-sim listening on 127.0.0.1:" << *started << std::endl;
  server.Wait();
  return 0;
}
