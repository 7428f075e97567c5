/*
 * Starts simulator processes and polls for the port they write to a file, so a benchmark can wait
 * until one is ready.
 */
#include "sim_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

namespace fernwick::bench {

platform::Process Spawn(const std::vector<std::string>& args, const std::filesystem::path& out) {
  auto p = platform::Process::Start(args, {out, out});
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*p);
}

int WaitPort(const std::filesystem::path& file) {
  for (int i = 0; i < 200; ++i) {
    // Reopened on each try, as the file may not exist yet or may still be empty.
    std::ifstream f(file);
    int port = 0;
    if (f >> port && port > 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace fernwick::bench
