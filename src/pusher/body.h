// The body of a push: every record, as one compact JSON array in the order
// given. It is produced in pieces through one reused buffer, so that a body
// of any size (a first pass may carry ten years of records) can be signed
// and then sent without ever being held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tally/record.h"

namespace fernwick::pusher {

// "cannot encode records: %w"
inline constexpr base::ErrorCode kCannotEncode{"cannot encode records"};

// About how much of the body one piece holds: small enough to stay in the
// processor's cache between encoding and signing or sending.
inline constexpr std::size_t kBodyPieceBytes = std::size_t{256} * 1024;

// Encodes the body piece by piece. Encoding is deterministic: every run over
// the same records gives the same bytes, so a body can be measured and
// signed in one run and sent in a second.
class BodyEncoder {
 public:
  // `records` must outlive the encoder.
  explicit BodyEncoder(std::span<const tally::Record> records);

  // The next piece: whole records with the commas between them (the first
  // piece starts with "[", the last ends with "]"), at least
  // kBodyPieceBytes long except for the last. Empty once the body is
  // complete. Valid until the next call. Throws std::bad_alloc when memory
  // runs out.
  std::string_view Next();

  // Starts over at the first byte; the buffer is kept for the next run.
  void Rewind();

 private:
  std::span<const tally::Record> records_;
  std::size_t next_ = 0;  // the record the next piece starts with
  bool opened_ = false;   // "[" was given
  bool done_ = false;     // "]" was given
  std::string piece_;
};

// The most body bytes one push of a pass carries: at 2 Mbit/s, a common
// office upload, 4 MiB takes about 17 s, well inside the push's 60-second
// time-out, while a busy month still goes in a handful of requests.
inline constexpr std::size_t kMaxBatchBytes = std::size_t{4} << 20;

// One push's worth of records, encoded once: the body as sent and the
// references of its records, in order.
struct Batch {
  std::string body;
  std::vector<std::string> refs;
};

// Packs records, as they come, into consecutive batches whose bodies hold
// at most `max_bytes` each. A record is never split; one larger than that
// alone goes in a batch of its own.
class BatchPacker {
 public:
  explicit BatchPacker(std::size_t max_bytes = kMaxBatchBytes) : max_(max_bytes) {}

  // Adds `record`; gives the batch it closed when it did not fit in the
  // current one (it then starts the next). Throws std::bad_alloc when
  // memory runs out.
  std::optional<Batch> Add(const tally::Record& record);
  // The same for a record already encoded: `json` is its JSON form
  // (tally::AppendJSON), `ref` its external reference.
  std::optional<Batch> AddEncoded(std::string_view ref, std::string_view json);
  // The last batch, when records are left in it.
  std::optional<Batch> Finish();

  // Takes back the body of a batch that has been sent: the next batch is
  // written into its memory rather than into memory never touched before.
  void Recycle(std::string body);

 private:
  // Starts the current batch or adds its comma; gives where the record starts.
  std::size_t Open();
  // Ends the record added after `mark`; see Add.
  std::optional<Batch> Placed(std::size_t mark, std::string ref);
  // An empty body with room for a whole batch.
  std::string FreshBody();

  std::size_t max_;
  Batch current_;
  std::string spare_;  // a recycled body, when there is one
};

// The length and signature of a body, without the body.
struct BodyDigest {
  std::uint64_t length = 0;
  std::string signature;
};

// Runs `encoder` from the start through the whole body and gives its length
// and signature (see sign). An error (kCannotEncode) only when memory runs
// out. The encoder is left at the end; Rewind it to produce the body.
base::Result<BodyDigest> digestBody(std::string_view secret, BodyEncoder& encoder);

// The whole body at once and its signature.
struct SignedBody {
  std::string body;
  std::string signature;
};

// Encodes `records` whole and signs the result with `secret`. An error
// (kCannotEncode) only when memory runs out.
base::Result<SignedBody> encodeBody(std::string_view secret,
                                    std::span<const tally::Record> records);

// The push signature: HMAC-SHA-256 of `body` keyed with the bytes of
// `secret`, as 64 lower-case hexadecimal digits.
std::string sign(std::string_view secret, std::string_view body);

}  // namespace fernwick::pusher
