/*
 * Starts programs as child processes, waits until they can be used and hands them back in owning
 * objects, so that dropping the owner ends the child. The simulator and agent starters all go
 * through ChildProcess, which aborts when a start fails. Readiness comes afterwards, from polling
 * a port file or /ping, and a child that never becomes ready is reported by value. What a child
 * needs in its environment is set in this process's own environment around the start, so starts
 * must not overlap in several threads. Output goes to files, not pipes, so a child never blocks on
 * an unread pipe.
 */
#include "harness/harness.h"

// Boost 1.74's Asio uses std::exchange without including <utility>, so the
// standard headers go first.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
// clang-format on
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace fernwick::harness {

std::string Bin(const char* rel) {
  const char* dir = std::getenv("FERNWICK_BINARY_DIR");
  return (std::filesystem::path(dir != nullptr ? dir : ".") / rel).string();
}

namespace {

// Called from the member initialiser of ChildProcess, so an object of that class begins with a
// started process and its methods need no check for a missing one.
platform::Process StartOrAbort(const std::vector<std::string>& argv,
                               const std::filesystem::path& out, const std::filesystem::path& err) {
  auto started = platform::Process::Start(argv, {.stdout_path = out, .stderr_path = err});
  if (!started) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv.empty() ? "" : argv[0].c_str(),
                 started.error().Message().c_str());
    std::abort();
  }
  return std::move(*started);
}

// A file that is missing or cannot be opened gives "", just as an empty one does. WaitForPort
// relies on this to poll before the file exists.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out,
                           const std::filesystem::path& err)
    : process_(StartOrAbort(argv, out, err)) {}

ChildProcess::~ChildProcess() = default;  // the process is killed and reaped if still running

int ChildProcess::Wait() { return process_.Wait(); }
void ChildProcess::KillHard() { process_.Kill(); }
void ChildProcess::Stop() { process_.Terminate(); }

std::string MissingProgram(const std::vector<std::string>& programs) {
  for (const std::string& program : programs) {
    if (!std::filesystem::exists(program)) {
      return program + " is missing (run through ctest, which sets FERNWICK_BINARY_DIR)";
    }
  }
  return "";
}

int RunToEnd(const std::vector<std::string>& argv, std::string& out, std::string& err,
             const std::filesystem::path& scratch) {
  const auto o = scratch / "run.out", e = scratch / "run.err";
  int code = 0;
  {
    // The block ends the child's object before the files are read, so the program itself can add
    // nothing to them any more.
    ChildProcess p(argv, o, e);
    code = p.Wait();
  }
  out = Slurp(o);
  err = Slurp(e);
  return code;
}

int WaitForPort(const std::filesystem::path& file) {
  // 200 rounds with a pause of 50 ms each make up the 10 seconds.
  for (int i = 0; i < 200; ++i) {
    const std::string text = Slurp(file);
    // The first text found is final, so the writer must put the whole number there in one go. Text
    // that does not begin with a number gives 0, the same answer as running out of time.
    if (!text.empty()) return std::atoi(text.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

int FreePort() {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, which frees the port for the
  // program that is to listen there.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

Sim StartSim(const std::filesystem::path& dir, const std::string& name,
             std::vector<std::string> argv) {
  const std::filesystem::path port_file = dir / (name + ".port");
  std::error_code ignored;
  // If the old file stayed, WaitForPort would return the previous simulator's port at once. The
  // error_code form keeps a failed removal from throwing.
  std::filesystem::remove(port_file, ignored);  // a simulator of that name started before
  argv.insert(argv.end(), {"--port-file", port_file.string()});
  Sim s;
  s.process = std::make_unique<ChildProcess>(argv, dir / (name + ".out"), dir / (name + ".err"));
  s.port = WaitForPort(port_file);
  return s;
}

bool AwaitPing(int port, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  const asio::ip::tcp::endpoint api(asio::ip::make_address("127.0.0.1"),
                                    static_cast<unsigned short>(port));
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  // A steady clock, so setting the system time during the wait neither shortens nor stretches it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each try gets a new socket, since one that failed to connect or was read to its end is of no
    // use for the next.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(api, ec);
    std::string reply;
    if (!ec) asio::write(socket, asio::buffer(request), ec);
    // Every step runs only while ec is clear, so a refused connection falls through with an empty
    // reply. After a good answer the loop ends on the end-of-file error, which "Connection: close"
    // in the request brings about.
    for (char buf[1024]; !ec;) reply.append(buf, socket.read_some(asio::buffer(buf), ec));
    if (reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("\r\n\r\npong")) return true;
    // Checked after the try, so even a limit of 0 makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Console StartConsole(const std::string& agent, const std::filesystem::path& dir, int port) {
  Console c;
  c.port = port;
  {
    // The child takes its copy of the environment when it starts, so the variable has to be set
    // only for this block and not during the wait for /ping.
    testing::ScopedEnv api_port("FERNWICK_TEST_API_PORT", std::to_string(port));
    c.process = std::make_unique<ChildProcess>(std::vector<std::string>{agent, "console"},
                                               dir / "agent.out", dir / "agent.err");
  }
  c.up = AwaitPing(port, std::chrono::seconds(10));
  return c;
}

std::unique_ptr<ChildProcess> StartService(
    const std::string& agent, const std::filesystem::path& dir, int port,
    const std::vector<std::pair<const char*, std::string>>& env) {
  // These must live until the child has been started. The return value is built before locals are
  // destroyed, so the variables are still set at that point. They are held by pointer so that a
  // growing vector never has to move them.
  std::vector<std::unique_ptr<testing::ScopedEnv>> set;
  set.push_back(
      std::make_unique<testing::ScopedEnv>("INVOCATION_ID", "0f6c1d2e3a4b5c6d7e8f901a2b3c4d5e"));
  set.push_back(
      std::make_unique<testing::ScopedEnv>("FERNWICK_TEST_API_PORT", std::to_string(port)));
  for (const auto& [name, value] : env)
    set.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  return std::make_unique<ChildProcess>(std::vector<std::string>{agent}, dir / "out", dir / "err");
}

config::CompanyJob Job(const std::string& company, int cloud_port, const std::string& source,
                       const std::string& secret) {
  config::CompanyJob j;
  j.CompanyName = company;
  j.ReportName = "Voucher Register";
  j.WebhookURL = "http://127.0.0.1:" + std::to_string(cloud_port) + "/api/webhooks/" + source;
  j.WebhookSecret = secret;
  return j;
}

config::TallyConnection Connection(const std::string& label, int tally_port,
                                   std::vector<config::CompanyJob> jobs) {
  config::TallyConnection c;
  c.Label = label;
  c.Host = "127.0.0.1";
  c.Port = tally_port;
  c.Jobs = std::move(jobs);
  return c;
}

// A last line feed adds no empty line: "a\nb\n" and "a\nb" both give two lines. Empty lines in
// between are kept, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace fernwick::harness
