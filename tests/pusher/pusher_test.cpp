/*
 * Follows records on their way to a webhook: encoding into a JSON array, signing those bytes,
 * sending them over real loopback HTTP and turning the reply into a count or an error. Most of the
 * push tests run through kForms, so that a list of records and a prepared batch are held to the
 * same results. Expected bodies come from joining each record's own JSON or from encodeBody, and
 * signatures are recomputed from the bytes the server received. The last test covers how records
 * are divided into batches by size.
 */
#include "pusher/pusher.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "pusher/test_http_server.h"

namespace fernwick::pusher {
namespace {

using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;

// Amounts run 0, -10, -20 and so on, and the keys key-0, key-1, so records differ and their order
// shows. The ampersand in the party makes each record need escaping.
std::vector<tally::Record> SomeRecords(int n) {
  std::vector<tally::Record> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(std::map<std::string, std::string>{{"amount", std::to_string(-10 * i)},
                                                        {"party", "Smith & Sons"}},
                     "key-" + std::to_string(i));
  }
  return out;
}

// The two ways a push is made: from a list of records, and from one batch
// packed beforehand. Both must send the same request and read the reply the
// same way.
using PushForm = std::function<base::Result<std::int64_t>(const std::string&, const std::string&,
                                                          std::span<const tally::Record>)>;
const std::vector<std::pair<const char*, PushForm>> kForms = {
    {"records", [](const std::string& url, const std::string& secret,
                   std::span<const tally::Record> records) { return Push(url, secret, records); }},
    {"one batch",
     [](const std::string& url, const std::string& secret, std::span<const tally::Record> records) {
       BatchPacker packer;
       // Add hands back a batch once a record no longer fits. These short lists must stay within
       // the default limit, or the push would lack the records handed back.
       for (const tally::Record& r : records) EXPECT_FALSE(packer.Add(r)) << "one batch";
       // Finish may have no batch to give; an empty one is then passed on, so the empty-list test
       // still reaches PushBatch.
       return PushBatch(url, secret, packer.Finish().value_or(Batch{}));
     }},
};

TEST(SignTest, IsLowerHexHmacOfTheExactBytes) {
  // A published HMAC-SHA-256 example.
  EXPECT_EQ(sign("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // The secret is used as stored: surrounding spaces count.
  EXPECT_NE(sign(" key", "x"), sign("key", "x"));
  // One trailing space changes the signature although the JSON means the same: bytes are signed,
  // not values.
  EXPECT_NE(sign("key", "[1]"), sign("key", "[1] "));
}

TEST(EncodeBodyTest, WritesTheRecordsAsOneCompactArrayInOrder) {
  // The first record's own external_ref field must give way to its reference "k", and its fields
  // come out sorted although they are listed b before a.
  const std::vector<tally::Record> records = {
      tally::Record({{"b", "2"}, {"a", "<x>"}, {"external_ref", "field"}}, "k"),
      tally::Record({{"z", "A & B"}}, "k2"),
  };
  auto encoded = encodeBody("s3cret", records);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(
      encoded->body,
      R"([{"a":"\u003cx\u003e","b":"2","external_ref":"k"},{"external_ref":"k2","z":"A \u0026 B"}])");
  EXPECT_EQ(encoded->signature, sign("s3cret", encoded->body));

  // Order is part of what is signed, so swapping two records changes the signature, while encoding
  // the same list again repeats it.
  const std::vector<tally::Record> reversed = {records[1], records[0]};
  auto other = encodeBody("s3cret", reversed);
  ASSERT_TRUE(other);
  EXPECT_NE(other->signature, encoded->signature);
  EXPECT_EQ(encodeBody("s3cret", records)->signature, encoded->signature);
}

// The body built without the encoder: each record's own JSON form, joined.
std::string JoinedJson(const std::vector<tally::Record>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += tally::MarshalJSON(records[i]);
  }
  return out + "]";
}

TEST(BodyEncoderTest, PiecesJoinToTheWholeBodyAndRepeatAfterRewind) {
  const auto records = SomeRecords(40'000);  // a few MiB: many pieces
  const std::string want = JoinedJson(records);
  BodyEncoder encoder(records);
  for (int run = 0; run < 2; ++run) {
    std::string got;
    std::vector<std::size_t> sizes;
    // An empty piece marks the end, and asking again after it must go on giving empty pieces.
    for (std::string_view piece = encoder.Next(); !piece.empty(); piece = encoder.Next()) {
      got += piece;
      sizes.push_back(piece.size());
    }
    EXPECT_TRUE(encoder.Next().empty());
    ASSERT_EQ(got, want) << "run " << run;
    // Guards the size check below, which would prove little if the body came in one or two pieces.
    ASSERT_GT(sizes.size(), 4u);
    // The last piece is left out of the check because it holds whatever remains and may be
    // shorter.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], kBodyPieceBytes);
    // The second run checks that this restores the start; after that run it also readies the
    // encoder for digestBody.
    encoder.Rewind();
  }

  auto digest = digestBody("k", encoder);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->length, want.size());
  EXPECT_EQ(digest->signature, sign("k", want));
  auto encoded = encodeBody("k", records);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->body, want);
  EXPECT_EQ(encoded->signature, digest->signature);

  const std::vector<tally::Record> none;
  BodyEncoder empty(none);
  // No records still make a body of two bytes, so the first piece is not empty and cannot be
  // mistaken for the end.
  EXPECT_EQ(empty.Next(), "[]");
  EXPECT_TRUE(empty.Next().empty());
}

TEST(PushTest, EmptyListSendsNothing) {
  for (const auto& [form, push] : kForms) {
    SCOPED_TRACE(form);
    TestHttpServer server([](const TestRequest&) { return TestReply{}; });
    auto n = push(server.Url("/api/webhooks/1"), "s", {});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
    // The zero count alone would not show this: a request could have been sent and answered with
    // nothing ingested.
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(PushTest, SendsOneSignedJsonPost) {
  for (const auto& [form, push] : kForms) {
    SCOPED_TRACE(form);
    TestHttpServer server([](const TestRequest&) { return TestReply{200, R"({"ingested":2})"}; });
    const auto records = SomeRecords(2);
    auto n = push(server.Url("/api/webhooks/ds-7"), "top secret", records);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 2);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const TestRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/webhooks/ds-7");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // Compares with the encoder's output, so the packed batch must match the list form byte for
    // byte.
    EXPECT_EQ(r.body, encodeBody("top secret", records)->body);
    EXPECT_NE(r.body.find(R"("party":"Smith \u0026 Sons")"), std::string::npos);
    // Signs the body as it arrived, the way a receiver would check it.
    EXPECT_EQ(r.headers.at("x-signature"), sign("top secret", r.body));
  }
}

TEST(PushTest, StreamsALargeBodyExactlyAsSigned) {
  // A 204 carries no count, so the 40'000 expected below is the number of records sent.
  TestHttpServer server([](const TestRequest&) { return TestReply{204, ""}; });
  const auto records = SomeRecords(40'000);
  auto n = Push(server.Url("/api/webhooks/big"), "k", records);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 40'000);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const TestRequest& r = requests[0];
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two bodies of several MiB.
  EXPECT_TRUE(r.body == JoinedJson(records)) << "the received body differs";
  EXPECT_EQ(r.headers.at("x-signature"), sign("k", r.body));
}

TEST(PushTest, SuccessfulRepliesGiveTheIngestedCount) {
  for (const auto& [form, push] : kForms) {
    SCOPED_TRACE(form);
    struct Case {
      const char* name;
      int status;
      std::string body;
      std::int64_t want;
    };
    // Five records are sent, so a 5 shows the fallback to the number sent. That applies where the
    // reply is no JSON object or its count is not a whole number. An object whose count is absent
    // or null gives 0 instead.
    const std::vector<Case> cases = {
        {"ingested as reported", 200, R"({"ingested": 3})", 3},
        {"object without ingested", 200, R"({"ok":true})", 0},
        {"ingested null", 200, R"({"ingested":null})", 0},
        {"member name in other case", 200, R"({"Ingested":4})", 4},
        {"no content", 204, "", 5},
        {"not JSON", 202, "queued", 5},
        {"not an object", 200, "[1,2]", 5},
        {"fractional count", 200, R"({"ingested":2.5})", 5},
        {"count as text", 200, R"({"ingested":"3"})", 5},
    };
    const auto records = SomeRecords(5);
    for (const Case& c : cases) {
      TestHttpServer server([&](const TestRequest&) { return TestReply{c.status, c.body}; });
      auto n = push(server.Url("/hook"), "s", records);
      ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
      EXPECT_EQ(*n, c.want) << c.name;
    }
  }
}

TEST(PushTest, OtherStatusesAreRejectionsWithTheFirst64KiBOfTheBody) {
  for (const auto& [form, push] : kForms) {
    SCOPED_TRACE(form);
    struct Case {
      int status;
      std::string body;
    };
    // The 100'000-byte body is the one that gets cut: at 64 KiB, 65,536 bytes remain. The 302
    // shows that a redirect is reported as a rejection too.
    const std::vector<Case> cases = {
        {401, std::string(100'000, 'x')},
        {500, "boom"},
        {302, ""},
        {404, R"({"error":"unknown data source"})"},
    };
    for (const Case& c : cases) {
      TestHttpServer server([&](const TestRequest&) { return TestReply{c.status, c.body}; });
      auto n = push(server.Url("/hook"), "s", SomeRecords(1));
      ASSERT_FALSE(n) << c.status;
      // substr stops at the end of a shorter body, so "boom" and the empty body are expected
      // whole.
      const std::string kept = c.body.substr(0, kMaxReplyBytes);
      EXPECT_EQ(n.error().Message(),
                "webhook rejected the push (HTTP " + std::to_string(c.status) + "): " + kept);
      const auto* rejection = n.error().Find<WebhookRejection>();
      ASSERT_NE(rejection, nullptr);
      EXPECT_EQ(rejection->status, c.status);
      EXPECT_EQ(rejection->body, kept);
    }
  }
}

TEST(PushTest, NoReplyIsUnreachable) {
  for (const auto& [form, push] : kForms) {
    SCOPED_TRACE(form);
    std::string closed_url;
    {
      // The server is destroyed at the end of this block, which leaves a URL whose port no longer
      // has a listener. The second server does take the request but closes without an answer. Both
      // must end in the same error.
      TestHttpServer gone([](const TestRequest&) { return TestReply{}; });
      closed_url = gone.Url("/hook");
    }
    TestHttpServer hangs_up([](const TestRequest&) { return TestReply{.hang_up = true}; });
    for (const std::string& url : {closed_url, hangs_up.Url("/hook")}) {
      auto n = push(url, "s", SomeRecords(1));
      ASSERT_FALSE(n) << url;
      EXPECT_TRUE(n.error().Is(kUnreachable)) << n.error().Message();
      EXPECT_TRUE(n.error().Is(platform::kNoReply)) << n.error().Message();
      EXPECT_TRUE(n.error().Message().starts_with("cannot reach Veritorn Pro: "));
    }
  }
}

TEST(PushTest, UnusableUrlsFailBeforeSending) {
  for (const auto& [form, push] : kForms) {
    SCOPED_TRACE(form);
    // In turn: nothing at all, no scheme, a scheme other than HTTP, no host, a space in the host,
    // a broken percent escape and an empty scheme. They must fail as unbuildable requests, not as
    // unreachable servers.
    for (const char* url :
         {"", "example.com/api/webhooks/1", "ftp://example.com/hook", "http:///hook",
          "http://exa mple.com/hook", "http://example.com/%zz", "://x"}) {
      auto n = push(url, "s", SomeRecords(1));
      ASSERT_FALSE(n) << url;
      EXPECT_TRUE(n.error().Is(kCannotBuildRequest)) << url << ": " << n.error().Message();
      EXPECT_TRUE(n.error().Message().starts_with("cannot build request: ")) << url;
    }
  }
}

TEST(BatchPackerTest, PacksWholeRecordsUpToTheLimitAndALargerOneAlone) {
  std::vector<tally::Record> records;  // every one as long as the others
  // One letter and one digit per record keep the lengths equal, so the limits below can be worked
  // out from a single record.
  for (int i = 0; i < 10; ++i) {
    records.emplace_back(std::map<std::string, std::string>{{"n", std::string(1, 'a' + i)}},
                         "k" + std::to_string(i));
  }
  const std::size_t one = tally::MarshalJSON(records[0]).size();
  struct Case {
    const char* name;
    std::size_t max_bytes;
    std::vector<std::size_t> want;  // records per batch
  };
  const std::vector<Case> cases = {
      {"exactly three fit", 3 * one + 4, {3, 3, 3, 1}},
      {"one byte short of three", 3 * one + 3, {2, 2, 2, 2, 2}},
      {"each larger than the limit", one / 2, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  // A record is added as it is, or already encoded (the size then known
  // before it is written).
  for (const bool encoded : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encoded ? ", encoded" : ""));
      BatchPacker packer(c.max_bytes);
      std::vector<Batch> batches;
      for (const tally::Record& r : records) {
        auto full =
            encoded ? packer.AddEncoded(r.ExternalRef(), tally::MarshalJSON(r)) : packer.Add(r);
        // A batch comes back when the next record does not fit; that record then opens the
        // following batch. The remainder comes from Finish, which must have nothing left on a
        // second call.
        if (full) batches.push_back(std::move(*full));
      }
      if (auto last = packer.Finish()) batches.push_back(std::move(*last));
      EXPECT_FALSE(packer.Finish());
      std::vector<std::size_t> counts;
      std::size_t next = 0;
      for (const Batch& b : batches) {
        counts.push_back(b.refs.size());
        // The batches must cover the records in order without gaps, so next, the sum of the
        // earlier batch sizes, is where this one starts.
        const std::span<const tally::Record> part(records.data() + next, b.refs.size());
        EXPECT_EQ(b.body, encodeBody("k", part)->body) << "the body of a push of its records";
        // Only a batch of one may exceed the limit, since a record is not split.
        if (b.refs.size() > 1) {
          EXPECT_LE(b.body.size(), c.max_bytes);
        }
        for (const tally::Record& r : part) EXPECT_EQ(b.refs[&r - part.data()], r.ExternalRef());
        next += b.refs.size();
      }
      EXPECT_EQ(counts, c.want);
    }
  }
}

}  // namespace
}  // namespace fernwick::pusher
