// A small stand-in for Tally's XML-over-HTTP interface on 127.0.0.1: answers
// the List of Companies and the Export Data requests with generated replies,
// optionally with one fault chosen per run. Between passes, POST /sim/change
// edits, inserts or deletes a voucher of the generated books (changes.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "changes.h"
#include "generator.h"

namespace fernwick::tallysim {

enum class Fault {
  kNone,
  kHttpStatus,   // every reply has the status `status` (500 unless set)
  kSlowReply,    // the reply starts after `delay`
  kHang,         // no reply at all until the server stops
  kCutBody,      // the connection closes halfway through the body
  kStallBody,    // half the body, then nothing more until the server stops
  kNotXml,       // a 200 reply whose body is not XML
  kIgnoreRange,  // vouchers of a fixed month whatever window was asked for
  kDeepNesting,  // the one voucher or company of a reply nests 200,000 levels deep
};

// Parses a fault name as the command line gives it ("none", "http-status",
// "slow", "hang", "cut", "stall", "not-xml", "ignore-range").
bool ParseFault(std::string_view name, Fault& fault);

struct SimOptions {
  std::vector<std::string> companies = {"Norvane Demo Traders", "Fernwick & Co (2024-25)"};
  GeneratorOptions generator;
  Fault fault = Fault::kNone;
  int status = 500;
  std::chrono::milliseconds delay{2000};
  // Nonzero: like Tally, an export is built whole before its first byte goes
  // out, at this many bytes per second, so a long range takes long.
  std::uint64_t build_bytes_per_second = 0;
  // When set, the reply to every Export Data request, whatever it asks for.
  std::string export_reply;
};

class SimServer {
 public:
  explicit SimServer(SimOptions options);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port) and serves on threads of
  // its own. Gives the port.
  base::Result<int> Start(int port = 0);
  // Ends every exchange in progress and stops listening.
  void Stop();
  // Blocks until Stop is called from elsewhere.
  void Wait();

  int port() const { return port_; }
  // The changes made to the books in this run.
  BookChanges& changes() { return *changes_; }
  int requests() const { return requests_.load(); }
  // Connection threads not yet joined: those serving now, plus at most the
  // ones that ended since the last accept.
  std::size_t threads();

 private:
  struct Impl;
  void AcceptLoop();
  void Serve(std::shared_ptr<void> socket);
  // Sleeps up to `d`; false when the server is stopping.
  bool Pause(std::chrono::milliseconds d);

  SimOptions options_;
  std::shared_ptr<BookChanges> changes_ = std::make_shared<BookChanges>();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread acceptor_thread_;
  // One thread per connection, by number; each adds its number to
  // `finished_` as it ends, and the acceptor joins those before the next.
  std::map<std::uint64_t, std::thread> workers_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_worker_ = 0;
};

}  // namespace fernwick::tallysim
