#include "cwlogs/json_line.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "base/json_escape.hpp"
#include "cwlogs/api.hpp"

namespace cwlogs {
namespace {

using namespace std::string_literals;

constexpr std::array<std::string_view, 3> kNames = {"instance", "image", "level"};

// An object `levels` deep: arrays inside it, or objects.
std::string Nested(int levels) {
  const auto inner = static_cast<size_t>(levels - 1);
  return "{\"a\":" + std::string(inner, '[') + std::string(inner, ']') + "}";
}
std::string NestedObjects(int levels) {
  std::string s;
  for (int i = 1; i < levels; ++i) s += "{\"a\":";
  return s + "{}" + std::string(static_cast<size_t>(levels - 1), '}');
}

struct Case {
  std::string text;
  bool object;
  bool metrics = false;
  uint8_t named = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class Scan : public testing::TestWithParam<Case> {};

TEST_P(Scan, Verdict) {
  const Case& c = GetParam();
  const JsonLine got = ScanJsonLine(c.text, kNames);
  EXPECT_EQ(got.object, c.object);
  EXPECT_EQ(got.metrics, c.metrics);
  EXPECT_EQ(got.named, c.named);
}

const std::string kMetrics =
    R"({"_aws":{"Timestamp":1574109732004,"CloudWatchMetrics":[{"Namespace":"lambda-function-metrics",)"
    R"("Dimensions":[["functionVersion"]],"Metrics":[{"Name":"time","Unit":"Milliseconds"}]}]},)"
    R"("functionVersion":"$LATEST","time":100,"requestId":"989ffbf8-9ace-4817-a57c-e4dd734019ee"})";

INSTANTIATE_TEST_SUITE_P(
    Objects, Scan,
    testing::Values(Case{"{}", true}, Case{" \t{ }\r\n", true}, Case{"\v\f{}\f", true},
                    Case{R"({"a":{"b":[1,-2.5e+10,0,true,false,null,"x"]}})", true},
                    Case{R"({"big":123456789012345678901234567890.000001E-400})", true},
                    Case{R"({"u":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t","é":"ü€😀"})", true},
                    Case{R"({"a":1,"a":2})", true}, Case{Nested(64), true},
                    Case{NestedObjects(64), true},
                    Case{R"({"level":"WARN","image":1})", true, false, 6},
                    Case{R"({"le\u0076el":0,"x":{"instance":1}})", true, false, 4}));

INSTANTIATE_TEST_SUITE_P(
    NotObjects, Scan,
    testing::Values(
        Case{"", false}, Case{"   ", false}, Case{"[1]", false}, Case{"1", false},
        Case{R"("s")", false}, Case{"null", false}, Case{"{}{}", false}, Case{"{} x", false},
        Case{"x {}", false}, Case{R"({"a":1)", false}, Case{R"({"a":1,})", false},
        Case{R"({"a" 1})", false}, Case{"{a:1}", false}, Case{R"({"a":01})", false},
        Case{R"({"a":1.})", false}, Case{R"({"a":.5})", false}, Case{R"({"a":1e})", false},
        Case{R"({"a":+1})", false}, Case{R"({"a":tru})", false}, Case{R"({"a":[1,]})", false},
        Case{R"({"a":"\x"})", false}, Case{R"({"a":"\u12"})", false}, Case{"{\"a\":\"\t\"}", false},
        Case{"{\"a\":\"\xff\"}", false}, Case{"{\"a\":\"\xc3\"}", false},
        Case{"{\"a\":\"\xed\xa0\x80\"}", false}, Case{R"({"a":"\ud800"})", false},
        Case{R"({"a":"\udc00\ud800"})", false}, Case{R"({"a":"\ud800\u0041"})", false},
        Case{Nested(65), false}, Case{NestedObjects(65), false}, Case{NestedObjects(200), false},
        Case{"{\"a\":1}\0"s, false}, Case{"{\"a\":\"x\"}\xc2\xa0", false}));

INSTANTIATE_TEST_SUITE_P(
    Metrics, Scan,
    testing::Values(Case{kMetrics, true, true},
                    Case{R"({"level":"DEBUG","_aws":{"CloudWatchMetrics":[]}})", true, true, 4},
                    Case{R"({"_a\u0077s":{"CloudWatch\u004detrics":[]}})", true, true},
                    // Not EMF: no array, not an object, not at the top, the last "_aws" not one.
                    Case{R"({"_aws":{"CloudWatchMetrics":{}}})", true},
                    Case{R"({"_aws":[{"CloudWatchMetrics":[]}]})", true},
                    Case{R"({"x":{"_aws":{"CloudWatchMetrics":[]}}})", true},
                    Case{R"({"_aws":{"x":{"CloudWatchMetrics":[]}}})", true},
                    Case{R"({"_aws":{"CloudWatchMetrics":[]},"_aws":{}})", true},
                    Case{R"({"_aws":{"CloudWatchMetrics":[],"CloudWatchMetrics":0}})", true},
                    Case{R"({"_aws":{}})", true},
                    Case{R"({"_aws":{"CloudWatchMetrics":[]}} x)", false}));

// An envelope that embeds reads the verdict; one that does not, never.
TEST(FormOf, OnlyAnEmbeddingEnvelopeEmbeds) {
  const std::vector<Envelope::Member> members = {
      {"instance", "h"}, {"image", "a:1"}, {"level", "INFO"}};
  const Envelope embed(members, "message", true);
  const Envelope plain(members, "message", false);
  EXPECT_EQ(embed.FormOf("{}").kind, MessageForm::kObject);
  EXPECT_EQ(embed.FormOf("[]").kind, MessageForm::kString);
  const MessageForm metrics = embed.FormOf(R"({"image":"x","_aws":{"CloudWatchMetrics":[]}})");
  EXPECT_EQ(metrics.kind, MessageForm::kMetrics);
  EXPECT_EQ(metrics.own, 2);
  EXPECT_EQ(plain.FormOf("{}").kind, MessageForm::kString);
  EXPECT_EQ(plain.head(), embed.head());
}

// The message of each form, its size, its escaped form and the body's bound.
TEST(EmbeddedMessage, AsSent) {
  const Envelope envelope({{"instance", "h<1>"}, {"image", "a:1"}, {"level", "INFO"}}, "message",
                          true);
  const std::string object_head =
      R"({"instance":"h\u003c1\u003e","image":"a:1","level":"INFO","message":)";
  struct Want {
    std::string text;
    std::string message;
  };
  const Want wants[] = {
      {" {\"a\" : 1.50, \"<\":\"\\u00e9\"}\r", object_head + "{\"a\" : 1.50, \"<\":\"\\u00e9\"}}"},
      {"[1]", object_head + "\"[1]\"}"},
      {R"({ "level":"WARN","_aws":{"CloudWatchMetrics":[]}})",
       R"({"instance":"h\u003c1\u003e","image":"a:1", "level":"WARN","_aws":{"CloudWatchMetrics":[]}})"},
      {R"({"image":0,"instance":1,"level":2,"_aws":{"CloudWatchMetrics":[]}})",
       R"({"image":0,"instance":1,"level":2,"_aws":{"CloudWatchMetrics":[]}})"},
  };
  for (const Want& w : wants) {
    const EventPtr e = InputLogEvent::Make(w.text, 7, nullptr, envelope.FormOf(w.text));
    std::string message;
    AppendMessage(&message, &envelope, *e);
    EXPECT_EQ(message, w.message) << w.text;
    EXPECT_EQ(MessageSize(&envelope, *e), message.size()) << w.text;
    std::string escaped;
    base::AppendJsonEscaped(&escaped, message);
    std::string got;
    AppendEscapedMessage(&got, &envelope, *e);
    EXPECT_EQ(got, escaped) << w.text;
    EXPECT_GE(EscapedMessageBound(&envelope, *e), got.size()) << w.text;
  }
  // A piece of a cut line stays a string whatever it holds.
  const EventPtr piece = InputLogEvent::Make("{}", 7, nullptr, {MessageForm::kPiece});
  std::string message;
  AppendMessage(&message, &envelope, *piece);
  EXPECT_EQ(message, object_head + "\"{}\"}");
}

}  // namespace
}  // namespace cwlogs
