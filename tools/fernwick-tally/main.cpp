// fernwick-tally: checks a Tally connection while setting up a PC.
//
//   fernwick-tally companies HOST PORT
//   fernwick-tally fetch --host H --port P [--company C] [--report R]
//                  [--from YYYYMMDD] [--to YYYYMMDD] [--record-tag T]
//                  [--ref-tag T] [--timeout SECONDS]
//
// "companies" prints one open company per line; "fetch" prints one record per
// line in its JSON form. Errors go to standard error with exit code 1.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "tally/client.h"
#include "tally/record.h"

namespace {

using fernwick::tally::FetchRequest;

// Returns 2 so that callers can pass the result on as the exit code, which keeps a wrong command
// line apart from a failed request (1).
int Usage(std::string_view problem) {
  std::cerr << "fernwick-tally: " << problem << "\n"
            << "usage: fernwick-tally companies HOST PORT\n"
               "       fernwick-tally fetch --host H --port P [--company C] [--report R] "
               "[--from YYYYMMDD] [--to YYYYMMDD]\n"
               "                      [--record-tag T] [--ref-tag T] [--timeout SECONDS]\n";
  return 2;
}

// Accepts the string only when the number uses all of it: "9000x" stops early and fails, as do an
// empty string and a value too large for long long. A minus sign is accepted, so callers check the
// range themselves.
bool ParseInt(std::string_view s, long long& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int Companies(int argc, char** argv) {
  long long port = 0;
  // The argc test comes first, so argv[3] is read only when it exists. The range check also makes
  // the cast to int below lossless.
  if (argc != 4 || !ParseInt(argv[3], port) || port <= 0 || port > 65535) {
    return Usage("companies needs HOST and PORT");
  }
  auto names = fernwick::tally::ListCompanies(argv[2], static_cast<int>(port));
  if (!names) {
    std::cerr << names.error().Message() << "\n";
    return 1;
  }
  for (const std::string& name : *names) std::cout << name << "\n";
  return 0;
}

int Fetch(int argc, char** argv) {
  FetchRequest request;
  request.ReportName = "Voucher Register";
  bool have_port = false;
  // Flags start after the command and come in pairs with their values. A repeated flag overwrites
  // the earlier value.
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // This runs before the flag is recognised, so an unknown flag at the very end is reported as
    // needing a value.
    if (i + 1 >= argc) return Usage(std::string(flag) + " needs a value");
    const std::string_view value = argv[++i];
    long long n = 0;
    if (flag == "--host") {
      request.Host = value;
    } else if (flag == "--port") {
      if (!ParseInt(value, n) || n <= 0 || n > 65535) return Usage("--port needs a port number");
      request.Port = static_cast<int>(n);
      have_port = true;
    } else if (flag == "--company") {
      request.CompanyName = value;
    } else if (flag == "--report") {
      request.ReportName = value;
    } else if (flag == "--from") {
      request.FromDate = value;
    } else if (flag == "--to") {
      request.ToDate = value;
    } else if (flag == "--record-tag") {
      request.RecordTag = value;
    } else if (flag == "--ref-tag") {
      request.ExternalRefTag = value;
    } else if (flag == "--timeout") {
      if (!ParseInt(value, n)) return Usage("--timeout needs whole seconds");
      request.Timeout = std::chrono::seconds(n);
    } else {
      return Usage("unknown flag " + std::string(flag));
    }
  }
  // have_port records that --port was given, so the check does not depend on the value Port starts
  // with.
  if (request.Host.empty() || !have_port) return Usage("fetch needs --host and --port");
  auto records = fernwick::tally::FetchRecords(request);
  if (!records) {
    std::cerr << records.error().Message() << "\n";
    return 1;
  }
  std::string line;
  for (const auto& record : *records) {
    // Clearing before the append matters, since AppendJSON adds to the string and the earlier
    // record would be printed again.
    line.clear();
    fernwick::tally::AppendJSON(line, record);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  // Buffered output may fail only when it is flushed, so the result of the flush decides the exit
  // code.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("missing command");
  const std::string_view command = argv[1];
  if (command == "companies") return Companies(argc, argv);
  if (command == "fetch") return Fetch(argc, argv);
  return Usage("unknown command " + std::string(command));
}
