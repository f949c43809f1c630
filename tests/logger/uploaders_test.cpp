// Concurrent uploaders against a service the test plays itself: the group
// and stream are created once for all of them, no call to the service
// holds the others up, idle uploaders give back their buffers, and a
// dispatch that runs out of memory at the stop loses no event.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "aws/service_error.hpp"
#include "common/stderr_capture.hpp"
#include "logger/fake_client.hpp"
#include "logger/logger.hpp"

// Allocation failure on demand: the next allocation of exactly `gFailSize`
// bytes throws std::bad_alloc, once. Everything else goes to malloc.
namespace {
std::atomic<size_t> gFailSize{0};
}  // namespace

void* operator new(size_t size) {
  size_t armed = size;
  if (size != 0 && gFailSize.load(std::memory_order_relaxed) == size &&
      gFailSize.compare_exchange_strong(armed, 0)) {
    throw std::bad_alloc();
  }
  if (void* p = malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace logger {

class LoggerTestPeer {
 public:
  static TrierClock& trierClock(Logger* l) { return l->trierClock_; }
};

namespace {

using namespace std::chrono_literals;

constexpr char kGroup[] = "quarlen/test";
constexpr char kStream[] = "app";

using qla_test::StderrCapture;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The service, shared by every uploader's client: a group and a stream
// that do not exist at first, and the lines it stored.
struct Service {
  std::mutex mu;
  std::condition_variable changed;
  bool group = false;
  bool stream = false;
  int group_creates = 0;
  int stream_creates = 0;
  int stream_throttles = 0;  // CreateLogStream calls still to be throttled
  std::vector<int> stored;   // how often each line was stored
  std::chrono::milliseconds create_time{0};
  // PutRetentionPolicy waits while this holds.
  bool hold_retention = false;
  int retention_calls = 0;

  explicit Service(size_t lines) : stored(lines) {}
};

class ServiceClient final : public cwlogs::Client {
 public:
  explicit ServiceClient(Service* s) : s_(s) {}

  base::Error PutLogEvents(const cwlogs::PutLogEventsRequest& r,
                           cwlogs::PutLogEventsResult* result) override {
    ++puts;
    result->sends.push_back(qla_test::FakeClient::OneSend({}));
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->group) {
      ++not_found;
      return aws::ServiceError::Make("ResourceNotFoundException",
                                     "The specified log group does not exist.");
    }
    if (!s_->stream) {
      ++not_found;
      return aws::ServiceError::Make("ResourceNotFoundException",
                                     "The specified log stream does not exist.");
    }
    for (const auto& e : r.logEvents) ++s_->stored.at(std::stoul(std::string(e->text().substr(5))));
    s_->changed.notify_all();
    return {};
  }
  base::Error CreateLogGroup(const cwlogs::CreateLogGroupRequest&) override {
    std::this_thread::sleep_for(s_->create_time);
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->group_creates;
    if (s_->group) return aws::ServiceError::Make("ResourceAlreadyExistsException", "exists");
    s_->group = true;
    return {};
  }
  base::Error CreateLogStream(const cwlogs::CreateLogStreamRequest&) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->stream_creates;
    if (s_->stream_throttles > 0) {
      --s_->stream_throttles;
      return aws::ServiceError::Make("ThrottlingException", "Rate exceeded", base::Error(), 400,
                                     "rid");
    }
    if (!s_->group) {
      return aws::ServiceError::Make("ResourceNotFoundException",
                                     "The specified log group does not exist.");
    }
    if (s_->stream) return aws::ServiceError::Make("ResourceAlreadyExistsException", "exists");
    s_->stream = true;
    return {};
  }
  base::Error PutRetentionPolicy(const cwlogs::PutRetentionPolicyRequest&) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    ++s_->retention_calls;
    s_->changed.notify_all();
    s_->changed.wait_for(lock, 20s, [&] { return !s_->hold_retention; });
    return {};
  }
  void ReleaseMemory() override {
    releases_after_put.store(puts.load() > 0, std::memory_order_relaxed);
    ++releases;
  }

  std::atomic<int> puts{0};
  std::atomic<int> not_found{0};  // puts refused for a missing group or stream
  std::atomic<int> releases{0};
  std::atomic<bool> releases_after_put{false};

 private:
  Service* s_;
};

// A Logger of `uploaders` uploaders whose clients talk to `service`;
// retries follow at once, unless the stream is created at start (its
// uploader reads the clock as it starts, so the clock stays the real one).
// `clients` gets each uploader's client.
std::unique_ptr<Logger> Start(Service* service, Options options, std::chrono::nanoseconds interval,
                              std::vector<ServiceClient*>* clients, const bool* debug) {
  options.batches_per_second = 50;
  std::unique_ptr<Logger> l;
  bool first = true;  // the batching thread's own, unused with uploaders
  auto make = [&]() -> std::unique_ptr<cwlogs::Client> {
    auto c = std::make_unique<ServiceClient>(service);
    if (!first) clients->push_back(c.get());
    first = false;
    return c;
  };
  EXPECT_FALSE(
      NewLogger(make, kGroup, kStream, "INFO", interval, "app:1", "host", debug, options, &l));
  if (options.create_stream_at_start) return l;
  // Before any line, so before any batch reads it.
  LoggerTestPeer::trierClock(l.get()) = TrierClock{[] { return std::chrono::system_clock::now(); },
                                                   [](std::chrono::nanoseconds) {}, nullptr};
  return l;
}

std::string Lines(int from, int to) {
  std::string chunk;
  for (int k = from; k < to; ++k) chunk += "line " + std::to_string(k) + "\n";
  return chunk;
}

// Four batches go at once to a stream that does not exist: each uploader
// is told so, one creates group and stream while the others wait for it,
// and every line is stored once.
TEST(UploadersConcurrency, TheGroupAndStreamAreCreatedOnceForAll) {
  constexpr int kLines = 40'000;
  Service service(kLines);
  service.create_time = 200ms;  // the others' replies all come meanwhile
  Options options;
  options.concurrent_uploads = 4;
  std::vector<ServiceClient*> clients;
  bool debug = false;
  StderrCapture capture;
  auto l = Start(&service, options, 100ms, &clients, &debug);
  ASSERT_FALSE(l->Write(Lines(0, kLines)).error);
  l->Close();
  const std::string err = capture.Release();
  EXPECT_EQ(service.group_creates, 1);
  EXPECT_EQ(service.stream_creates, 1);
  EXPECT_EQ(Count(err, "group or stream not found, creating...\n"), 1u) << err;
  EXPECT_EQ(err.find("ResourceAlreadyExistsException"), std::string::npos) << err;
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(service.stored[i], 1) << i;
}

// The same when only the stream is missing: no uploader calls
// CreateLogGroup. While the creation is throttled, one uploader's tries
// serve all, and the batches wait for the stream without a PutLogEvents
// each: the puts refused are the first ones only, one per uploader at most.
TEST(UploadersConcurrency, AThrottledStreamIsCreatedOnceForAllWithoutTheGroup) {
  constexpr int kLines = 40'000;
  Service service(kLines);
  service.group = true;
  service.stream_throttles = 3;
  service.create_time = 200ms;
  Options options;
  options.concurrent_uploads = 4;
  std::vector<ServiceClient*> clients;
  bool debug = false;
  StderrCapture capture;
  auto l = Start(&service, options, 100ms, &clients, &debug);
  ASSERT_FALSE(l->Write(Lines(0, kLines)).error);
  l->Close();
  const std::string err = capture.Release();
  EXPECT_EQ(service.group_creates, 0);
  EXPECT_EQ(service.stream_creates, 4);  // three throttled, then made
  EXPECT_EQ(Count(err, "group or stream not found, creating...\n"), 1u) << err;
  EXPECT_EQ(Count(err, "create stream err: ThrottlingException"), 3u) << err;
  EXPECT_EQ(err.find("ResourceAlreadyExistsException"), std::string::npos) << err;
  EXPECT_EQ(l->Totals().create_calls, 4u);
  int puts = 0;
  for (const ServiceClient* c : clients) puts += c->puts;
  EXPECT_LE(puts, 4 + 4) << "batches sent while the stream was known missing";
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(service.stored[i], 1) << i;
}

// A stream per replica is created as the uploaders start, once, and no
// batch is sent before it is there, whichever uploader takes it.
TEST(UploadersConcurrency, AStreamPerReplicaIsCreatedAtStartOnceBeforeAnyPut) {
  constexpr int kLines = 40'000;
  Service service(kLines);
  service.group = true;
  Options options;
  options.concurrent_uploads = 4;
  options.create_stream_at_start = true;
  std::vector<ServiceClient*> clients;
  bool debug = false;
  StderrCapture capture;
  auto l = Start(&service, options, 100ms, &clients, &debug);
  ASSERT_FALSE(l->Write(Lines(0, kLines)).error);
  l->Close();
  const std::string err = capture.Release();
  EXPECT_EQ(service.group_creates, 0);
  EXPECT_EQ(service.stream_creates, 1);
  EXPECT_EQ(err, "");
  int refused = 0;
  for (const ServiceClient* c : clients) refused += c->not_found;
  EXPECT_EQ(refused, 0);
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(service.stored[i], 1) << i;
}

// While one uploader's PutRetentionPolicy hangs, the others deliver.
TEST(UploadersConcurrency, ASlowCallHoldsNoOtherUploaderUp) {
  constexpr int kLines = 2'000;
  Service service(kLines);
  service.hold_retention = true;
  Options options;
  options.concurrent_uploads = 2;
  options.group.retention_days = 7;
  std::vector<ServiceClient*> clients;
  bool debug = false;
  StderrCapture capture;
  auto l = Start(&service, options, 50ms, &clients, &debug);
  ASSERT_FALSE(l->Write(Lines(0, 1000)).error);
  bool delivered = false;
  {
    std::unique_lock<std::mutex> lock(service.mu);
    ASSERT_TRUE(service.changed.wait_for(lock, 10s, [&] { return service.retention_calls == 1; }));
  }
  // The retention call hangs; a later tick's batch goes to the other
  // uploader, which must not wait for it.
  ASSERT_FALSE(l->Write(Lines(1000, kLines)).error);
  {
    std::unique_lock<std::mutex> lock(service.mu);
    delivered =
        service.changed.wait_for(lock, 10s, [&] { return service.stored[kLines - 1] == 1; });
    service.hold_retention = false;
    service.changed.notify_all();
  }
  l->Close();
  capture.Release();
  EXPECT_TRUE(delivered) << "a batch waited for another uploader's call";
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(service.stored[i], 1) << i;
}

// An uploader that has had no batch for a while gives back the buffers its
// client keeps, as the single upload does after idle ticks.
TEST(UploadersConcurrency, IdleUploadersGiveBackTheirBuffers) {
  Service service(20'000);
  service.stream = service.group = true;
  Options options;
  options.concurrent_uploads = 2;
  std::vector<ServiceClient*> clients;
  bool debug = false;
  auto l = Start(&service, options, 20ms, &clients, &debug);
  ASSERT_FALSE(l->Write(Lines(0, 20'000)).error);
  {
    std::unique_lock<std::mutex> lock(service.mu);
    ASSERT_TRUE(service.changed.wait_for(lock, 10s, [&] { return service.stored[19'999] == 1; }));
  }
  // Five idle intervals after its last batch, each client that sent one
  // has been told to give its buffers back.
  auto all_released = [&] {
    for (ServiceClient* c : clients) {
      if (c->puts.load() > 0 && !c->releases_after_put.load()) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!all_released() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(all_released());
  int sent = 0;
  for (ServiceClient* c : clients) sent += c->puts.load() > 0 ? 1 : 0;
  EXPECT_GE(sent, 1);
  l->Close();
}

// At the stop every held event is cut into batches for the uploaders. If
// the list of the second batch cannot be allocated, its events, already
// taken from the pending list, must still be dumped: each line is stored
// or dumped, once.
TEST(UploadersConcurrency, OutOfMemoryAtTheStopLosesNoEvent) {
  constexpr int kLines = 17'777;  // a batch of 10,000, then one of 7,777
  Service service(kLines);
  service.stream = service.group = true;
  Options options;
  options.concurrent_uploads = 2;
  std::vector<ServiceClient*> clients;
  bool debug = false;
  StderrCapture capture;
  auto l = Start(&service, options, 1h, &clients, &debug);  // no tick: all at the stop
  ASSERT_FALSE(l->Write(Lines(0, kLines)).error);
  gFailSize = 7'777 * sizeof(cwlogs::EventPtr);
  l->Close();
  gFailSize = 0;
  const std::string err = capture.Release();
  EXPECT_NE(err.find("panic: std::bad_alloc"), std::string::npos) << err.substr(0, 300);
  std::vector<int> seen = service.stored;
  const std::string marker = "batch failed: [";
  for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    for (size_t m = err.find("line ", at); m < err.find('\n', at); m = err.find("line ", m + 1)) {
      ++seen.at(std::stoul(err.substr(m + 5, 8)));
    }
  }
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace logger
