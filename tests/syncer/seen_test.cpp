/*
 * Tests a store that keeps, per job key, references with the day text of each: pruning by age, the
 * JSON form, and loading and saving through the file at seenPath(). The prune and codec tests work
 * on values in memory, while the SeenStoreTest ones put a file in a data folder, load it with a
 * config, and look at the store, the file or the log. Loading also moves entries of two older
 * layouts to current job keys, so the order of connections and jobs in a test's config decides who
 * receives them.
 */
#include "syncer/seen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logx/logx.h"
#include "testing/temp_dir.h"

namespace fernwick::syncer {
namespace {

using namespace std::chrono_literals;
using testing::ReadFileForTest;
using testing::ScopedDataDir;
using testing::WriteFileForTest;

// Noon unless told otherwise, so a case that names only a date stays well away from midnight,
// where the prune result changes. sys_days counts from midnight UTC, so the machine's time zone
// has no effect.
base::Clock::time_point At(int y, unsigned m, unsigned d, int hour = 12) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hour);
}

// Label becomes the first part of each job key. Host and Port appear in no key expected below;
// they only fill the struct.
config::TallyConnection Connection(std::string label, std::vector<config::CompanyJob> jobs) {
  config::TallyConnection c;
  c.Label = std::move(label);
  c.Host = "127.0.0.1";
  c.Port = 9000;
  c.Jobs = std::move(jobs);
  return c;
}

// With the fixed report name, a job key here reads label::company::Day Book::webhook. Two jobs of
// one company therefore differ only in the webhook, and an empty webhook leaves a key ending in
// "::".
config::CompanyJob Job(std::string company, std::string webhook) {
  config::CompanyJob j;
  j.CompanyName = std::move(company);
  j.ReportName = "Day Book";
  j.RecordTag = "VOUCHER";
  j.ExternalRefTag = "VOUCHERKEY";
  j.WebhookURL = std::move(webhook);
  return j;
}

// A data folder with the log in it, so a test can read what was logged.
class SeenStoreTest : public ::testing::Test {
 protected:
  // Runs before each test body, so that whatever loadSeen logs goes to a file under data_, where
  // Logged() reads it.
  void SetUp() override { logx::Init(data_.path() / "fernwick.log"); }
  // Returns the whole log so far, not just the latest lines, so a test that loads twice sees the
  // lines of both loads.
  std::string Logged() const { return ReadFileForTest(data_.path() / "fernwick.log"); }
  // Writes the bytes as given, without going through encodeSeen, so a test can store cut-off text
  // or an older layout.
  void WriteStore(std::string_view bytes) { WriteFileForTest(seenPath(), bytes); }

  // Has to exist before SetUp, which takes its path for the log. The missing-file test also relies
  // on it starting without a store.
  ScopedDataDir data_;
};

// A reference stays while its day, as text, is not below the day thirty days before now. For 31
// March 2024 that limit is 20240301, so that day stays; for 1 April it is 20240302, so it goes. No
// date is parsed, which is why "garbage" stays and "2024" goes.
TEST(SeenPruneTest, KeepsThirtyDaysComparedAsText) {
  struct Case {
    std::string day;
    base::Clock::time_point now;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"20240301", At(2024, 3, 31), true},         // D + 30
      {"20240301", At(2024, 4, 1), false},         // D + 31
      {"20240301", At(2024, 3, 31, 23), true},     // late on D + 30, UTC
      {"20240301", At(2024, 4, 1, 0) - 1s, true},  // last second of D + 30
      {"20240130", At(2024, 2, 29), true},         // across a leap day
      {"", At(2024, 3, 31), false},                // sorts first
      {"2024", At(2024, 3, 31), false},            // a prefix sorts first
      {"garbage", At(2024, 3, 31), true},          // letters sort after digits
      {"99991231", At(2024, 3, 31), true},
  };
  for (const Case& c : cases) {
    seenStore store = newSeenStore();
    store.job("k").Refs.Put("r", c.day);
    // A job entry may hold no value at all; prune has to step over it and leave it in place.
    store.Jobs["null"] = std::nullopt;
    store.prune(c.now);
    // Pruning drops references, not jobs: the entry remains even when its last reference has gone.
    // The check also has to come before the next line, where operator[] would add a missing key as
    // an empty optional and then dereference it.
    ASSERT_TRUE(store.Jobs.contains("k"));
    EXPECT_EQ(store.Jobs["k"]->Refs.contains("r"), c.kept) << "day " << c.day;
    EXPECT_TRUE(store.Jobs.contains("null"));
  }
}

TEST(SeenEncodeTest, WritesTheFileFormExactlyAndReadsItBack) {
  seenStore store = newSeenStore();
  store.job("Head office::A & B::Day Book::").Refs = {{"k<1>", "20240301"}, {"a", "20240302"}};
  store.job("empty");
  store.Jobs["gone"] = std::nullopt;
  // The second field is RefsNull, which lets "refs": null and "refs": {} stay different through a
  // round trip.
  store.Jobs["null refs"] = jobSeen{{}, true};
  store.UnclaimedLegacyRefs = {{"old", "20240101"}};
  const std::string want = R"({
  "jobs": {
    "Head office::A \u0026 B::Day Book::": {
      "refs": {
        "a": "20240302",
        "k\u003c1\u003e": "20240301"
      }
    },
    "empty": {
      "refs": {}
    },
    "gone": null,
    "null refs": {
      "refs": null
    }
  },
  "refs": {
    "old": "20240101"
  }
})";
  EXPECT_EQ(encodeSeen(store), want);
  auto back = decodeSeen(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, store);
  // The top-level "refs" is written only when there are unclaimed references, while "jobs" is
  // written even when empty.
  EXPECT_EQ(encodeSeen(newSeenStore()), "{\n  \"jobs\": {}\n}");
}

// Only text that is not one complete JSON value is refused. Member names match in any case,
// unknown members are skipped, and even a top-level array or null counts as a store.
TEST(SeenDecodeTest, AcceptsWhatTheFormAllowsAndRejectsTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"names in other case", R"({"JOBS":{"k":{"Refs":{"r":"20240101"}}}})", true},
      {"unknown members of any type",
       R"({"v":[1,{"a":null}],"jobs":{"k":{"x":{"y":[]},"refs":{}}}})", true},
      {"null document", "null", true},
      {"null jobs", R"({"jobs":null})", true},
      {"day null", R"({"jobs":{"k":{"refs":{"r":null}}}})", true},
      {"not JSON", "{\"jobs\":", false},
      {"trailing text", R"({"jobs":{}} x)", false},
      {"an array", "[]", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeSeen(c.bytes).has_value(), c.ok) << c.name;
  }
  auto folded = decodeSeen(R"({"JOBS":{"k":{"Refs":{"r":"20240101"}}}})");
  EXPECT_EQ(folded->Jobs.at("k")->Refs.Day("r"), "20240101");
  // A repeated job replaces the earlier one as a whole, so "a" is gone, and a repeated reference
  // takes its last day, "3".
  auto repeated = decodeSeen(R"({"jobs":{"k":{"refs":{"a":"1"}},"k":{"refs":{"b":"2","b":"3"}}}})");
  EXPECT_EQ(repeated->Jobs.at("k")->Refs, (RefMap{{"b", "3"}}));
}

// One value of the wrong type costs that value only, never the rest of the store.
TEST(SeenDecodeTest, AWronglyTypedValueCostsOnlyItself) {
  // Stands before the odd member in the same object, so losing either of its references would show
  // that the bad value had spoiled what was already read.
  const std::string good = R"("good":{"refs":{"a":"20240101","b":"20240102"}})";
  struct Case {
    const char* name;
    std::string bad;  // a member of "jobs" holding one odd value
    // Depends on the level that is wrong: a bad day becomes "" and its neighbours are still read,
    // bad refs give an empty map with RefsNull false, and a bad entry gives an empty map with
    // RefsNull true.
    std::optional<jobSeen> want;
  };
  const std::vector<Case> cases = {
      {"day as number", R"("k":{"refs":{"r":20240101,"s":"20240103"}})",
       jobSeen{{{"r", ""}, {"s", "20240103"}}, false}},
      {"day as object", R"("k":{"refs":{"r":{"d":"1"},"s":"20240103"}})",
       jobSeen{{{"r", ""}, {"s", "20240103"}}, false}},
      {"refs as array", R"("k":{"refs":[1,2]})", jobSeen{{}, false}},
      {"entry as number", R"("k":1)", jobSeen{{}, true}},
      {"entry as array", R"("k":["x"])", jobSeen{{}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeSeen("{\"jobs\":{" + good + "," + c.bad + "}}");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Jobs.at("good"), (jobSeen{{{"a", "20240101"}, {"b", "20240102"}}, false}));
    EXPECT_EQ(got->Jobs.at("k"), c.want);
  }
  // Here "jobs" itself has the wrong type: it reads as no jobs, and the references before it
  // survive.
  auto odd_jobs = decodeSeen(R"({"refs":{"r":"20240101"},"jobs":"x"})");
  ASSERT_TRUE(odd_jobs);
  EXPECT_TRUE(odd_jobs->Jobs.empty());
  EXPECT_EQ(odd_jobs->UnclaimedLegacyRefs, (RefMap{{"r", "20240101"}}));
}

TEST(SeenDecodeTest, ReadsEveryStringFormAndRepairsBrokenText) {
  struct Case {
    const char* name;
    // Pasted unchanged into the JSON text, so a malformed string here makes the whole document
    // malformed.
    std::string ref_json;             // a reference as written in the file, quotes included
    std::optional<std::string> want;  // the reference read, or none: not a store
  };
  // The "other escapes" case passes its length, 10, because its text holds a NUL byte, at which
  // conversion from a plain literal would stop.
  const std::vector<Case> cases = {
      {"plain", R"("a3f0-1#1")", "a3f0-1#1"},
      {"short escapes", R"("q\"b\\s\/\b\f\n\r\t")", "q\"b\\s/\b\f\n\r\t"},
      {"our escapes", R"("\u003cA\u0026B\u003e")", "<A&B>"},
      {"other escapes", R"("\u00e9\u20AC\u2028\u0000x")",
       std::string("\xc3\xa9\xe2\x82\xac\xe2\x80\xa8\0x", 10)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"raw UTF-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      // Broken text inside a string reads as U+FFFD, one for each bad byte.
      {"lone surrogate", R"("\ud800x\udc00")", "\xef\xbf\xbdx\xef\xbf\xbd"},
      {"invalid byte", "\"a\xff\"", "a\xef\xbf\xbd"},
      {"overlong form", "\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut sequence", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"bad escape", R"("\x")", std::nullopt},
      {"bad hex", R"("\u12g4")", std::nullopt},
      {"control character", "\"a\x01\"", std::nullopt},
      {"unterminated", "\"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each string is read from a compact text and from one with spaces, tabs and both kinds of
    // line end between the tokens; the result must not depend on the layout.
    for (const std::string& text :
         {"{\"jobs\":{\"k\":{\"refs\":{" + c.ref_json + ":\"20240101\"}}}}",
          "{\n  \"jobs\" :\t{\r\n\"k\": { \"refs\": { " + c.ref_json +
              " : \"20240101\" } } } }\n"}) {
      auto got = decodeSeen(text);
      ASSERT_EQ(got.has_value(), c.want.has_value());
      if (!got) continue;
      ASSERT_TRUE(got->Jobs.at("k"));
      EXPECT_EQ(got->Jobs.at("k")->Refs, (RefMap{{*c.want, "20240101"}}));
    }
  }

  // Unknown members nested deeper than any store are skipped, not refused.
  std::string deep = "{\"refs\":{\"r\":\"20240101\"},\"x\":";
  // Opens 200 objects inside "x". The next line closes them with 200 braces and the document with
  // one more, so the text is valid and depth alone is being tried.
  for (int i = 0; i < 200; ++i) deep += "{\"v\":";
  deep += "null" + std::string(200, '}') + "}";
  auto legacy = decodeLegacySeen(deep);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Refs, (RefMap{{"r", "20240101"}}));
}

// Both loads count as a normal start: an empty store and not a word in the log. The second file is
// cut off in the middle of an entry.
TEST_F(SeenStoreTest, MissingOrBrokenFileGivesAnEmptyStore) {
  const config::Config cfg = config::Default();
  EXPECT_EQ(loadSeen(cfg), newSeenStore());
  WriteStore("{\"jobs\": {\"k\": ");
  EXPECT_EQ(loadSeen(cfg), newSeenStore());
  EXPECT_EQ(Logged(), "");
}

TEST_F(SeenStoreTest, SingleJobLayoutGoesToTheFirstJobOfTheFirstConnection) {
  config::Config cfg = config::Default();
  cfg.TallyConnections = {Connection("Head office", {Job("Acme", "https://h/1"), Job("B", "")}),
                          Connection("Branch", {Job("C", "")})};
  WriteStore(
      R"({"refs":{"a":"20240301","b":"20240301","c":"20240302","d":"20240303","e":"20240304"}})");
  seenStore store = loadSeen(cfg);
  const std::string key = "Head office::Acme::Day Book::https://h/1";
  // Only the receiving job gets an entry; loading does not create empty ones for the other
  // configured jobs.
  ASSERT_EQ(store.Jobs.size(), 1u);
  EXPECT_EQ(store.Jobs.at(key)->Refs.size(), 5u);
  EXPECT_TRUE(store.UnclaimedLegacyRefs.empty());
  EXPECT_NE(Logged().find("seen-refs: migrated 5 legacy dedup entries to job \"" + key + "\""),
            std::string::npos);
}

// Only the first connection counts. It has no jobs here, so the references wait in
// UnclaimedLegacyRefs, although the second connection has a job that could hold them.
TEST_F(SeenStoreTest, SingleJobLayoutWithoutATakerIsKeptUntilAJobAppears) {
  config::Config cfg = config::Default();
  cfg.TallyConnections = {Connection("Empty", {}), Connection("Branch", {Job("C", "W")})};
  WriteStore(R"({"refs":{"a":"20240301","b":"20240301"}})");

  seenStore store = loadSeen(cfg);
  EXPECT_EQ(store.UnclaimedLegacyRefs.size(), 2u);
  EXPECT_TRUE(store.Jobs.empty());
  EXPECT_NE(Logged().find("seen-refs: found 2 legacy dedup entries but no configured job to "
                          "attribute them to — left on disk untouched"),
            std::string::npos);

  // A pass of the second connection's job saves; the references stay in the file.
  store.job("Branch::C::Day Book::W").Refs.Put("x", "20240305");
  ASSERT_TRUE(saveSeen(store));
  // The saved file now has both "jobs" and the top-level "refs", and loading it again must neither
  // drop the unclaimed references nor give them to the Branch job.
  EXPECT_EQ(loadSeen(cfg), store);

  // Once the first connection has a job, it takes them beside what it had.
  cfg.TallyConnections[0].Jobs = {Job("Acme", "U")};
  seenStore adopted = loadSeen(cfg);
  EXPECT_TRUE(adopted.UnclaimedLegacyRefs.empty());
  EXPECT_EQ(adopted.Jobs.at("Empty::Acme::Day Book::U")->Refs.size(), 2u);
  EXPECT_EQ(adopted.Jobs.at("Branch::C::Day Book::W")->Refs.size(), 1u);
  EXPECT_NE(Logged().find("migrated 2 legacy dedup entries to job \"Empty::Acme::Day Book::U\""),
            std::string::npos);
}

// A legacy key is the current key without its webhook part, so jobs that differ only in webhook
// share one. The entry moves whole to a single job, and the legacy key disappears.
TEST_F(SeenStoreTest, EntriesUnderLegacyJobKeysMoveToTheCurrentKey) {
  struct Case {
    const char* name;
    std::string file;
    // A null entry counts as 0 here, the same as an empty one, so these cases check which keys
    // exist and how many references each has, not whether an entry is null.
    std::map<std::string, std::size_t> want;  // key -> references after loading
    std::string logged;                       // empty: no migration line
  };
  const std::string legacy = "A::Acme::Day Book";
  const std::vector<Case> cases = {
      {"moved to the first job of that legacy key",
       R"({"jobs":{"A::Acme::Day Book":{"refs":{"r1":"20240301","r2":"20240301"}}}})",
       {{legacy + "::W", 2}},
       "seen-refs: migrated 2 dedup entries from legacy key \"A::Acme::Day Book\" to "
       "\"A::Acme::Day Book::W\""},
      {"empty legacy entry stays",
       R"({"jobs":{"A::Acme::Day Book":{"refs":{}}}})",
       {{legacy, 0}},
       ""},
      {"null legacy entry stays", R"({"jobs":{"A::Acme::Day Book":null}})", {{legacy, 0}}, ""},
      {"a job whose key is taken, even by null, passes it on",
       R"({"jobs":{"A::Acme::Day Book":{"refs":{"r1":"20240301"}},"A::Acme::Day Book::W":null}})",
       {{legacy + "::W", 0}, {legacy + "::V", 1}},
       "seen-refs: migrated 1 dedup entries from legacy key \"A::Acme::Day Book\" to "
       "\"A::Acme::Day Book::V\""},
  };
  config::Config cfg = config::Default();
  // Two jobs sharing one legacy key: the first in order that needs it takes it.
  cfg.TallyConnections = {Connection("A", {Job("Acme", "W"), Job("Acme", "V")})};
  for (const Case& c : cases) {
    // Each case logs to a file of its own, so a migration line from an earlier case cannot satisfy
    // or upset a later one.
    logx::Init(data_.path() / (std::string(c.name) + ".log"));
    WriteStore(c.file);
    seenStore store = loadSeen(cfg);
    std::map<std::string, std::size_t> got;
    for (const auto& [key, entry] : store.Jobs) got[key] = entry ? entry->Refs.size() : 0;
    EXPECT_EQ(got, c.want) << c.name;
    const std::string log = ReadFileForTest(data_.path() / (std::string(c.name) + ".log"));
    if (c.logged.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    }
  }
}

// Loading keeps null entries as they are; job() is what turns one into a real, empty entry.
TEST_F(SeenStoreTest, NullEntryIsReplacedWhenItsJobTakesIt) {
  WriteStore(R"({"jobs":{"k":null,"n":{"refs":null}}})");
  seenStore store = loadSeen(config::Default());
  ASSERT_TRUE(store.Jobs.contains("k"));
  EXPECT_FALSE(store.Jobs.at("k").has_value());
  EXPECT_TRUE(store.job("k").Refs.empty());
  EXPECT_TRUE(store.Jobs.at("k").has_value());
  EXPECT_TRUE(store.Jobs.at("n")->RefsNull);
  // Called only for its effect: it clears RefsNull, so this entry is then written as "refs": {}
  // instead of null.
  store.job("n");
  EXPECT_EQ(encodeSeen(store),
            "{\n  \"jobs\": {\n    \"k\": {\n      \"refs\": {}\n    },\n    "
            "\"n\": {\n      \"refs\": {}\n    }\n  }\n}");
}

// A number beyond a double anywhere in the file once made it "not JSON", and
// the pass then saved an almost empty store over every other job's references.
TEST_F(SeenStoreTest, ANumberBeyondADoubleCostsNoReference) {
  const config::Config cfg = config::Default();
  // 400 digits, while the largest double has 309, so the value cannot be held as a finite number.
  const std::string nines(400, '9');
  // A second job that no case touches. It comes after the huge number in the first three files and
  // before it in the last, so reading must carry on past the number as well as keep what came
  // earlier.
  const std::string other = R"("j":{"refs":{"b":"20240302"}})";
  struct Case {
    const char* name;
    std::string file;
    RefMap want_k;
  };
  const std::vector<Case> cases = {
      {"unknown member at the top",
       R"({"note":1e400,"jobs":{"k":{"refs":{"a":"20240301"}},)" + other + "}}",
       {{"a", "20240301"}}},
      {"unknown member of an entry",
       R"({"jobs":{"k":{"note":-1e400,"refs":{"a":"20240301"}},)" + other + "}}",
       {{"a", "20240301"}}},
      {"a day written as a huge number",
       R"({"jobs":{"k":{"refs":{"a":)" + nines + R"(,"c":"20240303"}},)" + other + "}}",
       {{"a", ""}, {"c", "20240303"}}},
      {"inside an unknown list",
       R"({"jobs":{)" + other + R"(,"k":{"refs":{},"x":[1e400,{"y":2E+999}]}}})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStore(c.file);
    seenStore store = loadSeen(cfg);
    ASSERT_TRUE(store.Jobs.contains("k"));
    EXPECT_EQ(store.Jobs.at("k")->Refs, c.want_k);
    store.job("new").Refs.Put("n", "20240310");
    // The limit for 10 March 2024 is 20240209, so pruning removes neither j's reference nor the
    // new one. A day read as "" would be pruned, which is why "k" is not compared after the save.
    ASSERT_TRUE(persistSeen(store, cfg, At(2024, 3, 10)));
    auto saved = decodeSeen(ReadFileForTest(seenPath()));
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->Jobs.contains("j"));
    EXPECT_EQ(saved->Jobs.at("j")->Refs, (RefMap{{"b", "20240302"}}));
    EXPECT_EQ(saved->Jobs.at("new")->Refs, (RefMap{{"n", "20240310"}}));
  }

  // The early single-job layout too.
  WriteStore(R"({"note":1e400,"refs":{"r":"20240301"}})");
  // Built in a lambda so that the config can be const once its connection is set.
  const config::Config one = [] {
    config::Config c = config::Default();
    c.TallyConnections = {Connection("A", {Job("Acme", "https://h/w")})};
    return c;
  }();
  const seenStore adopted = loadSeen(one);
  const std::string key = one.TallyConnections[0].JobKey(one.TallyConnections[0].Jobs[0]);
  ASSERT_TRUE(adopted.Jobs.contains(key));
  EXPECT_EQ(adopted.Jobs.at(key)->Refs, (RefMap{{"r", "20240301"}}));
}

TEST_F(SeenStoreTest, SaveReplacesTheFileWhole) {
  // A small store, and one whose file is written in many pieces (references
  // on both sides of every piece's end, legacy ones in the last).
  seenStore small = newSeenStore();
  small.job("k").Refs.Put("r", "20240301");
  seenStore large = newSeenStore();
  // Gives "a" 10000 references, "b" 20000 and the unclaimed map 6000. The "<&>" in each grows from
  // 3 to 18 bytes when escaped, so the ends of pieces can fall inside escapes too.
  for (int i = 0; i < 30000; ++i) {
    const std::string ref = "Sales/" + std::to_string(i) + "<&>";
    large.job(i % 3 == 0 ? "a" : "b").Refs.Put(ref, "20240301");
    if (i % 5 == 0) large.UnclaimedLegacyRefs.Put(ref, "20240101");
  }
  large.Jobs["gone"] = std::nullopt;
  for (const seenStore* store : {&small, &large}) {
    ASSERT_TRUE(saveSeen(*store));
    const std::string saved = ReadFileForTest(seenPath());
    // The file must match encodeSeen byte for byte, however many pieces it was written in.
    EXPECT_EQ(saved, encodeSeen(*store));
    auto back = decodeSeen(saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *store);
    EXPECT_FALSE(std::filesystem::exists(seenPath().string() + ".tmp"));
    // Looks for leftovers under any other temporary name too, not just the store's own name with
    // ".tmp" added.
    for (const auto& entry : std::filesystem::directory_iterator(data_.path())) {
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
  }
}

// Two processes end their passes one after the other, each having loaded the
// store before the other saved: both keep what they recorded, and neither
// save fails. A pass whose file nobody touched saves its own store as it is.
TEST_F(SeenStoreTest, PassesEndingTogetherBothKeepWhatTheyRecorded) {
  const config::Config cfg = config::Default();
  const auto now = At(2024, 3, 10);
  WriteStore(R"({"jobs":{"k":{"refs":{"old":"20240301","both":"20240302"}}}})");
  seenStore first = loadSeen(cfg);
  // Loaded before either store is saved, so both start from the same file and neither knows what
  // the other will record.
  seenStore second = loadSeen(cfg);
  first.job("k").Refs.Put("a", "20240310");
  first.job("k").Refs.Put("both", "20240310");
  first.job("j").Refs.Put("ja", "20240310");
  second.job("k").Refs.Put("b", "20240310");
  // An entry without a value has to come through the merge as well.
  second.Jobs["n"] = std::nullopt;

  ASSERT_TRUE(persistSeen(first, cfg, now));
  // The file has changed since second was loaded, so its contents are merged in. For "both",
  // second still holds 20240302 and the file has 20240310; the later day wins. Job "j", known only
  // from the file, is kept.
  ASSERT_TRUE(persistSeen(second, cfg, now));
  auto saved = decodeSeen(ReadFileForTest(seenPath()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(
      saved->Jobs.at("k")->Refs,
      (RefMap{{"a", "20240310"}, {"b", "20240310"}, {"both", "20240310"}, {"old", "20240301"}}));
  EXPECT_EQ(saved->Jobs.at("j")->Refs, (RefMap{{"ja", "20240310"}}));
  EXPECT_FALSE(saved->Jobs.at("n").has_value());

  // Unchanged since the load: what this pass holds is what is written, pruned.
  seenStore third = loadSeen(cfg);
  // Shows that no merge takes place when the file is unchanged: merging would bring "old" back
  // from the file.
  third.job("k").Refs.Erase("old");
  // Older than the limit of 20240209, so persistSeen has to prune it before writing.
  third.job("k").Refs.Put("stale", "20240101");
  ASSERT_TRUE(persistSeen(third, cfg, now));
  // Encoded after the call on purpose: persistSeen prunes the store it is given, so third now
  // matches the file and no longer holds "stale".
  EXPECT_EQ(ReadFileForTest(seenPath()), encodeSeen(third));
  EXPECT_FALSE(third.job("k").Refs.contains("stale"));
  EXPECT_FALSE(third.job("k").Refs.contains("old"));
}

}  // namespace
}  // namespace fernwick::syncer
