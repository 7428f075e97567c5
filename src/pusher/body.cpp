/*
 * Turns records into JSON array bodies and signs them. BodyEncoder yields one body in pieces,
 * which digestBody only measures and signs, while encodeBody also keeps the bytes. BatchPacker
 * instead fills size-limited bodies: Open writes the bracket or comma, the record follows, and a
 * batch is closed when the next record does not fit or when Finish is called.
 */
#include "pusher/body.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "platform/crypto.h"

namespace fernwick::pusher {
namespace {

base::Error EncodeError(const char* why) {
  return base::Error::Wrap(kCannotEncode, "cannot encode records", base::Error(why));
}

}  // namespace

BodyEncoder::BodyEncoder(std::span<const tally::Record> records) : records_(records) {}

std::string_view BodyEncoder::Next() {
  piece_.clear();
  if (done_) return {};
  // Room for a full piece and the record that crosses its end.
  if (piece_.capacity() < kBodyPieceBytes + kBodyPieceBytes / 4) {
    piece_.reserve(kBodyPieceBytes + kBodyPieceBytes / 4);
  }
  if (!opened_) {
    piece_ += '[';
    opened_ = true;
  }
  while (next_ < records_.size() && piece_.size() < kBodyPieceBytes) {
    if (next_ > 0) piece_ += ',';
    tally::AppendJSON(piece_, records_[next_++]);
  }
  // The bracket is added in the same call as the last record, so a piece is empty only after the
  // end, which is what the callers' loops test. No records at all give "[]" and then an empty
  // piece.
  if (next_ == records_.size()) {
    piece_ += ']';
    done_ = true;
  }
  return piece_;
}

void BodyEncoder::Rewind() {
  next_ = 0;
  opened_ = false;
  done_ = false;
}

std::string BatchPacker::FreshBody() {
  std::string body = std::exchange(spare_, std::string());
  body.clear();
  if (body.capacity() < max_ + 1) body.reserve(max_ + 1);
  return body;
}

void BatchPacker::Recycle(std::string body) {
  // Only the larger buffer is kept; the other is freed.
  if (body.capacity() > spare_.capacity()) spare_ = std::move(body);
}

std::optional<Batch> BatchPacker::Add(const tally::Record& record) {
  // The encoded size is not known yet, so the record is written first, and Placed moves it if it
  // went over the limit.
  const std::size_t mark = Open();
  tally::AppendJSON(current_.body, record);
  return Placed(mark, record.ExternalRef());
}

std::optional<Batch> BatchPacker::AddEncoded(std::string_view ref, std::string_view json) {
  // Its size known beforehand, a record that does not fit closes the batch
  // before any of it is written: nothing is moved to the next body, and a
  // body never outgrows the room it was given.
  std::optional<Batch> closed;
  // The 2 counts the comma and the closing bracket. With a limit of 10 and a body of "[1,2", a
  // 4-byte record still fits (4 + 4 + 2), but a 5-byte one closes the batch.
  if (!current_.refs.empty() && current_.body.size() + json.size() + 2 > max_) {
    current_.body += ']';
    closed = std::exchange(current_, Batch{});
  }
  Open();
  current_.body += json;
  current_.refs.emplace_back(ref);
  return closed;
}

std::size_t BatchPacker::Open() {
  std::string& body = current_.body;
  if (current_.refs.empty() && body.capacity() < max_ + 1) body = FreshBody();
  // Taken before the separator, so cutting the body here removes the comma as well.
  const std::size_t mark = body.size();
  body += current_.refs.empty() ? '[' : ',';
  return mark;
}

std::optional<Batch> BatchPacker::Placed(std::size_t mark, std::string ref) {
  std::string& body = current_.body;
  std::optional<Batch> closed;
  if (body.size() + 1 > max_ && !current_.refs.empty()) {
    // It starts the next batch; the closed one ends where it began.
    std::string next = FreshBody();
    next += '[';
    // Skips the comma at `mark`. With a limit of 10, "[1,2,55555" would need 11 bytes once closed,
    // so it splits into "[1,2]" and "[55555".
    next.append(body, mark + 1);
    body.resize(mark);
    body += ']';
    closed = std::move(current_);
    current_ = Batch{std::move(next), {}};
  }
  // Added after the switch, so the reference lands in the batch that holds its record.
  current_.refs.push_back(std::move(ref));
  return closed;
}

std::optional<Batch> BatchPacker::Finish() {
  if (current_.refs.empty()) return std::nullopt;
  current_.body += ']';
  // Leaves an empty batch behind, so the packer can be used again and a second call gives nothing.
  return std::exchange(current_, Batch{});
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
    platform::HmacSha256 mac(secret);
    for (std::string_view piece = encoder.Next(); !piece.empty(); piece = encoder.Next()) {
      // Each piece is hashed before the next call reuses its buffer.
      mac.Update(piece);
      out.length += piece.size();
    }
    out.signature = platform::HexLower(mac.Final());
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
    for (std::string_view piece = encoder.Next(); !piece.empty(); piece = encoder.Next()) {
      out.body += piece;
    }
    out.signature = sign(secret, out.body);
  } catch (const std::bad_alloc&) {
    return base::Fail(EncodeError("out of memory"));
  } catch (const std::length_error&) {
    return base::Fail(EncodeError("body too large"));
  }
  return out;
}

}  // namespace fernwick::pusher
