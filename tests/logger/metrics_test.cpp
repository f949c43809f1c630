#include "logger/metrics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logger/fake_client.hpp"
#include "logger/logger.hpp"

namespace logger {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::set<std::string> kCounters = {
    "LinesRead",     "EventsDelivered",       "BytesDelivered", "LinesToStderr",
    "EventsDumped",  "LinesDropped",          "LinesMasked",    "UploadAttempts",
    "UploadRetries", "PossibleDuplicates",    "Throttled",      "ServerErrors",
    "CreateCalls",   "TimestampsOutOfWindow", "LevelsFromLine", "UploadLatencyMax",
    "QueueDepthMax"};
// The gauges, after the counters; each a decimal number.
const std::set<std::string> kGauges = {"RateLimit", "EventsPerRequest"};

TEST(Metrics, IntervalsCarryTheirOwnCountsAndTotalsKeepAll) {
  Metrics m;
  m.LineRead();
  m.LineRead();
  m.Delivered(2, 30);
  m.Sent(3, 2, 1, 1, 250);
  m.UploadLatency(40);
  m.UploadLatency(15);
  m.QueueDepth(7);
  MetricCounts first = m.TakeInterval();
  EXPECT_EQ(first.lines_read, 2u);
  EXPECT_EQ(first.events_delivered, 2u);
  EXPECT_EQ(first.bytes_delivered, 30u);
  EXPECT_EQ(first.upload_attempts, 3u);
  EXPECT_EQ(first.upload_retries, 2u);
  EXPECT_EQ(first.throttled, 1u);
  EXPECT_EQ(first.server_errors, 1u);
  EXPECT_EQ(first.possible_duplicates, 250u);
  EXPECT_EQ(first.upload_latency_max_ms, 40u);
  EXPECT_EQ(first.queue_depth_max, 7u);
  EXPECT_EQ(first.requests_accepted, 1u);  // one Delivered per accepted request

  m.LineRead();
  m.LineToStderr();
  m.LinesDropped(3);
  m.LineMasked();
  m.Dumped(4);
  m.CreateCalls(1);
  m.CreateCalls(4);  // a create and the client's three resends
  const MetricCounts second = m.TakeInterval();
  EXPECT_EQ(second.create_calls, 5u);
  EXPECT_EQ(first.create_calls, 0u);
  EXPECT_EQ(second.lines_read, 1u);
  EXPECT_EQ(second.lines_dropped, 3u);
  EXPECT_EQ(second.lines_masked, 1u);
  EXPECT_EQ(second.lines_to_stderr, 1u);
  EXPECT_EQ(second.events_dumped, 4u);
  EXPECT_EQ(second.events_delivered, 0u);
  EXPECT_EQ(second.upload_latency_max_ms, 0u);  // maxima start again
  EXPECT_EQ(second.queue_depth_max, 0u);

  const MetricCounts totals = m.Totals();
  EXPECT_EQ(totals.lines_read, 3u);
  EXPECT_EQ(totals.events_delivered, 2u);
  EXPECT_EQ(totals.events_dumped, 4u);
  EXPECT_EQ(TotalsLine(totals),
            "totals: 3 lines read, 3 lines dropped, 2 events delivered, 1 lines to stderr, 4 "
            "events dumped, 250 possible duplicates");
}

TEST(Metrics, ReportIsEmfWithEveryCounterListedOnce) {
  const ReportWriter writer({"host-1", "shop:1.2", "ERROR", "quarlen/prod", "shop", "My \"NS\"/x"});
  MetricCounts c;
  c.lines_read = 12;
  c.bytes_delivered = 3456;
  c.upload_latency_max_ms = 78;
  c.events_delivered = 10;
  c.requests_accepted = 4;
  c.rate_limit = 0.125;
  const Json doc = Json::parse(writer.Write(c, 1700000000123));

  EXPECT_EQ(doc["instance"], "host-1");
  EXPECT_EQ(doc["image"], "shop:1.2");
  EXPECT_EQ(doc["level"], "ERROR");
  EXPECT_EQ(doc["LogGroup"], "quarlen/prod");
  EXPECT_EQ(doc["LogStream"], "shop");
  EXPECT_EQ(doc["Level"], "ERROR");
  EXPECT_EQ(doc["LinesRead"], 12);
  EXPECT_EQ(doc["BytesDelivered"], 3456);
  EXPECT_EQ(doc["UploadLatencyMax"], 78);
  EXPECT_EQ(doc["EventsDumped"], 0);  // zero counters are there too
  // Two decimals at most, none when whole.
  EXPECT_DOUBLE_EQ(doc["RateLimit"].get<double>(), 0.13);
  EXPECT_DOUBLE_EQ(doc["EventsPerRequest"].get<double>(), 2.5);

  const Json& aws = doc["_aws"];
  EXPECT_EQ(aws["Timestamp"], 1700000000123);
  ASSERT_EQ(aws["CloudWatchMetrics"].size(), 1u);
  const Json& directive = aws["CloudWatchMetrics"][0];
  EXPECT_EQ(directive["Namespace"], "My \"NS\"/x");
  EXPECT_EQ(directive["Dimensions"], Json::parse(R"([["LogGroup","LogStream","Level"]])"));
  std::set<std::string> listed;
  for (const Json& metric : directive["Metrics"]) {
    const std::string name = metric["Name"];
    EXPECT_TRUE(listed.insert(name).second) << name << " listed twice";
    ASSERT_TRUE(doc.contains(name)) << name;
    EXPECT_TRUE(kGauges.count(name) ? doc[name].is_number() : doc[name].is_number_unsigned())
        << name;
    const std::string unit = metric["Unit"];
    EXPECT_EQ(unit, name == "BytesDelivered"     ? "Bytes"
                    : name == "UploadLatencyMax" ? "Milliseconds"
                    : name == "RateLimit"        ? "Count/Second"
                                                 : "Count")
        << name;
  }
  std::set<std::string> all = kCounters;
  all.insert(kGauges.begin(), kGauges.end());
  EXPECT_EQ(listed, all);
  // Nothing but the envelope, the dimensions, the metrics and _aws.
  EXPECT_EQ(doc.size(), 6 + all.size() + 1);

  // Whole values have no decimals; an interval without a request has 0.
  c.rate_limit = 5;
  c.requests_accepted = 0;
  const Json whole = Json::parse(writer.Write(c, 1700000000123));
  EXPECT_TRUE(whole["RateLimit"].is_number_unsigned());
  EXPECT_EQ(whole["RateLimit"], 5);
  EXPECT_EQ(whole["EventsPerRequest"], 0);
}

// Through a Logger whose client is scripted: the report at the end of input
// counts the application's lines and events only, never itself.
class ReportThroughLogger : public testing::Test {
 protected:
  void Start(std::function<void(qla_test::FakeClient*)> script = nullptr) {
    auto client = std::make_unique<qla_test::FakeClient>();
    fake_ = client.get();
    if (script) script(fake_);
    Options options;
    options.metrics_interval = 3600s;  // only the last, partial interval
    ASSERT_FALSE(NewLogger(std::move(client), "quarlen/test", "app", "INFO", 1h, "app:1", "h",
                           &debug_, options, &logger_));
  }

  // Whether a message as sent is a report (the events themselves are freed
  // once their batch is done).
  static bool IsReport(const std::string& message) {
    const Json doc = Json::parse(message);
    return doc.contains("_aws") && doc.contains("LinesRead");
  }

  // The reports among the messages the client was sent, parsed.
  std::vector<Json> Reports() const {
    std::vector<Json> reports;
    for (const auto& put : fake_->puts) {
      for (const std::string& m : put.messages) {
        if (IsReport(m)) reports.push_back(Json::parse(m));
      }
    }
    return reports;
  }

  bool debug_ = false;
  qla_test::FakeClient* fake_ = nullptr;
  std::unique_ptr<Logger> logger_;
};

TEST_F(ReportThroughLogger, LastIntervalIsReportedBeforeTheDrain) {
  Start();
  ASSERT_FALSE(logger_->Write("one\ntwo\nthree\n").error);
  logger_->Close();

  const std::vector<Json> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["LinesRead"], 3);
  EXPECT_EQ(reports[0]["instance"], "h");
  // The report rides with the last lines; the totals see them delivered.
  const MetricCounts t = logger_->Totals();
  EXPECT_EQ(t.lines_read, 3u);
  EXPECT_EQ(t.events_delivered, 3u);
  EXPECT_EQ(t.events_dumped, 0u);
  EXPECT_GE(t.upload_attempts, 1u);
  size_t bytes = 0;
  for (const auto& put : fake_->puts) {
    for (const std::string& m : put.messages) {
      if (!IsReport(m)) bytes += m.size();
    }
  }
  EXPECT_EQ(t.bytes_delivered, bytes);
}

TEST_F(ReportThroughLogger, RefusedEventsCountAsDumpedButTheReportDoesNot) {
  // The batch goes in time order: the report, stamped last, ends it, so
  // "too new from index 1" refuses the second line and the report.
  Start([](qla_test::FakeClient* fake) {
    fake->put_replies.push_back(
        [](const cwlogs::PutLogEventsRequest&, cwlogs::PutLogEventsResult* r) {
          r->rejectedLogEventsInfo.emplace().tooNewLogEventStartIndex = 1;
          // The client sent it twice more by itself: after a throttled
          // reply and after a 503.
          using Send = cwlogs::PutLogEventsResult::Send;
          r->sends = {{Send::Progress::kWhole, true, true, false},
                      {Send::Progress::kWhole, true, false, true},
                      {Send::Progress::kWhole, true, false, false}};
          return base::Error();
        });
  });
  ASSERT_FALSE(logger_->Write("first\nsecond\n").error);
  logger_->Close();

  ASSERT_EQ(fake_->puts.size(), 1u);
  ASSERT_EQ(fake_->puts[0].events.size(), 3u);
  EXPECT_TRUE(IsReport(fake_->puts[0].messages[2]));
  const MetricCounts t = logger_->Totals();
  EXPECT_EQ(t.events_delivered, 1u);
  EXPECT_EQ(t.bytes_delivered, fake_->puts[0].messages[0].size());
  EXPECT_EQ(t.events_dumped, 1u);
  EXPECT_EQ(t.upload_attempts, 3u);
  EXPECT_EQ(t.upload_retries, 2u);
  EXPECT_EQ(t.throttled, 1u);
  EXPECT_EQ(t.server_errors, 1u);
}

TEST_F(ReportThroughLogger, ARequestOfTheReportAloneCountsNothing) {
  Start();
  logger_->Close();
  ASSERT_EQ(Reports().size(), 1u);
  const MetricCounts t = logger_->Totals();
  EXPECT_EQ(t.upload_attempts, 0u);
  EXPECT_EQ(t.events_delivered, 0u);
  EXPECT_EQ(t.bytes_delivered, 0u);
}

}  // namespace
}  // namespace logger
