#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aws/service_error.hpp"
#include "base/json_escape.hpp"
#include "base/quote.hpp"
#include "common/stderr_capture.hpp"
#include "logger/errors.hpp"
#include "logger/fake_client.hpp"
#include "logger/logger.hpp"

namespace logger {

// Reaches the Logger's upload internals.
class LoggerTestPeer {
 public:
  explicit LoggerTestPeer(Logger* l) : l_(l) {}
  void flush(std::span<const cwlogs::EventPtr> events, const bool* debug) {
    l_->flush(events, debug);
  }
  void flushReleasing(std::span<cwlogs::EventPtr> events, const bool* debug) {
    l_->flushReleasing(events, debug);
  }
  AttemptResult putBatch(const bool* debug, cwlogs::PutLogEventsRequest* request) {
    return l_->putBatch(debug, request);
  }
  void failBatch(std::span<const cwlogs::EventPtr> batch) { l_->failBatch(batch); }
  const cwlogs::Envelope*& envelope() { return l_->envelope_; }
  std::optional<std::string>& sequenceToken() { return l_->sequenceToken; }
  TrierClock& trierClock() { return l_->trierClock_; }
  // A pacer of `n` slots per `period` in place of the logger's.
  std::shared_ptr<RateLimiter> setPacer(size_t n, std::chrono::nanoseconds period) {
    l_->pacer_ = std::make_shared<RateLimiter>(n, period);
    return l_->pacer_;
  }
  static void setDumpWriter(bool (*w)(std::string_view)) { Logger::dumpWriter_ = w; }

 private:
  Logger* l_;
};

namespace {

using namespace std::chrono_literals;
using qla_test::Accept;
using qla_test::Fail;
using qla_test::FailPlain;
using qla_test::FakeClient;
using qla_test::Throw;

constexpr char kGroup[] = "quarlen/test";
constexpr char kStream[] = "app";

using qla_test::StderrCapture;

// A wall clock that moves only when told or when slept on.
struct FakeTime {
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  std::vector<std::chrono::nanoseconds> waits;
  TrierClock clock() {
    return {[this] { return now; },
            [this](std::chrono::nanoseconds d) {
              waits.push_back(d);
              now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
            },
            nullptr};
  }
};

std::vector<cwlogs::EventPtr> MakeEvents(size_t n, size_t message_size = 10) {
  std::vector<cwlogs::EventPtr> events;
  events.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Appended rather than "e" + std::to_string(i): GCC 12 at -O3 reports a
    // false -Wrestrict overlap inside operator+(const char*, string&&).
    std::string m = "e";
    m += std::to_string(i);
    if (m.size() < message_size) m.append(message_size - m.size(), 'x');
    events.push_back(cwlogs::InputLogEvent::Make(m, 1000 + static_cast<int64_t>(i)));
  }
  return events;
}

class UploadTest : public testing::Test {
 protected:
  void SetUp() override { Build(Options{}); }
  void TearDown() override { logger_->Close(); }

  // Replaces the logger by one built with `options` (and a fresh client).
  void UseOptions(const Options& options) {
    logger_->Close();
    Build(options);
  }

  void Build(const Options& options) {
    auto client = std::make_unique<FakeClient>();
    fake_ = client.get();
    ASSERT_FALSE(NewLogger(std::move(client), kGroup, kStream, "INFO", 1s, "app:1", "host", &debug_,
                           options, &logger_));
    peer_.emplace(logger_.get());
    peer_->trierClock() = time_.clock();
    // Most tests hand flush events of their own making: their texts go out
    // as the messages, without the envelope lines get.
    envelope_ = peer_->envelope();
    peer_->envelope() = nullptr;
  }

  // Flushes `events` with the real pacer; returns when each put started,
  // counted from the start of the flush.
  std::vector<std::chrono::steady_clock::duration> PutStarts(
      const std::vector<cwlogs::EventPtr>& events) {
    std::vector<std::chrono::steady_clock::duration> starts;
    std::chrono::steady_clock::time_point begin;
    fake_->put_default = [&](const cwlogs::PutLogEventsRequest&, cwlogs::PutLogEventsResult*) {
      starts.push_back(std::chrono::steady_clock::now() - begin);
      return base::Error();
    };
    begin = std::chrono::steady_clock::now();
    peer_->flush(events, &debug_);
    return starts;
  }

  cwlogs::PutLogEventsRequest Request(std::span<const cwlogs::EventPtr> events,
                                      std::optional<std::string> token) {
    cwlogs::PutLogEventsRequest r;
    r.logEvents = events;
    r.logGroupName = kGroup;
    r.logStreamName = kStream;
    r.sequenceToken = std::move(token);
    return r;
  }

  // The batch sizes that the client was sent, in call order.
  std::vector<size_t> SentSizes() const {
    std::vector<size_t> sizes;
    for (const auto& c : fake_->puts) sizes.push_back(c.events.size());
    return sizes;
  }

  bool debug_ = false;
  FakeTime time_;
  const cwlogs::Envelope* envelope_ = nullptr;  // the logger's own
  FakeClient* fake_ = nullptr;
  std::unique_ptr<Logger> logger_;
  std::optional<LoggerTestPeer> peer_;
};

// ---- putBatch: every row of the outcome table ----

enum class Want { kNone, kClientError, kFreshRetry };

struct OutcomeCase {
  const char* name;
  qla_test::PutReply reply;
  std::vector<base::Error> group_replies;
  std::vector<base::Error> stream_replies;
  std::string want_stderr;
  Want want;
  bool want_retry;
  std::optional<std::string> want_request_token;  // request sent with "old"
  std::optional<std::string> want_logger_token;   // logger held "held"
  std::vector<std::string> want_creates;          // the create calls, in order
};

base::Error ServiceErr(std::string code, std::string message, base::Error cause = {}) {
  return aws::ServiceError::Make(std::move(code), std::move(message), std::move(cause));
}

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class PutBatchOutcome : public UploadTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(PutBatchOutcome, WritesAndResults) {
  const OutcomeCase& c = GetParam();
  fake_->put_replies.push_back(c.reply);
  for (const auto& e : c.group_replies) fake_->group_replies.push_back(e);
  for (const auto& e : c.stream_replies) fake_->stream_replies.push_back(e);
  peer_->sequenceToken() = "held";
  auto events = MakeEvents(3);
  auto request = Request(events, "old");

  StderrCapture capture;
  AttemptResult r = peer_->putBatch(&debug_, &request);
  const std::string out = capture.Release();

  EXPECT_EQ(out, c.want_stderr);
  EXPECT_EQ(r.retry, c.want_retry);
  EXPECT_FALSE(!r.error && r.retry) << "success must never ask for a retry";
  switch (c.want) {
    case Want::kNone:
      EXPECT_FALSE(r.error) << r.error.Text();
      break;
    case Want::kClientError: {
      ASSERT_TRUE(r.error);
      // The very error the client returned.
      EXPECT_TRUE(r.error.As<aws::ServiceError>() != nullptr || out.starts_with("unexpected"));
      break;
    }
    case Want::kFreshRetry:
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error.Text(), "retry");
      EXPECT_EQ(r.error.As<aws::ServiceError>(), nullptr);
      break;
  }
  EXPECT_EQ(request.sequenceToken, c.want_request_token);
  EXPECT_EQ(peer_->sequenceToken(), c.want_logger_token);
  // The request's events are sent as they are, by reference.
  ASSERT_EQ(fake_->puts.size(), 1u);
  EXPECT_EQ(fake_->puts[0].events.front(), events.front().get());
  const std::vector<std::string> creates(fake_->calls.begin() + 1, fake_->calls.end());
  EXPECT_EQ(creates, c.want_creates);
  for (const auto& g : fake_->groups) EXPECT_EQ(g, kGroup);
  for (const auto& [g, st] : fake_->streams) {
    EXPECT_EQ(g, kGroup);
    EXPECT_EQ(st, kStream);
  }
}

const base::Error kExists =
    ServiceErr("ResourceAlreadyExistsException", "Log group already exists");
const base::Error kDenied = ServiceErr("AccessDeniedException", "no");
const base::Error kThrottled = ServiceErr("ThrottlingException", "Rate exceeded");

INSTANTIATE_TEST_SUITE_P(
    Rows, PutBatchOutcome,
    testing::Values(
        OutcomeCase{"SuccessTakesReplyToken",
                    Accept("next-1"),
                    {},
                    {},
                    "",
                    Want::kNone,
                    false,
                    "old",
                    "next-1",
                    {}},
        OutcomeCase{"SuccessWithoutTokenClearsIt",
                    Accept(std::nullopt),
                    {},
                    {},
                    "",
                    Want::kNone,
                    false,
                    "old",
                    std::nullopt,
                    {}},
        OutcomeCase{"InvalidParameterGivesUp",
                    Fail("InvalidParameterException", "Log event too large"),
                    {},
                    {},
                    "aws error InvalidParameterException Log event too large <nil>\n",
                    Want::kClientError,
                    false,
                    "old",
                    "held",
                    {}},
        OutcomeCase{"ErrorLineShowsCauseText",
                    Fail("InvalidParameterException", "bad", base::Error::New("line1\nline2")),
                    {},
                    {},
                    "aws error InvalidParameterException bad line1\nline2\n",
                    Want::kClientError,
                    false,
                    "old",
                    "held",
                    {}},
        // The message says what is missing: the stream alone, or the group
        // (then the stream); a message that says neither leaves the group in
        // doubt. "Already exists" is no failure.
        OutcomeCase{"StreamMissingCreatesTheStreamOnly",
                    Fail("ResourceNotFoundException", "The specified log stream does not exist."),
                    {},
                    {},
                    "group or stream not found, creating...\n",
                    Want::kFreshRetry,
                    true,
                    "old",
                    "held",
                    {"CreateLogStream"}},
        OutcomeCase{"StreamNamedInAnyCase",
                    Fail("ResourceNotFoundException", "Log Stream does not exist"),
                    {},
                    {kExists},
                    "group or stream not found, creating...\n",
                    Want::kFreshRetry,
                    true,
                    "old",
                    "held",
                    {"CreateLogStream"}},
        OutcomeCase{"GroupMissingCreatesGroupThenStream",
                    Fail("ResourceNotFoundException", "The specified log group does not exist."),
                    {},
                    {},
                    "group or stream not found, creating...\n",
                    Want::kFreshRetry,
                    true,
                    "old",
                    "held",
                    {"CreateLogGroup", "CreateLogStream"}},
        OutcomeCase{"NeitherNamedCreatesBoth",
                    Fail("ResourceNotFoundException", "x"),
                    {kExists},
                    {},
                    "group or stream not found, creating...\n",
                    Want::kFreshRetry,
                    true,
                    "old",
                    "held",
                    {"CreateLogGroup", "CreateLogStream"}},
        OutcomeCase{
            "StreamCreationFindsTheGroupMissingToo",
            Fail("ResourceNotFoundException", "The specified log stream does not exist."),
            {},
            {ServiceErr("ResourceNotFoundException", "The specified log group does not exist.")},
            "group or stream not found, creating...\n",
            Want::kFreshRetry,
            true,
            "old",
            "held",
            {"CreateLogStream", "CreateLogGroup", "CreateLogStream"}},
        OutcomeCase{"BothCreationsFail",
                    Fail("ResourceNotFoundException", "x"),
                    {kDenied},
                    {kDenied},
                    "group or stream not found, creating...\ncreate group err: "
                    "AccessDeniedException: no\n"
                    "create stream err: AccessDeniedException: no\n",
                    Want::kFreshRetry,
                    true,
                    "old",
                    "held",
                    {"CreateLogGroup", "CreateLogStream"}},
        OutcomeCase{"ThrottledGroupLeavesTheStreamForLater",
                    Fail("ResourceNotFoundException", "The specified log group does not exist."),
                    {kThrottled},
                    {},
                    "group or stream not found, creating...\ncreate group err: "
                    "ThrottlingException: Rate exceeded\n",
                    Want::kFreshRetry,
                    true,
                    "old",
                    "held",
                    {"CreateLogGroup"}},
        OutcomeCase{"DataAlreadyAcceptedCountsAsDelivered",
                    Fail("DataAlreadyAcceptedException",
                         "The given batch of log events has "
                         "already been accepted."),
                    {},
                    {},
                    "batch already added..\n",
                    Want::kNone,
                    false,
                    "old",
                    "held",
                    {}},
        OutcomeCase{"TokenCorrectedFromLastWord",
                    Fail("InvalidSequenceTokenException",
                         "The given sequenceToken is invalid. The next expected sequenceToken "
                         "is: 49590\n"),
                    {},
                    {},
                    "",
                    Want::kClientError,
                    true,
                    "49590",
                    "held",
                    {}},
        OutcomeCase{"TokenMessageWithoutSpaceLeavesRequest",
                    Fail("InvalidSequenceTokenException", "invalid"),
                    {},
                    {},
                    "",
                    Want::kClientError,
                    true,
                    "old",
                    "held",
                    {}},
        OutcomeCase{"TokenMessageEndingInSpaceGivesEmptyToken",
                    Fail("InvalidSequenceTokenException", "next is: "),
                    {},
                    {},
                    "",
                    Want::kClientError,
                    true,
                    "",
                    "held",
                    {}},
        OutcomeCase{
            "TokenTrimmedOfUnicodeSpace",
            Fail("InvalidSequenceTokenException", "next is: \u3000\u00a0tok\xe2\x80\x83\t\r\n"),
            {},
            {},
            "",
            Want::kClientError,
            true,
            "tok",
            "held",
            {}},
        OutcomeCase{"OtherCodeRetries",
                    Fail("ThrottlingException", "Rate exceeded"),
                    {},
                    {},
                    "aws error ThrottlingException Rate exceeded <nil>\nretrying...\n",
                    Want::kClientError,
                    true,
                    "old",
                    "held",
                    {}},
        OutcomeCase{"ClientRequestErrorRetries",
                    Fail("RequestError", "send request failed",
                         base::Error::New("dial tcp 127.0.0.1:1: connection refused")),
                    {},
                    {},
                    "aws error RequestError send request failed dial tcp 127.0.0.1:1: "
                    "connection refused\nretrying...\n",
                    Want::kClientError,
                    true,
                    "old",
                    "held",
                    {}},
        OutcomeCase{"CodeDifferingInCaseTakesLastRow",
                    Fail("resourcenotfoundexception", "x"),
                    {},
                    {},
                    "aws error resourcenotfoundexception x <nil>\nretrying...\n",
                    Want::kClientError,
                    true,
                    "old",
                    "held",
                    {}},
        OutcomeCase{"InvalidParameterInOtherCaseRetries",
                    Fail("InvalidParameterexception", "x"),
                    {},
                    {},
                    "aws error InvalidParameterexception x <nil>\nretrying...\n",
                    Want::kClientError,
                    true,
                    "old",
                    "held",
                    {}},
        OutcomeCase{"CodeWithPrefixIsNotTheCode",
                    Fail("Logs#DataAlreadyAcceptedException", "x"),
                    {},
                    {},
                    "aws error Logs#DataAlreadyAcceptedException x <nil>\nretrying...\n",
                    Want::kClientError,
                    true,
                    "old",
                    "held",
                    {}},
        OutcomeCase{"ErrorWithoutCodeGivesUp",
                    FailPlain("boom"),
                    {},
                    {},
                    "unexpected err: boom\n",
                    Want::kClientError,
                    false,
                    "old",
                    "held",
                    {}}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// ---- the counts of sends, retries and possible duplicates ----

using Send = cwlogs::PutLogEventsResult::Send;
using Progress = Send::Progress;

// A reply after the client's own sends `sends` (the last one's reply is
// `err`, or a success).
qla_test::PutReply After(std::vector<Send> sends, base::Error err = {}) {
  return [sends, err](const cwlogs::PutLogEventsRequest&, cwlogs::PutLogEventsResult* r) {
    r->sends = sends;
    if (!err) r->nextSequenceToken = "t";
    return err;
  };
}
const Send kLost{Progress::kWhole, false, false, false};    // written, no reply
const Send kCut{Progress::kBegun, false, false, false};     // cut off while written
const Send kNotSent{Progress::kNone, false, false, false};  // no connection
const Send kAnswered{Progress::kWhole, true, false, false};
const base::Error kNoReply = ServiceErr("RequestError", "send request failed");

struct CountCase {
  const char* name;
  std::vector<qla_test::PutReply> replies;  // then successes
  uint64_t attempts, retries, duplicates;   // duplicates: in events (3 a send)
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class SendCounts : public UploadTest, public testing::WithParamInterface<CountCase> {};

// Only requests that went out are attempts; only sends after a failed one
// are retries, and the send after creating the stream is none; each send
// that follows one that may have stored the batch counts its events as
// possible duplicates, and says so under -X.
TEST_P(SendCounts, CountOnlyWhatWentOut) {
  const CountCase& c = GetParam();
  for (const auto& r : c.replies) fake_->put_replies.push_back(r);
  auto events = MakeEvents(3);
  debug_ = true;
  StderrCapture capture;
  peer_->flush(events, &debug_);
  const std::string out = capture.Release();
  const MetricCounts t = logger_->Totals();
  EXPECT_EQ(t.upload_attempts, c.attempts);
  EXPECT_EQ(t.upload_retries, c.retries);
  EXPECT_EQ(t.possible_duplicates, c.duplicates);
  EXPECT_EQ(t.events_delivered, 3u);
  size_t d_lines = 0;
  for (size_t at = out.find("D: 3 events sent again"); at != std::string::npos;
       at = out.find("D: 3 events sent again", at + 1)) {
    ++d_lines;
  }
  EXPECT_EQ(d_lines, c.duplicates / 3) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendCounts,
    testing::Values(
        CountCase{"NothingLeavesTheHostWithoutARegion",
                  {Fail("MissingRegion", "no region"), Fail("MissingRegion", "no region"),
                   Fail("NoCredentialProviders", "none")},
                  1,
                  0,
                  0},
        CountCase{"NoConnection", {After({kNotSent, kNotSent}, kNoReply)}, 1, 0, 0},
        CountCase{"ResendAfterCreatingTheStreamIsNoRetry",
                  {Fail("ResourceNotFoundException", "no stream")},
                  2,
                  0,
                  0},
        CountCase{"ThrottledThenAccepted", {Fail("ThrottlingException", "slow")}, 2, 1, 0},
        CountCase{"LostReplyThenResent", {After({kLost}, kNoReply)}, 2, 1, 3},
        CountCase{"RequestCutShortIsNoDuplicate", {After({kCut}, kNoReply)}, 2, 1, 0},
        CountCase{"ClientsOwnResendsAfterLateReplies", {After({kLost, kLost, kAnswered})}, 3, 2, 6},
        CountCase{"DoubtOutlivesAResendThatNeverWent",
                  {After({kLost}, kNoReply), After({kNotSent}, kNoReply)},
                  2,
                  1,
                  3}),
    [](const testing::TestParamInfo<CountCase>& info) { return info.param.name; });

TEST_F(UploadTest, PutBatchReturnsTheClientsOwnError) {
  const base::Error err = ServiceErr("ThrottlingException", "slow");
  fake_->put_replies.push_back(
      [err](const cwlogs::PutLogEventsRequest&, cwlogs::PutLogEventsResult*) { return err; });
  auto events = MakeEvents(1);
  auto request = Request(events, std::nullopt);
  StderrCapture capture;
  AttemptResult r = peer_->putBatch(&debug_, &request);
  capture.Release();
  EXPECT_TRUE(r.error == err);
}

TEST_F(UploadTest, RetryErrorIsMadeFreshEachTime) {
  fake_->put_replies.push_back(Fail("ResourceNotFoundException", "x"));
  fake_->put_replies.push_back(Fail("ResourceNotFoundException", "x"));
  auto events = MakeEvents(1);
  auto request = Request(events, std::nullopt);
  StderrCapture capture;
  AttemptResult a = peer_->putBatch(&debug_, &request);
  AttemptResult b = peer_->putBatch(&debug_, &request);
  capture.Release();
  EXPECT_FALSE(a.error == b.error);
}

// The dump line failBatch writes for MakeEvents' events at `indexes`.
std::string DumpOf(const std::vector<size_t>& indexes) {
  std::string out = "batch failed: [";
  for (size_t i : indexes) {
    if (out.back() != '[') out += ",";
    std::string m = "e" + std::to_string(i);
    m.append(10 - std::min<size_t>(10, m.size()), 'x');
    out += "{\"Message\":\"" + m + "\",\"Timestamp\":" + std::to_string(1000 + i) + "}";
  }
  return out + "]\n";
}

// ---- putBatch: events refused inside a successful reply ----

struct RefusedCase {
  const char* name;
  cwlogs::RejectedLogEventsInfo info;  // expired end, too new start, too old end
  std::vector<size_t> want;            // indexes dumped, of 10 events
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class PutBatchRefused : public UploadTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(PutBatchRefused, DumpsExactlyTheRefusedEventsOnce) {
  const cwlogs::RejectedLogEventsInfo info = GetParam().info;
  fake_->put_replies.push_back(
      [info](const cwlogs::PutLogEventsRequest&, cwlogs::PutLogEventsResult* r) {
        r->nextSequenceToken = "next";
        r->rejectedLogEventsInfo = info;
        return base::Error();
      });
  auto events = MakeEvents(10);
  auto request = Request(events, std::nullopt);
  StderrCapture capture;
  const AttemptResult got = peer_->putBatch(&debug_, &request);
  const std::string out = capture.Release();
  // Accepted, and nothing to retry.
  EXPECT_FALSE(got.error);
  EXPECT_EQ(peer_->sequenceToken(), "next");
  EXPECT_EQ(out, GetParam().want.empty() ? "" : DumpOf(GetParam().want));
}

constexpr auto kNone = std::nullopt;
constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Indexes, PutBatchRefused,
    testing::Values(
        RefusedCase{"NoneNamed", {kNone, kNone, kNone}, {}},
        RefusedCase{"TooNewToTheEnd", {kNone, 7, kNone}, {7, 8, 9}},
        RefusedCase{"TooOldThroughIndex", {kNone, kNone, 2}, {0, 1, 2}},
        RefusedCase{"ExpiredThroughIndex", {4, kNone, kNone}, {0, 1, 2, 3, 4}},
        RefusedCase{"ExpiredWithinTooOld", {1, kNone, 3}, {0, 1, 2, 3}},
        RefusedCase{"AllThree", {3, 8, 1}, {0, 1, 2, 3, 8, 9}},
        RefusedCase{"RunsMeet", {kNone, 6, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        RefusedCase{"RunsOverlap", {8, 3, 7}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        RefusedCase{"FirstEventOnly", {0, kNone, kNone}, {0}},
        RefusedCase{"LastEventOnly", {kNone, 9, kNone}, {9}},
        // Indexes outside the batch are clamped to it.
        RefusedCase{"TooNewBeforeTheBatch", {kNone, -3, kNone}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        RefusedCase{"TooNewPastTheBatch", {kNone, 10, kNone}, {}},
        RefusedCase{"TooOldPastTheBatch", {kNone, kNone, 99}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        RefusedCase{"ExpiredAtTheLimit", {kHuge, kNone, kNone}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        RefusedCase{"EndsBeforeTheBatch", {-1, kNone, -kHuge}, {}}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Refused events are dumped, never sent again; the next batch goes on.
TEST_F(UploadTest, RefusedEventsAreNotRetried) {
  fake_->put_replies.push_back(
      [](const cwlogs::PutLogEventsRequest&, cwlogs::PutLogEventsResult* r) {
        r->nextSequenceToken = "t1";
        r->rejectedLogEventsInfo = cwlogs::RejectedLogEventsInfo{kNone, 9'999, kNone};
        return base::Error();
      });
  auto events = MakeEvents(10'002);
  StderrCapture capture;
  peer_->flush(events, &debug_);
  EXPECT_EQ(capture.Release(), DumpOf({9'999}));
  EXPECT_EQ(SentSizes(), (std::vector<size_t>{10'000, 2}));
  EXPECT_EQ(fake_->puts[1].token, "t1");
}

// ---- putBatch debug lines ----

struct DebugCase {
  const char* name;
  qla_test::PutReply reply;
  std::string want;
};

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

class PutBatchDebug : public UploadTest, public testing::WithParamInterface<DebugCase> {};

TEST_P(PutBatchDebug, Lines) {
  debug_ = true;
  fake_->put_replies.push_back(GetParam().reply);
  auto events = MakeEvents(250);
  auto request = Request(events, std::nullopt);
  StderrCapture capture;
  peer_->putBatch(&debug_, &request);
  EXPECT_EQ(capture.Release(), GetParam().want);
}

qla_test::PutReply AcceptWithRejects() {
  return [](const cwlogs::PutLogEventsRequest&, cwlogs::PutLogEventsResult* r) {
    r->nextSequenceToken = "t\"9";
    r->rejectedLogEventsInfo = cwlogs::RejectedLogEventsInfo{2, std::nullopt, 7};
    return base::Error();
  };
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PutBatchDebug,
    testing::Values(
        DebugCase{"Success", Accept("49590"),
                  "P: 250\nR: {\n  NextSequenceToken: \"49590\"\n}\nE: <nil>\n"},
        DebugCase{"SuccessWithRejects", AcceptWithRejects(),
                  "P: 250\nR: {\n  NextSequenceToken: \"t\\\"9\",\n  RejectedLogEventsInfo: {\n"
                  "    ExpiredLogEventEndIndex: 2,\n    TooOldLogEventEndIndex: 7\n  }\n}\n"
                  "E: <nil>\n" +
                      DumpOf({0, 1, 2, 3, 4, 5, 6, 7})},
        DebugCase{"Failure", Fail("ThrottlingException", "slow"),
                  "P: 250\nR: {\n\n}\nE: ThrottlingException: slow\n"
                  "aws error ThrottlingException slow <nil>\nretrying...\n"},
        DebugCase{"FailureWithoutCode", FailPlain("boom"),
                  "P: 250\nR: {\n\n}\nE: boom\nunexpected err: boom\n"}),
    [](const testing::TestParamInfo<DebugCase>& info) { return info.param.name; });

TEST_F(UploadTest, NoDebugLinesWhenSwitchIsOff) {
  fake_->put_replies.push_back(Accept("t"));
  auto events = MakeEvents(2);
  auto request = Request(events, std::nullopt);
  StderrCapture capture;
  peer_->putBatch(&debug_, &request);
  EXPECT_EQ(capture.Release(), "");
}

// ---- flush: batch cutting ----

struct CutCase {
  const char* name;
  std::vector<size_t> message_sizes;  // run-length pairs: {count, size, count, size, ...}
  std::vector<size_t> want_batches;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FlushCut : public UploadTest, public testing::WithParamInterface<CutCase> {};

TEST_P(FlushCut, BatchBoundaries) {
  const CutCase& c = GetParam();
  std::vector<cwlogs::EventPtr> events;
  for (size_t i = 0; i + 1 < c.message_sizes.size(); i += 2) {
    for (size_t k = 0; k < c.message_sizes[i]; ++k) {
      events.push_back(cwlogs::InputLogEvent::Make(std::string(c.message_sizes[i + 1], 'm'), 1));
    }
  }
  peer_->setPacer(5, 1ms);
  StderrCapture capture;
  peer_->flush(events, &debug_);
  EXPECT_EQ(capture.Release(), "");
  EXPECT_EQ(SentSizes(), c.want_batches);
  // Batches are consecutive runs of the very same records, in order.
  size_t next = 0;
  for (const auto& call : fake_->puts) {
    for (const auto* e : call.events) ASSERT_EQ(e, events[next++].get());
  }
  EXPECT_EQ(next, events.size());
}

// 65,510 bytes + 26 = 65,536: sixteen of them are exactly 1,048,576.
INSTANTIATE_TEST_SUITE_P(
    Limits, FlushCut,
    testing::Values(
        CutCase{"TenThousandSmall", {10000, 10}, {10000}},
        CutCase{"TenThousandAndOne", {10001, 10}, {10000, 1}},
        CutCase{"ExactlyTheByteLimit", {16, 65510}, {16}},
        CutCase{"ExactByteLimitThenMore", {16, 65510, 1, 1}, {16, 1}},
        CutCase{"OneByteOver", {15, 65510, 1, 65511}, {15, 1}},
        CutCase{"OversizeEventStillJoinsEmptyBatch", {1, 10, 1, 2'000'000, 1, 10}, {1, 1, 1}},
        // One the service would refuse goes alone, sparing the lines around it.
        CutCase{"EventOverTheServiceLimitGoesAlone", {3, 10, 1, 262'119, 3, 10}, {3, 1, 3}},
        CutCase{"LargestEventJoins", {3, 10, 1, 262'118, 3, 10}, {7}},
        CutCase{"EventLimitBeforeByteLimit", {10000, 50, 5, 50}, {10000, 5}},
        CutCase{"EmptyMessagesCountTwentySix", {10000, 0}, {10000}}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// ---- time order ----

// The batching thread's flush sends each batch in time order (stable: lines
// of one millisecond keep their read order), and never lets a batch span a
// day, as the service requires, whatever steps the clock took.
TEST_F(UploadTest, EachBatchGoesInTimeOrderWithinADay) {
  constexpr int64_t kHour = 3'600'000;
  struct Case {
    const char* name;
    std::vector<int64_t> stamps;             // in read order
    std::vector<std::vector<int64_t>> sent;  // per request
  };
  peer_->setPacer(5, 1ms);
  for (const Case& c : std::initializer_list<Case>{
           {"in order", {1, 2, 2, 3}, {{1, 2, 2, 3}}},
           {"a step back", {5000, 4000, 4500, 5001}, {{4000, 4500, 5000, 5001}}},
           {"an hour back",
            {10 * kHour, 10 * kHour + 1, 9 * kHour, 9 * kHour + 1},
            {{9 * kHour, 9 * kHour + 1, 10 * kHour, 10 * kHour + 1}}},
           {"three hours ahead, corrected",
            {10, 3 * kHour + 10, 3 * kHour + 11, 12},
            {{10, 12, 3 * kHour + 10, 3 * kHour + 11}}},
           {"a day apart", {5, 24 * kHour + 5, 6}, {{5}, {6, 24 * kHour + 5}}},
           {"just under a day", {5, 24 * kHour + 4, 6}, {{5, 6, 24 * kHour + 4}}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<cwlogs::EventPtr> events;
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      events.push_back(cwlogs::InputLogEvent::Make("e" + std::to_string(i), c.stamps[i]));
    }
    // Read as sent: the events are freed once their batch is done.
    std::vector<std::vector<int64_t>> sent;
    fake_->put_default = [&](const cwlogs::PutLogEventsRequest& r, cwlogs::PutLogEventsResult*) {
      sent.emplace_back();
      for (const auto& e : r.logEvents) sent.back().push_back(e->timestamp());
      return base::Error();
    };
    peer_->flushReleasing(events, &debug_);
    EXPECT_EQ(sent, c.sent);
    for (const auto& e : events) EXPECT_EQ(e, nullptr);  // freed once sent
  }
}

// ---- flush: tokens, retries, failures ----

TEST_F(UploadTest, EmptyFlushSendsNothing) {
  auto pacer = peer_->setPacer(5, 1h);
  StderrCapture capture;
  peer_->flush({}, &debug_);
  EXPECT_EQ(capture.Release(), "");
  EXPECT_TRUE(fake_->puts.empty());
  EXPECT_EQ(pacer->InUse(), 0u);
}

TEST_F(UploadTest, EachBatchCarriesTheTokenOfItsMoment) {
  peer_->setPacer(5, 1ms);
  auto events = MakeEvents(40'000);
  fake_->put_replies = {Accept("t1"), Accept(std::nullopt), Accept("t3"), Accept("t4")};
  peer_->flush(events, &debug_);
  ASSERT_EQ(fake_->puts.size(), 4u);
  EXPECT_EQ(fake_->puts[0].token, std::nullopt);
  EXPECT_EQ(fake_->puts[1].token, "t1");
  EXPECT_EQ(fake_->puts[2].token, std::nullopt);
  EXPECT_EQ(fake_->puts[3].token, "t3");
  EXPECT_EQ(fake_->puts[3].group, kGroup);
  EXPECT_EQ(fake_->puts[3].stream, kStream);
  EXPECT_EQ(peer_->sequenceToken(), "t4");
}

TEST_F(UploadTest, TokenCorrectionStaysWithItsBatch) {
  peer_->setPacer(5, 1ms);
  peer_->sequenceToken() = "t0";
  auto events = MakeEvents(20'000);
  fake_->put_replies = {
      Fail("InvalidSequenceTokenException", "The next expected sequenceToken is: c1"),
      Fail("ThrottlingException", "slow"),  // the corrected token is kept across retries
      Accept("t2"),
      Accept("t3"),
  };
  StderrCapture capture;
  peer_->flush(events, &debug_);
  capture.Release();
  ASSERT_EQ(fake_->puts.size(), 4u);
  EXPECT_EQ(fake_->puts[0].token, "t0");
  EXPECT_EQ(fake_->puts[1].token, "c1");
  EXPECT_EQ(fake_->puts[2].token, "c1");
  EXPECT_EQ(fake_->puts[3].token, "t2");  // from the success, not the correction
  EXPECT_EQ(time_.waits.size(), 2u);      // one wait between attempts, none after the last
}

TEST_F(UploadTest, AlreadyAcceptedBatchLeavesTheLoggerToken) {
  peer_->setPacer(5, 1ms);
  peer_->sequenceToken() = "t0";
  auto events = MakeEvents(20'000);
  fake_->put_replies = {
      Fail("InvalidSequenceTokenException", "expected: c1"),
      Fail("DataAlreadyAcceptedException", "already"),
      Accept("t2"),
  };
  StderrCapture capture;
  peer_->flush(events, &debug_);
  EXPECT_EQ(capture.Release(), "batch already added..\n");
  ASSERT_EQ(fake_->puts.size(), 3u);
  EXPECT_EQ(fake_->puts[2].token, "t0");
  EXPECT_EQ(peer_->sequenceToken(), "t2");
}

TEST_F(UploadTest, ResourceNotFoundThenRetryResendsTheSameRequest) {
  peer_->sequenceToken() = "t0";
  auto events = MakeEvents(3);
  fake_->put_replies = {Fail("ResourceNotFoundException", "no stream"), Accept("t1")};
  StderrCapture capture;
  peer_->flush(events, &debug_);
  EXPECT_EQ(capture.Release(), "group or stream not found, creating...\n");
  ASSERT_EQ(fake_->puts.size(), 2u);
  EXPECT_EQ(fake_->puts[1].token, "t0");
  EXPECT_EQ(fake_->puts[1].events, fake_->puts[0].events);
  EXPECT_EQ(time_.waits.size(), 1u);
}

// ---- a throttled creation ----

struct ThrottledCase {
  const char* name;
  const char* not_found;                    // the PutLogEvents reply's message
  std::vector<base::Error> group_replies;   // CreateLogGroup
  std::vector<base::Error> stream_replies;  // CreateLogStream
  std::vector<std::string> want_calls;
};

void PrintTo(const ThrottledCase& c, std::ostream* os) { *os << c.name; }

class ThrottledCreation : public UploadTest, public testing::WithParamInterface<ThrottledCase> {};

// A throttled creation is tried again after the batch's jittered back-off,
// before any further PutLogEvents: the batch waits for its stream, one put
// to learn it is missing and one once it is there, and nothing is dumped.
// Each create call counts in CreateCalls.
TEST_P(ThrottledCreation, IsRetriedAndTheBatchWaits) {
  const ThrottledCase& c = GetParam();
  fake_->put_replies = {Fail("ResourceNotFoundException", c.not_found)};
  for (const auto& e : c.group_replies) fake_->group_replies.push_back(e);
  for (const auto& e : c.stream_replies) fake_->stream_replies.push_back(e);
  auto events = MakeEvents(3);
  StderrCapture capture;
  peer_->flush(events, &debug_);
  const std::string out = capture.Release();
  EXPECT_EQ(fake_->calls, c.want_calls);
  const MetricCounts t = logger_->Totals();
  EXPECT_EQ(t.events_delivered, 3u);
  EXPECT_EQ(t.events_dumped, 0u);
  EXPECT_EQ(out.find("batch failed"), std::string::npos) << out;
  EXPECT_EQ(t.create_calls, c.want_calls.size() - 2);
  // One wait after each try that did not end with the stream there.
  size_t throttled = 0;
  for (const auto& e : c.group_replies) throttled += e ? 1 : 0;
  for (const auto& e : c.stream_replies) throttled += e ? 1 : 0;
  EXPECT_EQ(time_.waits.size(), throttled);
  // The waits are the batch's back-off: 1 s, then 2 s, each +-50 %.
  for (size_t i = 0; i < time_.waits.size() && i < 2; ++i) {
    EXPECT_GE(time_.waits[i], 500ms * (1 << i)) << i;
    EXPECT_LT(time_.waits[i], 1500ms * (1 << i)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ThrottledCreation,
    testing::Values(ThrottledCase{"Stream",
                                  "The specified log stream does not exist.",
                                  {},
                                  {kThrottled, kThrottled, {}},
                                  {"PutLogEvents", "CreateLogStream", "CreateLogStream",
                                   "CreateLogStream", "PutLogEvents"}},
                    ThrottledCase{"GroupThenStream",
                                  "The specified log group does not exist.",
                                  {kThrottled, {}},
                                  {kThrottled, {}},
                                  {"PutLogEvents", "CreateLogGroup", "CreateLogGroup",
                                   "CreateLogStream", "CreateLogStream", "PutLogEvents"}},
                    // 503 is the service's other way to say "slow down".
                    ThrottledCase{
                        "Unavailable",
                        "The specified log stream does not exist.",
                        {},
                        {aws::ServiceError::Make("ServiceUnavailableException", "m", base::Error(),
                                                 503, "rid"),
                         {}},
                        {"PutLogEvents", "CreateLogStream", "CreateLogStream", "PutLogEvents"}}),
    [](const testing::TestParamInfo<ThrottledCase>& info) { return info.param.name; });

// Throttled for good: the batch is tried for its hour without another
// PutLogEvents (its creation alone is retried), and only then dumped.
TEST_F(UploadTest, ACreationThrottledForTheHourDumpsOnlyThen) {
  fake_->put_replies = {
      Fail("ResourceNotFoundException", "The specified log stream does not exist.")};
  for (int i = 0; i < 1000; ++i) fake_->stream_replies.push_back(kThrottled);
  auto events = MakeEvents(3);
  const auto start = time_.now;
  StderrCapture capture;
  peer_->flush(events, &debug_);
  capture.Release();
  EXPECT_EQ(fake_->puts.size(), 1u);
  EXPECT_GE(fake_->streams.size(), 300u);  // an hour of waits of at most 10 s
  EXPECT_GE(time_.now - start, std::chrono::hours(1));
  EXPECT_EQ(logger_->Totals().events_dumped, 3u);
  // The next batch does not ask PutLogEvents either while the stream is
  // known to be missing: it tries the creation first.
  fake_->stream_replies.clear();
  peer_->flush(events, &debug_);
  EXPECT_EQ(fake_->calls.back(), "PutLogEvents");
  EXPECT_EQ(fake_->calls[fake_->calls.size() - 2], "CreateLogStream");
  EXPECT_EQ(fake_->puts.size(), 2u);
}

// A refusal other than throttling is today's: its line, then the batch's
// retry, whose PutLogEvents tells whether the stream is there.
TEST_F(UploadTest, ARefusedCreationLeavesItToTheNextPut) {
  fake_->put_replies = {
      Fail("ResourceNotFoundException", "The specified log stream does not exist."),
      Fail("ResourceNotFoundException", "The specified log stream does not exist.")};
  fake_->stream_replies = {kDenied};
  auto events = MakeEvents(3);
  StderrCapture capture;
  peer_->flush(events, &debug_);
  EXPECT_EQ(capture.Release(),
            "group or stream not found, creating...\ncreate stream err: AccessDeniedException: no\n"
            "group or stream not found, creating...\n");
  EXPECT_EQ(fake_->calls,
            (std::vector<std::string>{"PutLogEvents", "CreateLogStream", "PutLogEvents",
                                      "CreateLogStream", "PutLogEvents"}));
}

// ---- the creation at start, for a stream per replica ----

struct AtStartCase {
  const char* name;
  bool at_start;
  std::vector<base::Error> stream_replies;
  std::vector<std::string> want_calls;
  std::string want_stderr;
};

void PrintTo(const AtStartCase& c, std::ostream* os) { *os << c.name; }

class CreationAtStart : public testing::TestWithParam<AtStartCase> {};

// The stream is created as the logger starts, on the upload side, before
// the first PutLogEvents, which then finds it there; the group too, first,
// when the stream's creation says the group is missing. A refusal leaves
// it to the PutLogEvents. Without the option nothing is created first.
TEST_P(CreationAtStart, ComesBeforeTheFirstPut) {
  const AtStartCase& c = GetParam();
  Options o;
  o.create_stream_at_start = c.at_start;
  auto client = std::make_unique<FakeClient>();
  FakeClient* fake = client.get();
  for (const auto& e : c.stream_replies) fake->stream_replies.push_back(e);
  bool debug = false;
  StderrCapture capture;
  std::unique_ptr<Logger> l;
  ASSERT_FALSE(
      NewLogger(std::move(client), kGroup, kStream, "INFO", 1s, "app:1", "host", &debug, o, &l));
  ASSERT_FALSE(l->Write("one\ntwo\n").error);
  l->Close();
  EXPECT_EQ(capture.Release(), c.want_stderr);
  EXPECT_EQ(fake->calls, c.want_calls);
  EXPECT_EQ(l->Totals().events_delivered, 2u);
  EXPECT_EQ(l->Totals().create_calls, c.want_calls.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CreationAtStart,
    testing::Values(
        AtStartCase{"Off", false, {}, {"PutLogEvents"}, ""},
        AtStartCase{"StreamMade", true, {}, {"CreateLogStream", "PutLogEvents"}, ""},
        AtStartCase{"StreamThereAlready", true, {kExists}, {"CreateLogStream", "PutLogEvents"}, ""},
        AtStartCase{
            "GroupMissingToo",
            true,
            {ServiceErr("ResourceNotFoundException", "The specified log group does not exist."),
             {}},
            {"CreateLogStream", "CreateLogGroup", "CreateLogStream", "PutLogEvents"},
            ""},
        AtStartCase{"Refused",
                    true,
                    {kDenied},
                    {"CreateLogStream", "PutLogEvents"},
                    "create stream err: AccessDeniedException: no\n"}),
    [](const testing::TestParamInfo<AtStartCase>& info) { return info.param.name; });

TEST_F(UploadTest, FailedBatchIsDumpedAndTheNextOneGoes) {
  peer_->setPacer(5, 1ms);
  auto events = MakeEvents(10'002);
  fake_->put_replies = {Fail("InvalidParameterException", "bad")};
  StderrCapture capture;
  peer_->flush(events, &debug_);
  const std::string out = capture.Release();
  ASSERT_EQ(SentSizes(), (std::vector<size_t>{10000, 2}));
  const std::string head = "aws error InvalidParameterException bad <nil>\nbatch failed: [";
  ASSERT_TRUE(out.starts_with(head)) << out.substr(0, 200);
  auto dump = nlohmann::json::parse(out.substr(head.size() - 1));
  ASSERT_EQ(dump.size(), 10000u);
  EXPECT_EQ(dump[9999]["Message"], std::string(events[9999]->text()));
  EXPECT_EQ(time_.waits.size(), 0u);  // given up at once
}

TEST_F(UploadTest, BatchStillFailingAfterItsHourIsDumped) {
  peer_->setPacer(5, 1ms);
  auto events = MakeEvents(10'001);
  const auto start = time_.now;
  size_t first_batch_calls = 0;
  fake_->put_default = [&](const cwlogs::PutLogEventsRequest& req, cwlogs::PutLogEventsResult*) {
    if (req.logEvents.size() == 10000) {
      ++first_batch_calls;
      return ServiceErr("ServiceUnavailableException", "down");
    }
    return base::Error();
  };
  StderrCapture capture;
  peer_->flush(events, &debug_);
  const std::string out = capture.Release();
  EXPECT_GT(first_batch_calls, 300u);
  EXPECT_GE(time_.now - start, 1h);
  EXPECT_LE(time_.now - start, 1h + 10s);
  EXPECT_NE(out.find("retrying...\nbatch failed: [{\"Message\":\"e0"), std::string::npos);
  EXPECT_EQ(fake_->puts.back().events.size(), 1u);  // the next batch followed
}

// Retries are uploads too: each attempt takes its slot of the rate.
TEST_F(UploadTest, EveryAttemptTakesAPacerSlot) {
  auto pacer = peer_->setPacer(10, 1h);  // no slot frees during the test
  auto events = MakeEvents(30'000);
  fake_->put_replies = {Fail("ThrottlingException", "slow"), Fail("ThrottlingException", "slow"),
                        Fail("ThrottlingException", "slow")};
  StderrCapture capture;
  peer_->flush(events, &debug_);
  capture.Release();
  EXPECT_EQ(fake_->puts.size(), 6u);
  EXPECT_EQ(pacer->InUse(), 6u);
}

TEST_F(UploadTest, SixthBatchWaitsForThePacersFirstPass) {
  // Real 1 s pacer. Each 600 kB event fills a batch of its own.
  const auto starts = PutStarts(MakeEvents(7, 600'000));
  ASSERT_EQ(starts.size(), 7u);
  EXPECT_GE(starts[5], 900ms);
  EXPECT_GE(starts[6], 900ms);
}

TEST_F(UploadTest, ExceptionInClientPassesThrough) {
  peer_->setPacer(5, 20ms);
  auto events = MakeEvents(3);
  fake_->put_replies = {Throw("client blew up")};
  EXPECT_THROW(peer_->flush(events, &debug_), std::runtime_error);
}

TEST(UploadThroughBatchingLoop, ExceptionReachesTheGuardAndTheEventsComeAgain) {
  auto client = std::make_unique<FakeClient>();
  FakeClient* fake = client.get();
  fake->put_replies = {Throw("client blew up")};
  bool debug = false;
  std::unique_ptr<Logger> l;
  ASSERT_FALSE(
      NewLogger(std::move(client), kGroup, kStream, "INFO", 50ms, "app:1", "host", &debug, &l));
  StderrCapture capture;
  ASSERT_FALSE(l->Write("one\ntwo\n").error);
  // The failed tick keeps its events; a later tick or the final flush
  // sends them.
  std::this_thread::sleep_for(300ms);
  l->Close();
  const std::string out = capture.Release();
  EXPECT_NE(out.find("panic: client blew up"), std::string::npos) << out;
  ASSERT_GE(fake->puts.size(), 2u);
  EXPECT_EQ(fake->puts[0].events.size(), 2u);
  EXPECT_EQ(fake->puts[1].events, fake->puts[0].events);
}

// Several uploaders, each with a client of its own, share the batches:
// every line is sent once (or dumped once, for a refused batch), and each
// batch keeps its lines' order. Also run under ThreadSanitizer.
TEST(UploadConcurrency, EveryLineOnceAcrossUploaders) {
  std::mutex mu;
  std::vector<int> sent;
  int refusals = 1;
  auto make_client = [&] {
    auto client = std::make_unique<FakeClient>();
    client->put_default = [&](const cwlogs::PutLogEventsRequest& r, cwlogs::PutLogEventsResult*) {
      std::this_thread::sleep_for(20ms);  // a slow endpoint: the batches overlap
      std::lock_guard<std::mutex> lock(mu);
      if (refusals > 0 && r.logEvents.size() > 1) {
        --refusals;
        return ServiceErr("InvalidParameterException", "refused");
      }
      int last = -1;
      for (const auto& e : r.logEvents) {
        const int n = std::stoi(std::string(e->text().substr(5)));
        EXPECT_GT(n, last);  // in order within the batch
        last = n;
        sent.push_back(n);
      }
      return base::Error();
    };
    return std::unique_ptr<cwlogs::Client>(std::move(client));
  };
  Options options;
  options.concurrent_uploads = 4;
  options.batches_per_second = 50;
  bool debug = false;
  std::unique_ptr<Logger> l;
  ASSERT_FALSE(
      NewLogger(make_client, kGroup, kStream, "INFO", 20ms, "app:1", "host", &debug, options, &l));
  constexpr int kLines = 30'000;
  StderrCapture capture;
  for (int i = 0; i < kLines; i += 1000) {
    std::string chunk;
    for (int k = i; k < i + 1000; ++k) chunk += "line " + std::to_string(k) + "\n";
    ASSERT_FALSE(l->Write(chunk).error);
    std::this_thread::sleep_for(2ms);
  }
  l->Close();
  const std::string err = capture.Release();
  std::vector<int> seen(kLines, 0);
  for (int n : sent) ++seen[n];
  // The refused batch was dumped: its lines are in the dump.
  const size_t dump = err.find("batch failed: ");
  ASSERT_NE(dump, std::string::npos) << err.substr(0, 500);
  for (const auto& e :
       nlohmann::json::parse(err.substr(dump + 14, err.find('\n', dump) - dump - 14))) {
    const auto envelope = nlohmann::json::parse(e["Message"].get<std::string>());
    ++seen[std::stoi(envelope["message"].get<std::string>().substr(5))];
  }
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], 1) << i;
}

// ---- failBatch ----

TEST_F(UploadTest, FailBatchWritesOneCompactJsonArray) {
  std::vector<cwlogs::EventPtr> events;
  events.push_back(cwlogs::InputLogEvent::Make("{\"message\":\"a<b>&c\"}", 1700000000123));
  events.push_back(cwlogs::InputLogEvent::Make("tab\there\nbad\xff\xe2\x80\xa8", -5));
  StderrCapture capture;
  peer_->failBatch(events);
  EXPECT_EQ(capture.Release(),
            "batch failed: [{\"Message\":\"{\\\"message\\\":\\\"a\\u003cb\\u003e\\u0026c\\\"}\","
            "\"Timestamp\":1700000000123},{\"Message\":\"tab\\there\\nbad\\ufffd\\u2028\","
            "\"Timestamp\":-5}]\n");
}

TEST_F(UploadTest, FailBatchFallsBackToPlainTextWhenTheJsonWriteFails) {
  std::vector<cwlogs::EventPtr> events;
  events.push_back(cwlogs::InputLogEvent::Make("{\"a\":\"b\\\\c\"}", 7));
  events.push_back(cwlogs::InputLogEvent::Make("x", 8));
  LoggerTestPeer::setDumpWriter([](std::string_view) { return false; });
  StderrCapture capture;
  peer_->failBatch(events);
  const std::string out = capture.Release();
  LoggerTestPeer::setDumpWriter(nullptr);
  EXPECT_EQ(
      out,
      "batch failed: cwlogs::InputLogEvent[]{{\n  Message: \"{\\\"a\\\":\\\"b\\\\\\\\c\\\"}\",\n"
      "  Timestamp: 7\n}, {\n  Message: \"x\",\n  Timestamp: 8\n}}\n");
}

// ---- lines in their envelope ----

// The logger's envelope as the pipeline writes it, built the plain way.
std::string Enveloped(std::string_view line) {
  std::string m = R"({"instance":"host","image":"app:1","level":"INFO","message":")";
  base::AppendJsonEscaped(&m, line);
  return m + "\"}";
}

// Events hold their lines; the batch cut counts, the client is given, and
// the dumps show, the whole envelopes, byte for byte.
TEST_F(UploadTest, LinesGoOutInTheirEnvelope) {
  peer_->envelope() = envelope_;
  peer_->setPacer(5, 1ms);
  // Lines with escapes whose envelopes are 65,510 bytes: sixteen fill a
  // batch to exactly 1,048,576 bytes with the 26 per event.
  const std::string tricky = "<\"\\\t\x01\xff\xe2\x80\xa8>&";
  const size_t fill = 65'510 - Enveloped(tricky).size();
  std::vector<cwlogs::EventPtr> events;
  std::vector<std::string> want;
  for (int i = 0; i < 17; ++i) {
    std::string line = tricky + std::string(fill, static_cast<char>('a' + i));
    want.push_back(Enveloped(line));
    ASSERT_EQ(want.back().size(), 65'510u);
    events.push_back(cwlogs::InputLogEvent::Make(line, 1000 + i));
  }
  fake_->put_replies = {Accept("t1"), Fail("InvalidParameterException", "bad")};
  StderrCapture capture;
  peer_->flush(events, &debug_);
  const std::string out = capture.Release();
  ASSERT_EQ(SentSizes(), (std::vector<size_t>{16, 1}));
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(fake_->puts[0].messages[i], want[i]) << i;

  // The second batch was refused and dumped: its message is the envelope.
  std::string dump = "batch failed: [{\"Message\":";
  base::AppendJsonString(&dump, want[16]);
  dump += ",\"Timestamp\":1016}]\n";
  EXPECT_TRUE(out.ends_with(dump)) << out.substr(0, 300);

  // And so does the plain form, when the JSON one cannot be written.
  LoggerTestPeer::setDumpWriter([](std::string_view) { return false; });
  StderrCapture again;
  peer_->failBatch(std::span(events).last(1));
  const std::string plain = again.Release();
  LoggerTestPeer::setDumpWriter(nullptr);
  EXPECT_EQ(plain, "batch failed: cwlogs::InputLogEvent[]{{\n  Message: " + base::Quote(want[16]) +
                       ",\n  Timestamp: 1016\n}}\n");
}

// ---- no event is ever lost ----

// Messages start with {"n":<number>.
int EventNumber(std::string_view message) {
  constexpr std::string_view kHead = "{\"n\":";
  EXPECT_TRUE(message.starts_with(kHead)) << message.substr(0, 40);
  int n = -1;
  std::from_chars(message.data() + kHead.size(), message.data() + message.size(), n);
  return n;
}

TEST_F(UploadTest, EveryEventIsDeliveredOnceOrDumped) {
  peer_->setPacer(5, 1ms);
  constexpr int kEvents = 30'000;
  std::vector<cwlogs::EventPtr> events;
  for (int i = 0; i < kEvents; ++i) {
    // Mostly small events, every 97th a big one, so that both limits cut
    // batches; every 11th needs escapes in the dump.
    std::string m = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
    m.append(i % 97 == 0 ? 50'000 : (i % 13) * 3, 'p');
    if (i % 11 == 0) m += "<&>\\\"\\\\\\n";
    m += "\"}";
    events.push_back(cwlogs::InputLogEvent::Make(m, i));
  }

  // The service side: what it has stored, and a scripted run of failures.
  std::vector<int> stored(kEvents);
  std::set<const cwlogs::InputLogEvent*> stored_batches;  // by first event
  std::mt19937 rng(12345);
  fake_->put_default = [&](const cwlogs::PutLogEventsRequest& req,
                           cwlogs::PutLogEventsResult* res) -> base::Error {
    const auto* first = req.logEvents.front().get();
    if (stored_batches.count(first)) {
      return ServiceErr("DataAlreadyAcceptedException", "already");
    }
    auto store = [&] {
      stored_batches.insert(first);
      for (const auto& e : req.logEvents) ++stored.at(EventNumber(e->text()));
    };
    switch (rng() % 10) {
      case 0:
        return ServiceErr("InvalidParameterException", "invalid batch");
      case 1:
        return ServiceErr("ThrottlingException", "slow");
      case 2:  // stored, but the reply was lost
        store();
        return ServiceErr("RequestError", "send request failed", base::Error::New("EOF"));
      case 3:
        return ServiceErr("InvalidSequenceTokenException", "expected: t" + std::to_string(rng()));
      case 4:
        return ServiceErr("ResourceNotFoundException", "no stream");
      case 5:
        return base::Error::New("no code at all");
      case 6:  // the hour runs out during this attempt
        time_.now += 2h;
        return ServiceErr("ServiceUnavailableException", "down");
      default:
        store();
        res->nextSequenceToken = "t" + std::to_string(rng());
        return {};
    }
  };

  StderrCapture capture;
  peer_->flush(events, &debug_);
  const std::string out = capture.Release();

  std::vector<int> dumped(kEvents);
  size_t dumps = 0;
  const std::string marker = "batch failed: ";
  for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
    const size_t begin = at + marker.size();
    const size_t end = out.find('\n', begin);
    ASSERT_NE(end, std::string::npos);
    // Each dumped event opens with its number; the dump's exact form is
    // checked by the failBatch tests.
    const std::string_view line(out.data() + begin, end - begin);
    EXPECT_TRUE(line.starts_with("[{") && line.ends_with("}]")) << line.substr(0, 80);
    constexpr std::string_view kItem = "{\"Message\":\"{\\\"n\\\":";
    for (size_t i = line.find(kItem); i != std::string_view::npos; i = line.find(kItem, i + 1)) {
      int n = -1;
      std::from_chars(line.data() + i + kItem.size(), line.data() + line.size(), n);
      ++dumped.at(n);
      ++dumps;
    }
  }
  ASSERT_GT(fake_->puts.size(), 20u);
  EXPECT_GT(dumps, 0u);
  EXPECT_LT(dumps, static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(stored[i] + dumped[i], 1) << "event " << i;
  }
}

}  // namespace
}  // namespace logger

namespace logger {
namespace {

// ---- settings for a group the agent creates ----

Options AllGroupSettings() {
  Options o;
  o.group.log_group_class = "INFREQUENT_ACCESS";
  o.group.tags = cwlogs::Tags{{"team", "shop"}, {"cost", "42"}};
  o.group.kms_key_id = "arn:aws:kms:us-east-1:123456789012:key/k1";
  o.group.retention_days = 30;
  return o;
}

TEST_F(UploadTest, CreatedGroupTakesItsSettingsAndItsRetentionAfterTheBatch) {
  UseOptions(AllGroupSettings());
  auto events = MakeEvents(3);
  fake_->put_replies = {Fail("ResourceNotFoundException", "no group"), Accept("t1")};
  StderrCapture capture;
  peer_->flush(events, &debug_);
  EXPECT_EQ(capture.Release(), "group or stream not found, creating...\n");
  ASSERT_EQ(fake_->group_requests.size(), 1u);
  const cwlogs::CreateLogGroupRequest& create = fake_->group_requests[0];
  EXPECT_EQ(create.logGroupName, kGroup);
  EXPECT_EQ(create.logGroupClass, "INFREQUENT_ACCESS");
  EXPECT_EQ(create.tags, (cwlogs::Tags{{"team", "shop"}, {"cost", "42"}}));
  EXPECT_EQ(create.kmsKeyId, "arn:aws:kms:us-east-1:123456789012:key/k1");
  // The batch's resend came first, after its own back-off only.
  EXPECT_EQ(fake_->calls,
            (std::vector<std::string>{"PutLogEvents", "CreateLogGroup", "CreateLogStream",
                                      "PutLogEvents", "PutRetentionPolicy"}));
  EXPECT_EQ(time_.waits.size(), 1u);
  ASSERT_EQ(fake_->retentions.size(), 1u);
  EXPECT_EQ(fake_->retentions[0].logGroupName, kGroup);
  EXPECT_EQ(fake_->retentions[0].retentionInDays, 30);
  // Done: later flushes call nothing more.
  peer_->flush(events, &debug_);
  EXPECT_EQ(fake_->retentions.size(), 1u);
}

// With -X, one G: line per group call says what it asked for and how it ended.
TEST_F(UploadTest, DebugNamesEachGroupCall) {
  UseOptions(AllGroupSettings());
  debug_ = true;
  auto events = MakeEvents(1);
  fake_->put_replies = {Fail("ResourceNotFoundException", "no group"), Accept("t1")};
  StderrCapture capture;
  peer_->flush(events, &debug_);
  const std::string out = capture.Release();
  debug_ = false;
  std::vector<std::string> calls;
  for (size_t at = 0; (at = out.find("G: ", at)) != std::string::npos; ++at) {
    calls.push_back(out.substr(at, out.find('\n', at) - at));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "G: CreateLogGroup \"quarlen/test\" class=INFREQUENT_ACCESS "
                       "kms=arn:aws:kms:us-east-1:123456789012:key/k1 tags=team=shop,cost=42: done",
                       "G: CreateLogStream \"quarlen/test\" \"app\": done",
                       "G: PutRetentionPolicy \"quarlen/test\" days=30: done"}));
}

TEST_F(UploadTest, WithoutSettingsTheGroupIsCreatedBare) {
  auto events = MakeEvents(1);
  fake_->put_replies = {Fail("ResourceNotFoundException", "no group")};
  StderrCapture capture;
  peer_->flush(events, &debug_);
  capture.Release();
  ASSERT_EQ(fake_->group_requests.size(), 1u);
  const cwlogs::CreateLogGroupRequest& create = fake_->group_requests[0];
  EXPECT_FALSE(create.logGroupClass || create.tags || create.kmsKeyId);
  EXPECT_TRUE(fake_->retentions.empty());
}

base::Error ReplyError(std::string code, int status) {
  return aws::ServiceError::Make(std::move(code), "m", base::Error(), status, "rid");
}

struct RetentionCase {
  const char* name;
  std::vector<base::Error> group_replies;      // CreateLogGroup
  std::vector<base::Error> retention_replies;  // PutRetentionPolicy, in order
  size_t want_calls;                           // over six flushes
  std::string want_stderr;                     // after the creation line
};

void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.name; }

class RetentionFollowUp : public UploadTest, public testing::WithParamInterface<RetentionCase> {};

// Six flushes: the first finds the group missing and creates it, the rest
// go straight in. At most one PutRetentionPolicy call per flush, at most
// three in all, none after a refusal that would come again, none unless
// this agent's CreateLogGroup succeeded; every event is delivered anyway.
TEST_P(RetentionFollowUp, CallsAndLines) {
  const RetentionCase& c = GetParam();
  Options o;
  o.group.retention_days = 7;
  UseOptions(o);
  for (const auto& e : c.group_replies) fake_->group_replies.push_back(e);
  for (const auto& e : c.retention_replies) fake_->retention_replies.push_back(e);
  fake_->put_replies = {Fail("ResourceNotFoundException", "no group")};
  auto events = MakeEvents(6);
  StderrCapture capture;
  for (size_t i = 0; i < events.size(); ++i) peer_->flush(std::span(events).subspan(i, 1), &debug_);
  EXPECT_EQ(capture.Release(), "group or stream not found, creating...\n" + c.want_stderr);
  EXPECT_EQ(fake_->retentions.size(), c.want_calls);
  std::vector<const cwlogs::InputLogEvent*> sent;
  for (const auto& p : fake_->puts) sent.insert(sent.end(), p.events.begin(), p.events.end());
  sent.erase(sent.begin());  // the first send, refused
  ASSERT_EQ(sent.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(sent[i], events[i].get());
  // Never two calls in one flush: each follows a different batch.
  for (size_t i = 1; i < fake_->calls.size(); ++i) {
    EXPECT_FALSE(fake_->calls[i] == "PutRetentionPolicy" &&
                 fake_->calls[i - 1] == "PutRetentionPolicy");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RetentionFollowUp,
    testing::Values(
        RetentionCase{"AcceptedAtOnce", {}, {}, 1, ""},
        RetentionCase{"GroupCreatedByAnotherAgentFirst",
                      {ServiceErr("ResourceAlreadyExistsException", "exists")},
                      {},
                      0,
                      ""},
        RetentionCase{"GroupCreationRefused",
                      {ReplyError("AccessDeniedException", 400)},
                      {},
                      0,
                      "create group err: AccessDeniedException: m\n\tstatus code: 400, request "
                      "id: rid\n"},
        RetentionCase{"RefusedForGood",
                      {},
                      {ReplyError("AccessDeniedException", 400)},
                      1,
                      "aws error AccessDeniedException m <nil>\n"},
        RetentionCase{"UnavailableThenAccepted",
                      {},
                      {ReplyError("ServiceUnavailableException", 503)},
                      2,
                      "aws error ServiceUnavailableException m <nil>\n"},
        RetentionCase{
            "ThrottledEveryTime",
            {},
            {ReplyError("ThrottlingException", 400), ReplyError("ThrottlingException", 400),
             ReplyError("ThrottlingException", 400), ReplyError("ThrottlingException", 400)},
            3,
            "aws error ThrottlingException m <nil>\naws error ThrottlingException m "
            "<nil>\naws error ThrottlingException m <nil>\n"}));

TEST_F(UploadTest, BatchesPerSecondSetsThePacersSlots) {
  Options o;
  o.batches_per_second = 10;
  UseOptions(o);
  // Real 1 s pacer; each 600 kB event fills a batch of its own.
  const auto starts = PutStarts(MakeEvents(11, 600'000));
  ASSERT_EQ(starts.size(), 11u);
  EXPECT_LT(starts[9], 900ms);
  EXPECT_GE(starts[10], 900ms);
}

}  // namespace
}  // namespace logger
