#include "pusher/body.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/crypto.h"

namespace fernwick::pusher {
namespace {

base::Error EncodeError(const char* why) {
  return base::Error::Wrap(kCannotEncode, "cannot encode records", base::Error(why));
}

// Signs pieces one after another on a thread of its own, so that encoding
// the next piece and signing the last one overlap. Without a thread to be
// had it signs on the caller's.
class PieceSigner {
 public:
  explicit PieceSigner(std::string_view secret) : mac_(secret) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // signs inline
    }
  }
  ~PieceSigner() { Stop(); }
  PieceSigner(const PieceSigner&) = delete;
  PieceSigner& operator=(const PieceSigner&) = delete;

  // Hands `piece` over once the piece before it is signed. The caller
  // leaves it alone until the next call (or Finish) returns.
  void Sign(const std::string& piece) {
    if (!thread_.joinable()) {
      mac_.Update(piece);
      return;
    }
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return pending_ == nullptr; });
    pending_ = &piece;
    ready_.notify_one();
  }

  // Waits for the last piece and gives the MAC of them all.
  platform::Digest Finish() {
    Stop();
    return mac_.Final();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return pending_ != nullptr || stopping_; });
      if (pending_ == nullptr) return;
      lock.unlock();
      mac_.Update(*pending_);
      lock.lock();
      pending_ = nullptr;
      idle_.notify_one();
    }
  }

  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;  // the thread still signs what is pending
    }
    ready_.notify_one();
    thread_.join();
  }

  platform::HmacSha256 mac_;
  std::mutex mu_;
  std::condition_variable ready_;  // a piece is pending, or stopping
  std::condition_variable idle_;   // nothing is pending
  const std::string* pending_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

BodyEncoder::BodyEncoder(std::span<const tally::Record> records) : records_(records) {}

std::string_view BodyEncoder::Next() {
  if (!NextInto(piece_)) return {};
  return piece_;
}

bool BodyEncoder::NextInto(std::string& piece) {
  piece.clear();
  if (done_) return false;
  // Room for a full piece and the record that crosses its end.
  if (piece.capacity() < kBodyPieceBytes + kBodyPieceBytes / 4) {
    piece.reserve(kBodyPieceBytes + kBodyPieceBytes / 4);
  }
  if (!opened_) {
    piece += '[';
    opened_ = true;
  }
  while (next_ < records_.size() && piece.size() < kBodyPieceBytes) {
    if (next_ > 0) piece += ',';
    tally::AppendJSON(piece, records_[next_++]);
  }
  if (next_ == records_.size()) {
    piece += ']';
    done_ = true;
  }
  return true;
}

void BodyEncoder::Rewind() {
  next_ = 0;
  opened_ = false;
  done_ = false;
}

std::string sign(std::string_view secret, std::string_view body) {
  platform::HmacSha256 mac(secret);
  mac.Update(body);
  return platform::HexLower(mac.Final());
}

base::Result<BodyDigest> digestBody(std::string_view secret, BodyEncoder& encoder) {
  BodyDigest out;
  try {
    encoder.Rewind();
    // Two buffers: one being signed while the other is filled. They outlive
    // the signer, which may still read one when an error ends this early.
    std::string pieces[2];
    PieceSigner signer(secret);
    for (int i = 0; encoder.NextInto(pieces[i]); i ^= 1) {
      out.length += pieces[i].size();
      signer.Sign(pieces[i]);
    }
    out.signature = platform::HexLower(signer.Finish());
  } catch (const std::bad_alloc&) {
    return base::Fail(EncodeError("out of memory"));
  } catch (const std::length_error&) {
    return base::Fail(EncodeError("body too large"));
  }
  return out;
}

base::Result<SignedBody> encodeBody(std::string_view secret,
                                    std::span<const tally::Record> records) {
  SignedBody out;
  try {
    BodyEncoder encoder(records);
    platform::HmacSha256 mac(secret);
    for (std::string_view piece = encoder.Next(); !piece.empty(); piece = encoder.Next()) {
      mac.Update(piece);
      out.body += piece;
    }
    out.signature = platform::HexLower(mac.Final());
  } catch (const std::bad_alloc&) {
    return base::Fail(EncodeError("out of memory"));
  } catch (const std::length_error&) {
    return base::Fail(EncodeError("body too large"));
  }
  return out;
}

}  // namespace fernwick::pusher
