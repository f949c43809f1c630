#include "logger/logger.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logger/batching.hpp"

namespace logger {

// Reaches the flush seam of a Logger.
class LoggerTestPeer {
 public:
  static void SetFlushHook(Logger* l, Logger::FlushHook hook) { l->setFlushHook(std::move(hook)); }
  static const cwlogs::Envelope* Envelope(Logger* l) { return l->envelope_; }
  static void SetLineClock(Logger* l, int64_t (*clock)()) { l->setLineClock(clock); }
  // The bytes counted against the memory bound now; the writing thread only.
  static int64_t Held(Logger* l) {
    return static_cast<int64_t>(l->batching_->bytes_in) -
           l->releasedBytes_.load(std::memory_order_relaxed);
  }
};

namespace {

using cwlogs::EventPtr;
using namespace std::chrono_literals;

// Accepts everything; the tests below replace flush, so it is never asked.
class NullClient : public cwlogs::Client {
 public:
  base::Error PutLogEvents(const cwlogs::PutLogEventsRequest&,
                           cwlogs::PutLogEventsResult*) override {
    return {};
  }
  base::Error CreateLogGroup(const cwlogs::CreateLogGroupRequest&) override { return {}; }
  base::Error PutRetentionPolicy(const cwlogs::PutRetentionPolicyRequest&) override { return {}; }
  base::Error CreateLogStream(const cwlogs::CreateLogStreamRequest&) override { return {}; }
};

int64_t NowMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec) / 1000000;
}

// One flush call as the hook saw it.
struct FlushCall {
  std::vector<const cwlogs::InputLogEvent*> events;  // identities
  std::vector<std::string> messages;
  std::vector<std::string> texts;  // the lines as the events hold them
  std::vector<int64_t> timestamps;
};

// A Logger whose flushes are recorded (and may be told to throw or block).
class LoggerFixture : public ::testing::Test {
 protected:
  void Start(std::chrono::nanoseconds interval, std::string instance = "h1",
             std::string image = "app:1.2", std::string level = "INFO",
             const Options& options = {}) {
    ASSERT_FALSE(NewLogger(std::make_unique<NullClient>(), "quarlen/test", "app", level, interval,
                           image, instance, &debug_, options, &logger_));
    envelope_ = LoggerTestPeer::Envelope(logger_.get());
    logger_->SetNotice([this](std::string_view m) { notices_.emplace_back(m); });
    LoggerTestPeer::SetFlushHook(
        logger_.get(),
        [this](std::span<const EventPtr> events, const bool* debug) { OnFlush(events, debug); });
  }

  void OnFlush(std::span<const EventPtr> events, const bool* debug) {
    EXPECT_EQ(debug, &debug_);
    FlushCall call;
    for (const EventPtr& e : events) {
      call.events.push_back(e.get());
      std::string message;
      cwlogs::AppendMessage(&message, envelope_, *e);
      call.messages.push_back(std::move(message));
      call.texts.emplace_back(e->text());
      call.timestamps.push_back(e->timestamp());
    }
    std::unique_lock<std::mutex> lock(mu_);
    delivered_ += call.events.size();
    calls_.push_back(std::move(call));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (throw_first_ && calls_.size() == 1) throw std::runtime_error("flush exploded");
    if (throw_always_) throw std::runtime_error("flush exploded again");
  }

  // Waits (up to a generous bound) for the n-th flush call.
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return calls_.size() >= n; });
  }

  // Waits (up to a generous bound) until n events have been flushed.
  bool WaitForEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return delivered_ >= n; });
  }

  // While held, every flush call waits (after being recorded) until
  // Release: the batching thread is stuck as in a long upload.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  std::vector<FlushCall> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  bool debug_ = false;
  std::unique_ptr<Logger> logger_;
  const cwlogs::Envelope* envelope_ = nullptr;  // the logger's, for the messages
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FlushCall> calls_;
  size_t delivered_ = 0;  // events in calls_
  bool hold_ = false;
  std::vector<std::string> notices_;  // the overflow diagnostics, writing thread only
  bool throw_first_ = false;
  bool throw_always_ = false;
};

// The tests that lean on the two threads' hand-over; also run under
// ThreadSanitizer.
class LoggerConcurrency : public LoggerFixture {};

TEST_F(LoggerFixture, EnvelopeIsExactAndStampedInMilliseconds) {
  Start(1h);
  const int64_t before = NowMillis();
  const WriteResult w = logger_->Write("hello\n\n<a>&\"\t\x1b\xff\rz\n");
  const int64_t after = NowMillis();
  EXPECT_EQ(w.count, 18);
  EXPECT_FALSE(w.error);
  EXPECT_FALSE(logger_->Close());

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);  // only the final flush
  ASSERT_EQ(calls[0].messages.size(), 3u);
  EXPECT_EQ(calls[0].messages[0],
            R"({"instance":"h1","image":"app:1.2","level":"INFO","message":"hello"})");
  EXPECT_EQ(calls[0].messages[1],
            R"({"instance":"h1","image":"app:1.2","level":"INFO","message":""})");
  EXPECT_EQ(calls[0].messages[2], R"({"instance":"h1","image":"app:1.2","level":"INFO","message":)"
                                  R"("\u003ca\u003e\u0026\"\t\u001b\ufffd\rz"})");
  for (int64_t ts : calls[0].timestamps) {
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
  }
  // Lines of one write keep their order; a clock never runs backwards here.
  EXPECT_LE(calls[0].timestamps[0], calls[0].timestamps[1]);
  EXPECT_LE(calls[0].timestamps[1], calls[0].timestamps[2]);
}

// The wall clock as the stamping sees it: each reading takes the next value
// of a script (the reading thread is the test's own).
std::vector<int64_t> g_clock_script;
size_t g_clock_reads = 0;
int64_t ScriptedClock() { return g_clock_script.at(g_clock_reads++); }

// Each line carries the wall clock as read, also when it stepped back: the
// upload puts each batch in time order, so no high-water mark is needed, and
// a jump ahead that is then corrected marks only the lines read meanwhile.
// The clock is read once per write, at its first complete line: the lines of
// one write share that reading, and a line begun in an earlier write takes
// the reading of the write that ends it.
TEST_F(LoggerFixture, LinesCarryTheClockAsRead) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<int64_t> clock;       // one reading per write that ends a line
    std::vector<int64_t> timestamps;  // the lines', in order
  };
  constexpr int64_t kHour = 3'600'000;
  for (const Case& c : std::initializer_list<Case>{
           {"steady",
            {"a\n", "b\n", "c\n", "d\n"},
            {1000, 1000, 1001, 5000},
            {1000, 1000, 1001, 5000}},
           {"step back",
            {"a\n", "b\n", "c\n", "d\n"},
            {5000, 4000, 4500, 5001},
            {5000, 4000, 4500, 5001}},
           {"an hour back",
            {"a\n", "b\n", "c\n"},
            {10 * kHour, 9 * kHour, 9 * kHour + 1},
            {10 * kHour, 9 * kHour, 9 * kHour + 1}},
           {"three hours ahead, corrected",
            {"a\n", "b\n", "c\n", "d\n", "e\n"},
            {10, 3 * kHour + 10, 3 * kHour + 11, 12, 13},
            {10, 3 * kHour + 10, 3 * kHour + 11, 12, 13}},
           {"before 1970", {"a\n", "b\n", "c\n", "d\n"}, {-5, -7, -6, -4}, {-5, -7, -6, -4}},
           {"one reading per write", {"a\nb\nc\n", "d\ne\n"}, {7, 9}, {7, 7, 7, 9, 9}},
           {"a line ends in a later write",
            {"a\nb", "b", "b\nc\n", "d"},
            {7, 9, 11},
            {7, 9, 9, 11}},
       }) {
    SCOPED_TRACE(c.name);
    g_clock_script = c.clock;
    g_clock_reads = 0;
    calls_.clear();
    delivered_ = 0;
    Start(1h);
    LoggerTestPeer::SetLineClock(logger_.get(), ScriptedClock);
    for (const std::string& w : c.writes) ASSERT_FALSE(logger_->Write(w).error);
    ASSERT_FALSE(logger_->CloseWriter());  // the unterminated last line
    logger_->Close();
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timestamps, c.timestamps);
    EXPECT_EQ(g_clock_reads, c.clock.size());
  }
}

TEST_F(LoggerFixture, FieldsAreEscapedToo) {
  Start(1h, "h<1>", "img\"x", "ERROR");
  ASSERT_FALSE(logger_->Write("m\n").error);
  logger_->Close();
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(calls[0].messages[0],
            R"({"instance":"h\u003c1\u003e","image":"img\"x","level":"ERROR","message":"m"})");
}

TEST_F(LoggerFixture, DebugLinePerLine) {
  debug_ = true;
  Start(1h);
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(logger_->Write("one\ntwo\n").error);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      err,
      "J: {\"instance\":\"h1\",\"image\":\"app:1.2\",\"level\":\"INFO\",\"message\":\"one\"}\n"
      "J: {\"instance\":\"h1\",\"image\":\"app:1.2\",\"level\":\"INFO\",\"message\":\"two\"}"
      "\n");
  logger_->Close();
}

TEST_F(LoggerConcurrency, MultiLineEventsAreJoinedAndAQuietOneGoesAtATick) {
  debug_ = true;
  Options options;
  ASSERT_FALSE(StartPattern::Compile("^\\S", &options.multiline_start));
  ::testing::internal::CaptureStderr();
  Start(20ms, "h1", "app:1.2", "INFO", options);
  const int64_t before = NowMillis();
  ASSERT_FALSE(logger_->Write("boom\n\tat a\n\tat b\n").error);
  // Nothing more comes: a tick hands the event on once it has been quiet
  // for a second.
  ASSERT_TRUE(WaitForEvents(1));
  const int64_t delivered = NowMillis();
  ASSERT_FALSE(logger_->Write("next\n\tat c\n").error);
  logger_->Close();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string boom =
      R"({"instance":"h1","image":"app:1.2","level":"INFO","message":"boom\n\tat a\n\tat b"})";
  const std::string next =
      R"({"instance":"h1","image":"app:1.2","level":"INFO","message":"next\n\tat c"})";
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].messages, std::vector<std::string>{boom});
  EXPECT_GE(calls[0].timestamps[0], before);
  EXPECT_GE(delivered - calls[0].timestamps[0], 1000);
  // The rest at the end of input.
  EXPECT_EQ(calls[1].messages, std::vector<std::string>{next});
  // One debug line per event, with the joined envelope.
  EXPECT_EQ(err, "J: " + boom + "\nJ: " + next + "\n");
}

TEST_F(LoggerFixture, TickWithEmptyListCallsNothingAndCloseFlushesOnceEmpty) {
  Start(5ms);
  std::this_thread::sleep_for(100ms);  // some twenty ticks
  EXPECT_TRUE(Calls().empty());
  logger_->Close();
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].events.empty());
}

TEST_F(LoggerConcurrency, TickFlushesWhatWasGathered) {
  Start(20ms);
  ASSERT_FALSE(logger_->Write("a\nb\n").error);
  ASSERT_TRUE(WaitForCalls(1));
  ASSERT_FALSE(logger_->Write("c\n").error);
  ASSERT_TRUE(WaitForCalls(2));
  logger_->Close();
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(calls[0].messages.size(), 2u);
  EXPECT_NE(calls[0].messages[0].find("\"message\":\"a\""), std::string::npos);
  EXPECT_NE(calls[0].messages[1].find("\"message\":\"b\""), std::string::npos);
  ASSERT_EQ(calls[1].messages.size(), 1u);
  EXPECT_NE(calls[1].messages[0].find("\"message\":\"c\""), std::string::npos);
  EXPECT_TRUE(calls[2].events.empty());  // the final flush, nothing left
}

TEST_F(LoggerConcurrency, PanicInFlushRetriesTheSameEventsAtTheNextTick) {
  throw_first_ = true;
  Start(20ms);
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(logger_->Write("a\nb\n").error);
  ASSERT_TRUE(WaitForCalls(2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  logger_->Close();
  EXPECT_EQ(err, "panic: flush exploded\n");
  const auto calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  ASSERT_EQ(calls[0].events.size(), 2u);
  EXPECT_EQ(calls[1].events, calls[0].events);  // the very same events
}

TEST_F(LoggerFixture, PanicInFinalFlushStillAnswersAndDumpsTheEvents) {
  throw_always_ = true;
  Start(1h);
  ASSERT_FALSE(logger_->Write("kept\n").error);
  ::testing::internal::CaptureStderr();
  logger_->Close();  // must return
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("panic: flush exploded again\n", 0), 0u) << err;
  // The undelivered event is dumped, not dropped without a trace.
  EXPECT_NE(err.find("kept", 0), std::string::npos) << err;
}

// The message of each readable form in `err` (lines without quotes or
// backslashes of their own), in order.
std::vector<std::string> ReadableLines(const std::string& err) {
  std::vector<std::string> out;
  const std::string open = "\\\"message\\\":\\\"";
  const std::string close = "\\\"}\",\n  Timestamp: ";
  for (size_t at = err.find(open); at != std::string::npos; at = err.find(open, at)) {
    at += open.size();
    const size_t end = err.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(err.substr(at, end - at));
  }
  return out;
}

// A flush that blocks (a batch retried through an outage) holds its events
// while the lines after it are gathered, up to the memory bound: 1 MiB, at
// HeldBytes(8) = 40 bytes for each of these short lines, is 26,214 lines.
// The lines after that go to standard error in readable form while the
// writes go on succeeding, under a notice that names the bound. The first
// line held again ends the episode, a second episode is counted on its own,
// and one still open when the input ends is counted by Close. Every line is
// delivered once, in order, or written out once.
TEST_F(LoggerConcurrency, LinesPastTheMemoryBoundGoToStderrAndReadingGoesOn) {
  constexpr int kFit = (1 << 20) / HeldBytes(8);
  static_assert(kFit == 26'214);
  const std::string backed_up =
      "stream backed up: lines go to stderr until the memory bound has room "
      "(QUARLEN_MAX_BUFFER_MB=1 reached)";
  Options options;
  options.max_buffer_bytes = 1 << 20;
  Hold();
  Start(10ms, "h1", "app:1.2", "INFO", options);
  std::vector<std::string> written;
  auto write = [&](const std::vector<std::string>& lines) {
    std::string block;
    for (const auto& l : lines) block += l + "\n";
    written.insert(written.end(), lines.begin(), lines.end());
    const WriteResult w = logger_->Write(block);
    EXPECT_EQ(w.count, static_cast<int64_t>(block.size()));
    EXPECT_FALSE(w.error) << w.error.Text();
  };
  write({"first"});
  ASSERT_TRUE(WaitForCalls(1));  // the upload of "first" is now stuck

  std::vector<std::string> fill;
  for (int i = 0; i < kFit - 1; ++i) fill.push_back("q" + std::to_string(i));
  write(fill);
  EXPECT_EQ(logger_->LinesToStderr(), 0u);
  EXPECT_TRUE(notices_.empty());

  ::testing::internal::CaptureStderr();
  written.push_back("x\"y");
  ASSERT_FALSE(logger_->Write("x\"y\nover\n").error);
  written.push_back("over");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logger_->LinesToStderr(), 2u);
  EXPECT_EQ(notices_, std::vector<std::string>{backed_up});
  // The readable form, exactly, one write per line.
  const std::string want_head =
      "{\n  Message: "
      "\"{\\\"instance\\\":\\\"h1\\\",\\\"image\\\":\\\"app:1.2\\\",\\\"level\\\":\\\"INFO\\\","
      "\\\"message\\\":\\\"x\\\\\\\"y\\\"}\",\n  Timestamp: ";
  ASSERT_EQ(err.substr(0, want_head.size()), want_head) << err;
  const size_t first_end = err.find("\n}\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_NEAR(std::stoll(err.substr(want_head.size(), first_end - want_head.size())), NowMillis(),
              60000);
  std::string rest = err.substr(first_end + 3);
  EXPECT_EQ(ReadableLines(rest), std::vector<std::string>{"over"});
  EXPECT_EQ(rest.substr(rest.size() - 3), "\n}\n");
  std::vector<std::string> dumped = {"x\"y", "over"};

  // Room again once the held lists are done: the next line is held and
  // ends the episode.
  Release();
  ASSERT_TRUE(WaitForEvents(1 + kFit - 1));
  for (int i = 0; LoggerTestPeer::Held(logger_.get()) != 0; ++i) {
    ASSERT_LT(i, 10000) << "the delivered events were never released";
    std::this_thread::sleep_for(1ms);
  }
  Hold();
  write({"after"});
  EXPECT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_.back(), "stream caught up: 2 lines went to stderr");

  // A second episode, still open when the input ends.
  ::testing::internal::CaptureStderr();
  for (int i = 0; logger_->LinesToStderr() == 2; ++i) {
    ASSERT_LT(i, 1000) << "the bound was never reached";
    std::vector<std::string> block;
    for (int j = 0; j < 1024; ++j) block.push_back("r" + std::to_string(i * 1024 + j));
    write(block);
  }
  write({"late1", "late2"});
  ASSERT_FALSE(logger_->Write("tail").error);  // held by the splitter
  written.push_back("tail");
  ASSERT_FALSE(logger_->CloseWriter());
  err = ::testing::internal::GetCapturedStderr();
  for (auto& line : ReadableLines(err)) dumped.push_back(std::move(line));
  const uint64_t second = logger_->LinesToStderr() - 2;
  EXPECT_EQ(second, dumped.size() - 2);
  EXPECT_EQ(notices_.size(), 3u);
  Release();
  logger_->Close();
  ASSERT_EQ(notices_.size(), 4u);
  EXPECT_EQ(notices_[2], backed_up);
  EXPECT_EQ(notices_[3], "stream caught up: " + std::to_string(second) + " lines went to stderr");

  // Delivered in order, each line once, and nothing delivered that was
  // also written out.
  std::vector<std::string> delivered;
  const std::string key = "\"message\":\"";
  for (const auto& call : Calls()) {
    for (const auto& m : call.messages) {
      const size_t at = m.find(key) + key.size();
      delivered.push_back(m.substr(at, m.size() - at - 2));
    }
  }
  ASSERT_EQ(delivered.size() + dumped.size(), written.size());
  size_t d = 0, x = 0;
  for (const auto& line : written) {
    const std::string as_sent = line == "x\"y" ? "x\\\"y" : line;
    if (d < delivered.size() && delivered[d] == as_sent) {
      ++d;
    } else {
      ASSERT_LT(x, dumped.size()) << line;
      EXPECT_EQ(dumped[x], line);
      ++x;
    }
  }
  EXPECT_EQ(d, delivered.size());
  EXPECT_EQ(x, dumped.size());
  EXPECT_EQ(dumped.back(), "tail");
}

TEST_F(LoggerFixture, CloseWriterDeliversTheHeldTail) {
  Start(1h);
  ASSERT_FALSE(logger_->Write("done\nlast words\r").error);
  EXPECT_FALSE(logger_->CloseWriter());
  logger_->Close();
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 2u);
  EXPECT_NE(calls[0].messages[1].find("\"message\":\"last words\"}"), std::string::npos);
}

// No event is larger than the service takes, as sent, whatever the line's
// bytes escape to, however the reads fall, under a long envelope, for JSON
// lines and for joined events, whose first line counts too.
TEST_F(LoggerFixture, NoEventPassesTheLargestEventAsSent) {
  const std::string controls(65'535, '\x01');  // a held tail at its limit and a read
  const std::string invalid(100'000, '\xff');
  std::string json = "{\"a\":\"";
  while (json.size() < 40'000) json += "<&>";
  json += "\"}";
  const std::string long_image(240'000, 'i');
  const struct {
    const char* name;
    std::string image;
    bool embed;
    const char* multiline;
  } cases[] = {
      {"plain", "app:1.2", false, nullptr}, {"long_envelope", long_image, false, nullptr},
      {"embed", "app:1.2", true, nullptr},  {"long_envelope_embed", long_image, true, nullptr},
      {"joined", "app:1.2", false, "^\\S"}, {"joined_long_envelope", long_image, false, "^\\S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    delivered_ = 0;
    Options options;
    options.json_lines = c.embed ? Options::JsonLines::kEmbed : Options::JsonLines::kString;
    if (c.multiline) {
      ASSERT_FALSE(StartPattern::Compile(c.multiline, &options.multiline_start));
    }
    Start(1h, "h1", c.image, "INFO", options);
    // The continuation lines fill a joined event up to the bound.
    std::string input = controls + "\n" + invalid + "\n" + json + "\n";
    for (int i = 0; i < 300; ++i) input += "\tat \x01\x01\x01\x01\x01\x01\x01\x01 frame\n";
    input += "last\n";
    for (size_t i = 0; i < input.size(); i += 32768) {
      ASSERT_FALSE(logger_->Write(std::string_view(input).substr(i, 32768)).error);
    }
    logger_->Close();
    std::string texts;
    for (const auto& call : Calls()) {
      for (size_t i = 0; i < call.messages.size(); ++i) {
        ASSERT_LE(call.messages[i].size(), cwlogs::kMaxEventMessage) << i;
        if (!c.multiline) {
          ASSERT_LE(call.texts[i].size(), 32768u);
        }
        texts += call.texts[i];
      }
    }
    // Nothing lost: the lines' bytes in order (joined events add their
    // line feeds, the others none).
    std::string want = input;
    want.erase(std::remove(want.begin(), want.end(), '\n'), want.end());
    texts.erase(std::remove(texts.begin(), texts.end(), '\n'), texts.end());
    EXPECT_EQ(texts.size(), want.size());
    EXPECT_TRUE(texts == want);
  }
}

TEST_F(LoggerConcurrency, DestructorWithoutCloseStopsTheThread) {
  Start(5ms);
  ASSERT_FALSE(logger_->Write("a\n").error);
  logger_.reset();  // joins; a leaked thread would fail under the sanitizers
  EXPECT_FALSE(Calls().empty());
}

// Writer and batching thread side by side, with ticks firing during the
// writes: every line arrives exactly once, in order, across the flushes.
TEST_F(LoggerConcurrency, LinesArriveOnceInOrderAcrossTicks) {
  Start(1ms);
  constexpr int kLines = 100000;
  std::string block;
  int next = 0;
  while (next < kLines) {
    block.clear();
    for (int i = 0; i < 1000 && next < kLines; ++i) block += std::to_string(next++) + "\n";
    const WriteResult w = logger_->Write(block);
    ASSERT_FALSE(w.error) << w.error.Text();
    // The writer keeps well within the queue, however the machine schedules
    // the batching thread: this test is about hand-over, not overload.
    if (next > 16384) {
      ASSERT_TRUE(WaitForEvents(static_cast<size_t>(next - 16384)));
    }
  }
  logger_->Close();
  int want = 0;
  for (const auto& call : Calls()) {
    for (const auto& m : call.messages) {
      ASSERT_NE(m.find("\"message\":\"" + std::to_string(want) + "\""), std::string::npos) << m;
      ++want;
    }
  }
  EXPECT_EQ(want, kLines);
}

}  // namespace
}  // namespace logger
