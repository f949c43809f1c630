// Logger: the pipeline from input bytes to CloudWatch Logs.
//
// Write cuts the input into lines; each line becomes a JSON envelope and a
// timestamped event in a bounded queue, without ever waiting. A batching
// thread gathers the events and uploads them once per tick. Close hands the
// batching thread a stop request and returns when everything it held has
// been delivered or dumped to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cwlogs/api.hpp"
#include "cwlogs/config.hpp"
#include "logger/scanner_writer.hpp"
#include "logger/trier.hpp"

namespace logger {

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Feeds input bytes to the line splitter. On success the count is
  // data.size(); on failure 0 with ErrClosedWriter(), ErrBufferSizeLimit()
  // or ErrStreamBackedUp(). Called from one thread.
  WriteResult Write(std::string_view data);

  // Delivers the held unterminated tail, if any, as a last line.
  base::Error CloseWriter();

  // The shutdown handshake. Returns once the batching thread has taken every
  // queued event, uploaded or dumped it, and ended. Call at most once, after
  // the last Write. Never fails.
  base::Error Close();

 private:
  friend base::Error NewLogger(std::unique_ptr<cwlogs::Client> client, std::string group,
                               std::string stream, std::string level,
                               std::chrono::nanoseconds interval, std::string image,
                               std::string instance, const bool* debug,
                               std::unique_ptr<Logger>* out);
  friend class LoggerTestPeer;

  Logger();

  // ---- batching (logger.cpp) ----
  struct Batching;
  void batchLoop(std::chrono::nanoseconds interval, const bool* debug);

  // ---- uploads (upload.cpp) ----
  // Uploads `events` in batches; returns when each was accepted or dumped.
  void flush(std::span<const cwlogs::EventPtr> events, const bool* debug);
  // One PutLogEvents attempt for `request`, classified.
  AttemptResult putBatch(const bool* debug, cwlogs::PutLogEventsRequest* request);
  // Writes an undeliverable batch to standard error.
  static void failBatch(std::span<const cwlogs::EventPtr> batch);

  std::unique_ptr<cwlogs::Client> Service;
  std::string group;
  std::string stream;
  std::optional<std::string> sequenceToken;
  std::unique_ptr<ScannerWriter> sw;
  std::unique_ptr<Batching> batching_;  // queue, done handshake, thread
};

// Builds the pipeline and starts its batching thread. The client is made
// from `config`, with `endpoint` (may be empty) as its endpoint override.
// `interval` must be positive. `*debug` is read at every use and must
// outlive the Logger. Never fails.
base::Error NewLogger(const cwlogs::Config& config, const std::string& endpoint,
                      std::string group, std::string stream, std::string level,
                      std::chrono::nanoseconds interval, std::string image, std::string instance,
                      const bool* debug, std::unique_ptr<Logger>* out);

// As above, with a ready client (tests script one).
base::Error NewLogger(std::unique_ptr<cwlogs::Client> client, std::string group,
                      std::string stream, std::string level, std::chrono::nanoseconds interval,
                      std::string image, std::string instance, const bool* debug,
                      std::unique_ptr<Logger>* out);

}  // namespace logger
