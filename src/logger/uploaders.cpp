// Concurrent uploads: the batches the batching thread cuts wait in a queue
// for a fixed set of uploader threads, each with a client of its own.
#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <string>
#include <thread>

#include "base/stderr.hpp"
#include "logger/logger.hpp"
#include "logger/uploaders.hpp"

namespace logger {

void Logger::dispatch(std::vector<cwlogs::EventPtr>* pending) {
  if (pending->empty()) return;
  Uploaders& u = *uploaders_;
  // The last batch still waiting is cut again with the new events, so that
  // while every uploader is held (an outage) the ticks fill whole batches
  // rather than queueing one small batch each. It was the last, so the
  // order of the batches stays.
  std::vector<cwlogs::EventPtr> merged;
  {
    std::lock_guard<std::mutex> lock(u.mu);
    if (!u.batches.empty()) {
      std::vector<cwlogs::EventPtr>& last = u.batches.back();
      // Room first: should it fail, nothing has moved yet.
      merged.reserve(last.size() + pending->size());
      std::move(last.begin(), last.end(), std::back_inserter(merged));
      u.queued_events -= last.size();
      u.batches.pop_back();
    }
  }
  if (!merged.empty()) {
    std::move(pending->begin(), pending->end(), std::back_inserter(merged));
    pending->swap(merged);
  }
  std::span<cwlogs::EventPtr> events(*pending);
  // Each batch is queued as soon as it is cut. Its events stay in
  // `pending` until its own vector is allocated, and go back there if the
  // queue cannot take it, so an exception (std::bad_alloc) leaves each
  // event either queued or in `pending`, where the caller dumps it: none
  // is held by a list of this function's only.
  bool queued = false;
  while (!events.empty()) {
    const size_t n = CutBatch(events, envelope_);
    std::vector<cwlogs::EventPtr> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) batch.push_back(std::move(events[i]));
    try {
      std::lock_guard<std::mutex> lock(u.mu);
      u.batches.push_back(std::move(batch));
      u.queued_events += n;
    } catch (...) {
      // A deque that fails to grow is left as it was, the batch too.
      for (size_t i = 0; i < batch.size(); ++i) events[i] = std::move(batch[i]);
      if (queued) u.queued.notify_all();
      throw;
    }
    queued = true;
    events = events.subspan(n);
  }
  pending->clear();
  if (queued) u.queued.notify_all();
}

void Logger::uploadLoop(cwlogs::Client* client, const bool* debug,
                        std::chrono::nanoseconds idle_release, bool create_at_start) {
  Uploaders& u = *uploaders_;
  if (create_at_start) createAtStart(client, debug);
  // Whether the client may hold buffers sized for its last batch: after
  // `idle_release` without a batch they are given back, as the batching
  // thread's own client does once its ticks find nothing to send.
  bool warm = false;
  for (;;) {
    std::vector<cwlogs::EventPtr> batch;
    {
      std::unique_lock<std::mutex> lock(u.mu);
      auto ready = [&] { return !u.batches.empty() || u.ending; };
      if (warm && !u.queued.wait_for(lock, idle_release, ready)) {
        lock.unlock();
        client->ReleaseMemory();
        warm = false;
        continue;
      }
      u.queued.wait(lock, ready);
      if (u.batches.empty()) return;
      batch = std::move(u.batches.front());
      u.batches.pop_front();
      u.queued_events -= batch.size();
      ++u.busy;
    }
    warm = true;
    bool retention_called = false;
    try {
      SortByTime(batch);
      uploadBatch(client, batch, debug, &retention_called);
    } catch (const std::exception& e) {
      WritePanic(e.what());
      failBatch(batch);
    } catch (...) {
      WritePanic("unknown exception");
      failBatch(batch);
    }
    releasedBytes_.fetch_add(Free(batch), std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(u.mu);
      --u.busy;
    }
    u.done.notify_all();
  }
}

size_t Logger::queuedForUpload() {
  if (!uploaders_) return 0;
  std::lock_guard<std::mutex> lock(uploaders_->mu);
  return uploaders_->queued_events;
}

void Logger::endUploaders() {
  if (!uploaders_) return;
  Uploaders& u = *uploaders_;
  {
    std::lock_guard<std::mutex> lock(u.mu);
    u.ending = true;
  }
  u.queued.notify_all();
  // Joined without holding `mu`, which the threads need to finish.
  for (std::thread& t : u.threads) t.join();
  u.threads.clear();
}

void Logger::startUploaders(size_t n,
                            const std::function<std::unique_ptr<cwlogs::Client>()>& make_client,
                            const bool* debug, std::chrono::nanoseconds idle_release) {
  uploaders_ = std::make_unique<Uploaders>();
  for (size_t i = 0; i < n; ++i) uploaders_->clients.push_back(make_client());
  for (size_t i = 0; i < n; ++i) {
    cwlogs::Client* client = uploaders_->clients[i].get();
    // The first creates the stream at start; the others take batches
    // meanwhile, and those wait for it.
    const bool create = i == 0 && createAtStart_;
    uploaders_->threads.emplace_back([this, client, debug, idle_release, create] {
      uploadLoop(client, debug, idle_release, create);
    });
  }
}

}  // namespace logger
