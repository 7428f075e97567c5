/*
 * Runs the client against a simulator on a loopback port and checks its parts without a network:
 * the request text, the timeout rule and the XML reader. Extraction is done twice on the same
 * bytes, once over a whole tree and once streamed in pieces, and the tree's records are the
 * standard for the stream's. The network tests start a server with chosen options, call the client
 * and compare either the records or the error, both its message and the causes it carries. A limit
 * changed for one test is shared state and has to be put back.
 */
#include "tally/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "generator.h"
#include "platform/http_client.h"
#include "server.h"
#include "tally/sanitize.h"
#include "tally/xml_reader.h"

namespace fernwick::tally {
namespace {

using tallysim::Fault;
using tallysim::SimOptions;
using tallysim::SimServer;

// The expected text is compared byte for byte, so the order of elements counts too. Tab, line feed
// and carriage return become numeric references, while \x01, which XML forbids, and \xFF, which is
// not UTF-8, each turn into U+FFFD, the bytes EF BF BD.
TEST(BuildRequestXML, EnvelopeAndEscapes) {
  FetchRequest r;
  r.ReportName = "Day & <Book> \"q\" 'a'";
  r.CompanyName = "A&B\t\n\r\x01\xFF";
  r.FromDate = "20240401";
  r.ToDate = "20240430";
  EXPECT_EQ(buildRequestXML(r),
            "<ENVELOPE><HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER><BODY><EXPORTDATA>"
            "<REQUESTDESC><REPORTNAME>Day &amp; &lt;Book&gt; &#34;q&#34; &#39;a&#39;</REPORTNAME>"
            "<STATICVARIABLES><SVFROMDATE>20240401</SVFROMDATE><SVTODATE>20240430</SVTODATE>"
            "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVCURRENTCOMPANY>A&amp;B&#x9;&#xA;"
            "&#xD;\xEF\xBF\xBD\xEF\xBF\xBD</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC>"
            "</EXPORTDATA></BODY></ENVELOPE>");
  // An empty company leaves out SVCURRENTCOMPANY altogether, whereas empty dates and an empty
  // report name keep their elements.
  EXPECT_EQ(buildRequestXML(FetchRequest{}),
            "<ENVELOPE><HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER><BODY><EXPORTDATA>"
            "<REQUESTDESC><REPORTNAME></REPORTNAME><STATICVARIABLES><SVFROMDATE></SVFROMDATE>"
            "<SVTODATE></SVTODATE><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
            "</STATICVARIABLES></REQUESTDESC></EXPORTDATA></BODY></ENVELOPE>");
  // Only the length of this fixed request is pinned, so an edit that keeps it at 388 bytes would
  // pass here.
  EXPECT_EQ(listCompaniesRequestXML().size(), 388u);
}

TEST(EffectiveTimeout, ZeroOrNegativeMeansSixtySeconds) {
  using std::chrono::milliseconds;
  // The last row shows that a long timeout, 15 minutes, passes through without an upper limit.
  const std::pair<milliseconds, milliseconds> cases[] = {
      {milliseconds(0), milliseconds(60'000)},
      {milliseconds(-5), milliseconds(60'000)},
      {milliseconds(900'000), milliseconds(900'000)}};
  for (auto [in, want] : cases) {
    FetchRequest r;
    r.Timeout = in;
    EXPECT_EQ(effectiveTimeout(r), want);
  }
}

// Streaming extraction against the whole-tree definition on the same bytes.
std::vector<Record> ViaTree(std::string_view raw, std::string_view tag) {
  // Sanitizing comes first here as it does in ViaStream, and both use the same key tag and no
  // field tags, so a difference in the records can only come from the way of reading.
  auto root = ParseXmlTree(sanitizeTallyXML(raw));
  EXPECT_TRUE(root.has_value());
  return root ? assembleRecords(*root, tag, {}, "VOUCHERKEY") : std::vector<Record>{};
}

// `flat`: the reader writes the subtrees in flat form (as a fetch has it),
// taken two at a time, else it builds them itself.
base::Result<std::vector<Record>> ViaStream(std::string_view raw, std::string_view tag,
                                            std::size_t piece, bool flat) {
  RecordAssembler assembler(std::string(tag), {}, "VOUCHERKEY");
  std::vector<Record> records;
  auto add = [&](const node& n) { assembler.AddSubtree(n, records); };
  // The flat subtrees stay in the buffer until Clear, so without it the next call would add the
  // same records again and the count would not start afresh.
  auto take = [&](FlatSubtrees& f) {
    assembler.AddFlat(f, records);
    f.Clear();
  };
  XmlReader xml = flat ? XmlReader(std::string(tag),
                                   [&](FlatSubtrees& f) {
                                     if (f.subtrees == 2) take(f);
                                   })
                       : XmlReader(std::string(tag), add);
  StreamingSanitizer s;
  std::string cleaned;
  // substr shortens the last piece by itself. A small piece splits tags, references and multi-byte
  // characters, so the sanitizer and the reader must both carry state from one Feed to the next.
  for (std::size_t pos = 0; pos < raw.size(); pos += piece) {
    cleaned.clear();
    s.Feed(raw.substr(pos, piece), cleaned);
    if (auto st = xml.Feed(cleaned); !st) return base::Fail(st.error());
  }
  cleaned.clear();
  // The sanitizer may still hold back bytes that it could not judge without what follows. They
  // must reach the reader before xml.Finish, which decides whether the document is complete.
  s.Finish(cleaned);
  if (auto st = xml.Feed(cleaned); !st) return base::Fail(st.error());
  if (auto st = xml.Finish(); !st) return base::Fail(st.error());
  // An odd number of subtrees leaves one that the callback did not take: of three, two are taken
  // while reading and the third here.
  if (flat) take(xml.Flat());
  return records;
}

TEST(StreamingExtraction, EqualsTreeDefinition) {
  const std::string generated =
      tallysim::GenerateExportText({"Voucher Register", "X & Y", "20240401", "20240403"}, {});
  // Records inside records, as deep as the reader allows: each is read once,
  // and reading them stays linear however deep they go.
  std::string deep = "<R>";
  // R is level 1, the vouchers fill levels 2 to kMaxXmlDepth - 1, and the innermost D sits exactly
  // on the bound. One more voucher would have the document refused.
  for (int i = 0; i < kMaxXmlDepth - 2; ++i) deep += "<VOUCHER>t<D>" + std::to_string(i) + "</D>";
  for (int i = 0; i < kMaxXmlDepth - 2; ++i) deep += "</VOUCHER>";
  deep += "</R>";
  const std::pair<std::string, std::string> cases[] = {
      {"generated", generated},
      {"records nested to the bound", deep},
      {"nested",
       "<R>t<VOUCHER>a<VOUCHERKEY>o</VOUCHERKEY>b<X><VOUCHER><D>in</D></VOUCHER></X>c"
       "<ALLLEDGERENTRIES.LIST><AMOUNT>-1</AMOUNT><VOUCHER/></ALLLEDGERENTRIES.LIST>"
       "<ALLLEDGERENTRIES.LIST><AMOUNT>2</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>u</R>"},
      {"root is record", "<VOUCHER>x<A>1</A><VOUCHER><B>2</B></VOUCHER></VOUCHER>"},
      {"text in pieces",
       "<VOUCHER><N> a<I>i</I>b <J/>\u00a0</N><ALLLEDGERENTRIES.LIST><M>c<K/>d</M>"
       "</ALLLEDGERENTRIES.LIST><all.list><X>1</X></all.list><o>x<p/></o></VOUCHER>"},
      {"junk after root", "<R><VOUCHER><A>1</A></VOUCHER></R><not-read"},
  };
  // Six documents, two forms and four piece sizes give 48 comparisons with the tree. The last
  // document ends in an unfinished tag after its root, which neither way of reading may treat as
  // an error.
  for (const auto& [name, xml] : cases) {
    const std::vector<Record> want = ViaTree(xml, "VOUCHER");
    for (bool flat : {false, true}) {
      for (std::size_t piece : {1u, 3u, 17u, 4096u}) {
        auto got = ViaStream(xml, "VOUCHER", piece, flat);
        ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
        EXPECT_EQ(*got, want) << name << " piece " << piece << (flat ? " flat" : "");
      }
    }
  }
  // A cut document fails the same way in both.
  const std::string cut = generated.substr(0, generated.size() / 2);
  // Half of the generated text leaves the root open, so the reader can only notice at the end that
  // something is missing.
  EXPECT_FALSE(ParseXmlTree(sanitizeTallyXML(cut)).has_value());
  auto failed = ViaStream(cut, "VOUCHER", 100, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(kXmlUnexpectedEnd));
}

TEST(XmlReader, Strictness) {
  struct C {
    const char* name;
    std::string doc;
    bool ok;
  };
  // A declared encoding other than UTF-8 is refused, not converted. Namespace prefixes need no
  // declaration, and an external DTD is passed over, so the document that names one still parses.
  const C cases[] = {
      {"utf-8 declared", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", true},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", false},
      {"utf-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", false},
      {"undeclared prefix", "<UDF:A>x</UDF:A>", true},
      {"bad nesting", "<a><b></a></b>", false},
      {"empty", "", false},
      {"external dtd not loaded", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>", true},
  };
  for (const C& c : cases) EXPECT_EQ(ParseXmlTree(c.doc).has_value(), c.ok) << c.name;

  // The reader may refuse or accept a document that uses its own entity; if it accepts, the
  // replacement text must not appear in the content.
  auto entity = ParseXmlTree("<!DOCTYPE a [<!ENTITY e \"expanded\">]><a>&e;</a>");
  if (entity) {
    EXPECT_EQ(entity->Content, "");  // never expanded
  }
  // After sanitizing, the same kind of reference survives as the three literal characters &e; and
  // the document has to parse.
  auto cleaned = ParseXmlTree(sanitizeTallyXML("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"));
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->Content, "&e;");
  auto empty = ParseXmlTree("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(kXmlUnexpectedEnd));
}

// Elements nested deeper than the bound are refused as they are read, in
// every mode of the reader, however the document arrives.
TEST(XmlReader, RefusesElementsNestedTooDeep) {
  // R and the surrounding element take two levels, so the depth is levels + 2: kMaxXmlDepth - 2
  // gives exactly the bound and kMaxXmlDepth - 1 is one too many.
  auto nested = [](std::string_view around, int levels) {
    std::string doc = base::Sprintf("<R><%s>", around);
    for (int i = 0; i < levels; ++i) doc += "<A>";
    for (int i = 0; i < levels; ++i) doc += "</A>";
    return doc + base::Sprintf("</%s></R>", around);
  };
  struct C {
    const char* name;
    std::string doc;
    bool ok;
  };
  const C cases[] = {
      {"at the bound", nested("VOUCHER", kMaxXmlDepth - 2), true},
      {"one level more", nested("VOUCHER", kMaxXmlDepth - 1), false},
      {"outside a record", nested("X", kMaxXmlDepth - 1), false},
      {"200,000 levels", nested("VOUCHER", 200'000), false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = ParseXmlTree(c.doc);
    // Holds one outcome per way of reading: the tree, the stream that builds subtrees and the
    // stream in flat form. The records are dropped, as only success or the error matters here.
    std::vector<base::Status> results = {whole ? base::Status() : base::Fail(whole.error())};
    for (bool flat : {false, true}) {
      auto streamed = ViaStream(c.doc, "VOUCHER", 4096, flat);
      results.push_back(streamed ? base::Status() : base::Fail(streamed.error()));
    }
    for (const base::Status& st : results) {
      // Fatal, because the lines below read the error, which a success does not have.
      ASSERT_EQ(st.has_value(), c.ok);
      if (c.ok) continue;
      // The number is written out in the message, so a change of kMaxXmlDepth has to be made here
      // as well.
      EXPECT_EQ(st.error().Message(), "elements nested deeper than 1000 levels");
      EXPECT_TRUE(st.error().Is(kXmlTooDeep));
    }
  }
}

// A simulator on a free loopback port for one test.
class SimTest : public ::testing::Test {
 protected:
  // May be called again within a test: the assignment destroys the earlier server, and the new one
  // gets its own port. Returns 0 if the server did not start.
  int Start(SimOptions options) {
    server_ = std::make_unique<SimServer>(std::move(options));
    auto port = server_->Start(0);
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }
  // Leaves the company empty and the timeout at its default; tests that need others set them on
  // the copy they get.
  FetchRequest Request(int port) {
    FetchRequest r;
    r.Host = "127.0.0.1";
    r.Port = port;
    r.ReportName = "Voucher Register";
    r.FromDate = "20240401";
    r.ToDate = "20240402";
    return r;
  }
  // Owned by the fixture, so the server outlives the calls made in the test body. Tests reset it
  // when they need it stopped earlier.
  std::unique_ptr<SimServer> server_;
};

TEST_F(SimTest, FetchRecordsMatchesTheGeneratedReply) {
  SimOptions options;
  options.generator.vouchers_per_day = 4;
  const int port = Start(options);
  FetchRequest r = Request(port);
  r.CompanyName = "Fernwick & Co";
  auto records = FetchRecords(r);
  ASSERT_TRUE(records.has_value()) << records.error().Message();
  // Generated apart from the server with the same options, which works because equal arguments
  // must give equal text. The ampersand in the company name has to survive the request's escaping
  // for the two to match.
  const std::string reply = tallysim::GenerateExportText(
      {"Voucher Register", "Fernwick & Co", "20240401", "20240402"}, options.generator);
  EXPECT_EQ(*records, ViaTree(reply, "VOUCHER"));
  ASSERT_FALSE(records->empty());
  const Record& first = records->front();
  // A reference to a control character that XML does not allow is kept as literal text; it neither
  // fails the parse nor disappears.
  EXPECT_NE(first.Get("narration")->find("&#4;"), std::string_view::npos);
  EXPECT_EQ(first.Get("refnote"), "Deliver by noon");
  // At least one generated voucher has no usable key, so the fallback reference is exercised over
  // the network too.
  bool hashed = false;
  for (const Record& rec : *records) hashed |= rec.ExternalRef().starts_with("hash:");
  EXPECT_TRUE(hashed);
}

TEST_F(SimTest, ListCompanies) {
  SimOptions options;
  options.companies = {"A & B", "C", "A & B", "Say \"Hi\" <Ltd>"};
  const int port = Start(options);
  auto names = ListCompanies("127.0.0.1", port);
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  // The second "A & B" is dropped and the first-seen order kept; the names are not sorted.
  EXPECT_EQ(*names, (std::vector<std::string>{"A & B", "C", "Say \"Hi\" <Ltd>"}));

  server_.reset();
  SimOptions none;
  none.companies.clear();
  auto empty = ListCompanies("127.0.0.1", Start(none));
  // No companies is a success with an empty list, which callers must tell apart from a failed
  // call.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A long run keeps no thread per past request (it once ran out of memory
// maps after some 32,000 requests).
TEST_F(SimTest, EndedConnectionsLeaveNoThreadBehind) {
  const int port = Start({});
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(ListCompanies("127.0.0.1", port).has_value()) << i;
    // Checked after each request and not just at the end, so that slow growth is caught at the
    // request where it passes four.
    ASSERT_LE(server_->threads(), 4u) << "after " << i + 1 << " requests";
  }
  // Exactly one request per call, so ListCompanies neither retries nor probes first.
  EXPECT_EQ(server_->requests(), 200);
}

TEST_F(SimTest, UnknownReportGivesNoRecords) {
  FetchRequest r = Request(Start({}));
  r.ReportName = "Trial Balance";
  auto records = FetchRecords(r);
  // The reply parses but holds no voucher, so to a caller a wrong report name looks the same as a
  // window without entries.
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
}

// The five are an HTTP error status, an unreachable server, an unreadable body, an unparsable
// record reply and an unparsable company list. Status 204 belongs to the parse errors: it is no
// error status, but its empty body ends before any root element.
TEST_F(SimTest, FaultModesGiveTheFiveMessages) {
  struct C {
    const char* name;
    Fault fault;
    int status;
    std::string want_prefix;
    // Null where the row has no cause to check; those rows are checked for the status code
    // instead.
    const base::ErrorCode* cause;
    bool company_list;
  };
  const C cases[] = {
      {"status 500", Fault::kHttpStatus, 500, "Tally returned HTTP 500", nullptr, false},
      {"status 404", Fault::kHttpStatus, 404, "Tally returned HTTP 404", nullptr, true},
      {"status 204", Fault::kHttpStatus, 204,
       "cannot parse Tally's XML response: ", &kXmlUnexpectedEnd, false},
      {"hang", Fault::kHang, 0, "cannot reach Tally at http://127.0.0.1:", &platform::kNoReply,
       false},
      {"cut body", Fault::kCutBody, 0, "cannot read Tally's response: ", &platform::kBodyReadFailed,
       false},
      {"stalled body", Fault::kStallBody, 0, "cannot read Tally's response: ", &base::kTimedOut,
       false},
      {"not xml", Fault::kNotXml, 0, "cannot parse Tally's XML response: ", &kXmlSyntaxError,
       false},
      {"not xml list", Fault::kNotXml, 0,
       "cannot parse Tally's company list response: ", &kXmlSyntaxError, true},
      {"deep", Fault::kDeepNesting, 0,
       "cannot parse Tally's XML response: elements nested deeper than 1000 levels", &kXmlTooDeep,
       false},
      {"deep list", Fault::kDeepNesting, 0,
       "cannot parse Tally's company list response: elements nested deeper than 1000 levels",
       &kXmlTooDeep, true},
  };
  for (const C& c : cases) {
    SimOptions options;
    options.fault = c.fault;
    options.status = c.status;
    const int port = Start(options);
    FetchRequest r = Request(port);
    // Keeps the hanging and stalling rows short. ListCompanies is given no timeout here, so those
    // two faults are tried with FetchRecords alone.
    r.Timeout = std::chrono::milliseconds(1500);
    base::Error err("none");
    if (c.company_list) {
      auto got = ListCompanies("127.0.0.1", port);
      ASSERT_FALSE(got.has_value()) << c.name;
      err = got.error();
    } else {
      auto got = FetchRecords(r);
      ASSERT_FALSE(got.has_value()) << c.name;
      err = got.error();
    }
    EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << c.name << ": " << err.Message();
    if (c.cause != nullptr) {
      EXPECT_TRUE(err.Is(*c.cause)) << c.name << ": " << err.Message();
    }
    // Holds for 404 and 500. The code must be readable from the error as a number, so that callers
    // need not parse the message.
    if (c.status >= 300) {
      ASSERT_NE(err.Find<TallyHttpStatus>(), nullptr);
      EXPECT_EQ(err.Find<TallyHttpStatus>()->code, c.status);
    }
    server_.reset();
  }
}

TEST_F(SimTest, AReplyCutAtTheCapSaysSo) {
  constexpr std::size_t kCap = 1 << 20;
  // The limits apply to later calls as well, so they are put back after the loop.
  SetLimitsForTesting(kCap, std::chrono::milliseconds(0));
  struct C {
    std::uint64_t reply_bytes;
    bool want_cut;
  };
  // The last bytes of a reply follow its root element; cutting only those harms nothing.
  const C cases[] = {
      {kCap - 1, false}, {kCap, false}, {kCap + 2, false}, {kCap + 100, true}, {3 * kCap, true}};
  for (const C& c : cases) {
    SCOPED_TRACE(c.reply_bytes);
    SimOptions options;
    options.generator.reply_bytes = c.reply_bytes;
    auto got = FetchRecords(Request(Start(options)));
    // The result is already held in got, so the server can stop before the checks and before the
    // next row starts its own.
    server_.reset();
    if (!c.want_cut) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_FALSE(got->empty());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(
        "cannot parse Tally's XML response: the reply is larger than 1 MiB and was cut there: "))
        << got.error().Message();
    // The error carries both causes: the cap that cut the reply, and the unexpected end the parser
    // met because of it. The first tells this case from a reply that the server itself left
    // unfinished.
    EXPECT_TRUE(got.error().Is(kTallyReplyCut));
    EXPECT_TRUE(got.error().Is(kXmlUnexpectedEnd));
  }
  SetLimitsForTesting(kMaxReplyBytes, kDefaultTimeout);
  // A whole number of MiB is given in that unit and 1000 in plain bytes, so the message does not
  // round the cap.
  EXPECT_EQ(describeReplyCap(kMaxReplyBytes), "200 MiB");
  EXPECT_EQ(describeReplyCap(1000), "1000 bytes");
}

// A thread that cannot start ends the call with an error, after the threads
// it did start have been stopped and joined (or the test would end in
// std::terminate).
TEST_F(SimTest, AThreadThatCannotStartGivesAnError) {
  const int port = Start({});
  // A fetch starts two threads. With failing at 2, the first is already running when the second
  // start throws, so the client has to end and join it before it returns.
  for (int failing : {1, 2}) {
    for (bool company_list : {false, true}) {
      if (company_list && failing == 2) continue;  // the company list starts one thread
      SCOPED_TRACE(base::Sprintf("start %d fails, company list %v", failing, company_list));
      int starts = 0;
      // Fails the way the std::thread constructor does, by throwing std::system_error; the client
      // has to turn that into an error value. The count starts at 0 for each call.
      ThreadStarter start = [&](std::function<void()> body) {
        if (++starts == failing) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
      };
      base::Error err("none");
      if (company_list) {
        auto got = ListCompanies("127.0.0.1", port, start);
        ASSERT_FALSE(got.has_value());
        err = got.error();
      } else {
        auto got = FetchRecords(Request(port), start);
        ASSERT_FALSE(got.has_value());
        err = got.error();
      }
      EXPECT_TRUE(err.Is(kThreadUnavailable));
      EXPECT_EQ(err.Message(),
                "cannot start a thread: " +
                    std::make_error_code(std::errc::resource_unavailable_try_again).message());
    }
  }
  // Nothing was left behind: the next calls succeed.
  EXPECT_TRUE(FetchRecords(Request(port)).has_value());
  EXPECT_TRUE(ListCompanies("127.0.0.1", port).has_value());
}

TEST(FetchRecords, RefusedConnectionNamesTheUrl) {
  // Find a port nobody listens on: start and stop a server.
  int port = 0;
  {
    SimServer s({});
    // The server is destroyed at the end of this block, which frees its port. If it did not start,
    // port 1 is tried instead.
    port = s.Start(0).value_or(1);
  }
  FetchRequest r;
  r.Host = "127.0.0.1";
  r.Port = port;
  auto got = FetchRecords(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with(
      base::Sprintf("cannot reach Tally at http://127.0.0.1:%d: ", port)));
  // Callers can ask for the general cause or for the platform's more exact one; both are in the
  // same error.
  EXPECT_TRUE(got.error().Is(kTallyUnreachable));
  EXPECT_TRUE(got.error().Is(platform::kNoReply));
}

TEST_F(SimTest, IgnoredRangeIsReturnedAsSent) {
  SimOptions options;
  options.fault = Fault::kIgnoreRange;
  options.generator.vouchers_per_day = 1;
  auto records = FetchRecords(Request(Start(options)));
  ASSERT_TRUE(records.has_value());
  ASSERT_FALSE(records->empty());
  // The request asks for April 2024 and gets a date in 2023 without an error: the client does not
  // filter by date, so a caller that depends on the range has to check it.
  EXPECT_EQ(records->front().Get("date"), "20230401");
}

}  // namespace
}  // namespace fernwick::tally
