#include "net/transport_connection.hpp"

#include <algorithm>

namespace net::transport {
namespace {

std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// How often a send looks at the stop deadline, which another thread may set
// or move at any moment.
constexpr std::chrono::milliseconds kStopCheck{200};

}  // namespace

void Watchdog::Begin() {
  ioc_.restart();
  fired_ = Limit::kNone;
  idle_watch_ = false;
  request_deadline_ = options_.request_timeout.count() > 0 ? Clock::now() + options_.request_timeout
                                                           : Clock::time_point::max();
  Arm();
}

void Watchdog::End() {
  // Let the cancelled wait finish, so nothing of this send is left in the
  // loop.
  timer_.cancel();
  connect_deadline_ = handshake_deadline_ = request_deadline_ = Clock::time_point::max();
  ioc_.restart();
  ioc_.poll();
}

Clock::time_point Watchdog::NextDeadline() const {
  Clock::time_point next = std::min({connect_deadline_, handshake_deadline_, request_deadline_});
  if (idle_watch_) next = std::min(next, link_.last_progress + options_.idle_timeout);
  if (options_.stop) next = std::min({next, options_.stop->Get(), Clock::now() + kStopCheck});
  return next;
}

void Watchdog::Arm() {
  timer_.expires_at(NextDeadline());
  timer_.async_wait([this](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    const auto now = Clock::now();
    Limit hit = Limit::kNone;
    if (options_.stop && options_.stop->Passed()) {
      hit = Limit::kStop;
    } else if (now >= request_deadline_) {
      hit = Limit::kRequest;
    } else if (now >= connect_deadline_) {
      hit = Limit::kConnect;
    } else if (now >= handshake_deadline_) {
      hit = Limit::kHandshake;
    } else if (idle_watch_ && now >= link_.last_progress + options_.idle_timeout) {
      hit = Limit::kIdle;
    }
    if (hit == Limit::kNone) {
      Arm();
      return;
    }
    fired_ = hit;
    error_code ignored;
    link_.socket.close(ignored);
  });
}

std::string Watchdog::LimitText(const std::string& what) const {
  switch (fired_) {
    case Limit::kConnect:
      return "Connection to " + what + " timed out after " + Ms(options_.connect_timeout);
    case Limit::kHandshake:
      return "TLS handshake timed out after " + Ms(options_.tls_handshake_timeout);
    case Limit::kIdle:
      return "no data sent or received for " + Ms(options_.idle_timeout);
    case Limit::kRequest:
      return "request timed out after " + Ms(options_.request_timeout);
    case Limit::kStop:
      return "the stop timeout has passed";
    case Limit::kNone:
      break;
  }
  return "";
}

void Connection::Close() {
  error_code ignored;
  link.socket.close(ignored);
  tls.reset();
  buffer.clear();
  key.clear();
}

}  // namespace net::transport
