// Inside the HTTP transport: the connection it keeps open, the limits that
// end its operations, and the two things done with it (making it, and one
// exchange on it). Seen only by the transport's own files
// (http_transport.cpp, transport_*.cpp): it brings in Boost.Asio, Beast and
// OpenSSL, which are heavy and stay out of every other translation unit.
// Everything here runs on the thread that called HttpTransport::Send.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/http_transport.hpp"
#include "net/proxy.hpp"
#include "net/transport_tls.hpp"
#include "net/url.hpp"

namespace net::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The socket as Beast and the TLS layer see it: every transfer that moves a
// byte is noted, which is what the idle limit measures.
class TrackedStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TrackedStream(Link* link) : link_(link) {}
  executor_type get_executor() noexcept { return link_->socket.get_executor(); }
  lowest_layer_type& lowest_layer() { return link_->socket.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return link_->socket.lowest_layer(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    link_->socket.async_read_some(buffers, [link = link_, h = std::forward<Handler>(handler)](
                                               error_code ec, size_t n) mutable {
      if (n > 0) {
        link->last_progress = Clock::now();
        link->received += n;
      }
      std::move(h)(ec, n);
    });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    link_->socket.async_write_some(buffers, [link = link_, h = std::forward<Handler>(handler)](
                                                error_code ec, size_t n) mutable {
      if (n > 0) link->last_progress = Clock::now();
      std::move(h)(ec, n);
    });
  }

 private:
  Link* link_;
};

// Which limit ended an operation.
enum class Limit { kNone, kConnect, kHandshake, kIdle, kRequest, kStop };

// The loop that every operation of a send runs on, and the limits in force:
// one timer that, when it fires, checks every limit and closes the socket
// once one has passed, which ends whatever operation is pending.
class Watchdog {
 public:
  Watchdog(asio::io_context& ioc, Link& link, const TransportOptions& options)
      : ioc_(ioc), link_(link), options_(options), timer_(ioc) {}

  // Starts a send: no limit has fired, the request limit runs from now.
  void Begin();
  // Ends a send: the timer stops, every deadline is cleared and nothing of
  // the send is left in the loop.
  void End();

  // Deadlines of the phases in progress; Clock::time_point::max() for none.
  void SetConnectDeadline(Clock::time_point t) { connect_deadline_ = t; }
  void SetHandshakeDeadline(Clock::time_point t) { handshake_deadline_ = t; }
  Clock::time_point RequestDeadline() const { return request_deadline_; }
  // While on, a transfer that moves no byte for the idle limit ends.
  void WatchIdle(bool on) { idle_watch_ = on; }
  // (Re)arms the timer for the nearest deadline.
  void Arm();

  // Starts an operation through `start` (which gets the completion
  // handler) and runs the loop until it completes; the watchdog runs
  // meanwhile. An operation that a limit ended fails as timed_out.
  template <class Start>
  error_code Await(Start&& start) {
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    while (!result) {
      if (ioc_.run_one() == 0) return asio::error::operation_aborted;  // not reached
    }
    if (fired_ != Limit::kNone && *result) return asio::error::timed_out;
    return *result;
  }

  Limit Fired() const { return fired_; }
  // The text of a failure that a limit caused ("" when none did); `what`
  // names the peer a connection was being made to.
  std::string LimitText(const std::string& what) const;

 private:
  Clock::time_point NextDeadline() const;

  asio::io_context& ioc_;
  Link& link_;
  const TransportOptions& options_;
  asio::steady_timer timer_;
  Clock::time_point connect_deadline_ = Clock::time_point::max();
  Clock::time_point handshake_deadline_ = Clock::time_point::max();
  Clock::time_point request_deadline_ = Clock::time_point::max();
  bool idle_watch_ = false;
  Limit fired_ = Limit::kNone;
};

// The connection the transport keeps open between sends.
struct Connection {
  explicit Connection(asio::io_context& ioc) : link(ioc) {}
  Link link;
  std::optional<TlsStream> tls;
  beast::flat_buffer buffer;
  // Where the open connection leads ("" when none is open).
  std::string key;

  void Close();
};

// A TLS client context that verifies peers against the CA store the
// options and the environment name (see ca_store.hpp).
base::Error MakeTlsContext(const TransportOptions& options, std::optional<ssl::context>* context);

// Makes the connection `url` needs, within the connect limit: resolves the
// host (or the proxy), connects, asks the proxy for a tunnel when an https
// URL goes through one, and makes the TLS handshake (https only, with
// `tls_context`).
base::Error Connect(Connection& conn, Watchdog& watchdog, const TransportOptions& options,
                    ssl::context* tls_context, const Url& url, const ProxyRoute& route);

using Request = http::request<http::span_body<const char>>;

// One request and its reply on the open connection, under the idle limit;
// `head`: the reply has no body. Interim (1xx) replies are skipped. The
// reply goes into `*response`, whose body's room is reused; `*keep_alive`
// tells whether the connection may serve the next request.
error_code Exchange(Connection& conn, Watchdog& watchdog, const TransportOptions& options,
                    const Request& req, bool head, HttpResponse* response, bool* keep_alive);

}  // namespace net::transport
