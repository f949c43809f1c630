// Inside the HTTP transport: TLS on the connection's socket.
//
// OpenSSL reads and writes the socket itself, through a BIO of the
// transport's own, with no BIO pair in between (two copies of every body
// fewer than Asio's ssl::stream), and Asio only waits for the socket to
// become readable or writable. A reply's records come straight from the
// kernel; a request's are gathered a few at a time and sent together:
// each send costs the kernel about as much again as the bytes it carries,
// and a record holds at most 16 KiB. Every transfer that moves a byte is
// noted on the Link, which is what the idle limit measures.
//
// TlsStream is an AsyncReadStream and AsyncWriteStream as Beast needs them.
// Its operations fail with the error codes Asio's ssl::stream gives for the
// same events: an end of the connection without the peer's close_notify is
// ssl::error::stream_truncated, a TLS failure is OpenSSL's reason in Asio's
// ssl category, a socket failure its system error. Completion handlers run
// from the io_context, never inside the call that starts the operation.
// Seen only by the transport's own files; everything here runs on the
// thread that called HttpTransport::Send.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace net::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The socket, and what the watchdog needs to know about it.
struct Link {
  explicit Link(asio::io_context& ioc) : socket(ioc) {}
  tcp::socket socket;
  Clock::time_point last_progress;
  size_t received = 0;  // bytes read during the current exchange
};

class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;

  // A client session on the link's connected socket, which it puts into
  // non-blocking mode. Throws boost::system::system_error when OpenSSL
  // cannot make the session (as Asio's ssl::stream does).
  TlsStream(Link* link, asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  executor_type get_executor() noexcept { return link_->socket.get_executor(); }

  // The client handshake; handler(error_code).
  template <class Handler>
  void async_handshake(Handler&& handler) {
    Start(
        [this](size_t*) { return Connect(); },
        [h = std::forward<Handler>(handler)](error_code ec, size_t) mutable { std::move(h)(ec); });
  }

  // Reads decrypted bytes into the first non-empty buffer; handler(error_code, size_t).
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer b(*it); b.size() > 0) {
        into = b;
        break;
      }
    }
    Start([this, into](size_t* n) { return Read(into.data(), into.size(), n); },
          std::forward<Handler>(handler));
  }

  // Writes from the buffers in order, as many records as the socket takes
  // without waiting (at least one byte, unless it fails); handler(error_code, size_t).
  // Bytes are reported only once their records have all gone to the
  // socket: the operation that reports the request's last byte has sent it.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    Start(
        [this, buffers](size_t* n) {
          if (const Result r = Settle(n); r.want != Want::kNothing || r.ec || *n > 0) return r;
          for (auto it = asio::buffer_sequence_begin(buffers);
               it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer b(*it);
            size_t written = 0;
            const Result r = Write(b.data(), b.size(), &written);
            *n += written;
            if (r.want == Want::kNothing && !r.ec) continue;
            if (*n == 0) return r;
            break;
          }
          // Bytes went into records: they are reported once the records
          // have left, and whatever stopped the write shows again on the
          // next call.
          owed_ += *n;
          *n = 0;
          return Settle(n);
        },
        std::forward<Handler>(handler));
  }

 private:
  enum class Want { kNothing, kRead, kWrite };
  struct Result {
    Want want = Want::kNothing;
    error_code ec;
  };
  struct BioState {
    Link* link = nullptr;
    bool eof = false;  // the peer closed the connection
    int error = 0;     // errno of a failed send or receive
    // While a write runs, its records gather in `out` (kGather bytes, made
    // at the first write) and go to the socket together; `out_begin` to
    // `out_end` have yet to go. Anything else OpenSSL writes goes after
    // them, straight to the socket.
    bool gather = false;
    std::unique_ptr<char[]> out;
    size_t out_begin = 0;
    size_t out_end = 0;
  };
  // Three full records (16 KiB and some 22 bytes each) and the request's
  // head: one send fills the loopback's 64 KiB segment but does not pass it.
  static constexpr size_t kGather = 56 * 1024;

  // Sends what `state` holds gathered: true once nothing is left, false
  // when the socket is full (retry) or failed (state->error).
  static bool Drain(BioState* state);
  // Settles what earlier tries of a write left: sends the gathered
  // records, then reports (in `*n`) the bytes they carried.
  Result Settle(size_t* n);

  // The BIO under the session (see transport_tls.cpp).
  static int BioWrite(BIO* bio, const char* data, size_t size, size_t* written);
  static int BioRead(BIO* bio, char* data, size_t size, size_t* read);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* BioMethod();

  // The outcome of an OpenSSL call that returned `ret` (1: success): done,
  // an error, or the socket readiness to wait for before calling again.
  // After a failure the error queue is read and left empty; every call
  // starts from an empty queue, so a failure reports its own error.
  Result Step(int ret);
  // One step of the handshake.
  Result Connect();
  // One read into `data`; `*n` bytes arrived.
  Result Read(void* data, size_t size, size_t* n);
  // Writes all of `data` or stops where the socket is full or the write
  // fails; `*n` bytes went.
  Result Write(const void* data, size_t size, size_t* n);

  // Runs `attempt` (size_t* bytes -> Result) now and again each time the
  // socket is ready as it asks, then completes handler(ec, bytes).
  template <class Attempt, class Handler>
  void Start(Attempt attempt, Handler&& handler) {
    size_t n = 0;
    const Result r = attempt(&n);
    if (r.want == Want::kNothing) {
      asio::post(get_executor(), [h = std::forward<Handler>(handler), ec = r.ec, n]() mutable {
        std::move(h)(ec, n);
      });
      return;
    }
    Wait(r.want, std::move(attempt), std::forward<Handler>(handler));
  }

  template <class Attempt, class Handler>
  void Wait(Want want, Attempt attempt, Handler&& handler) {
    link_->socket.async_wait(want == Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                             [this, attempt = std::move(attempt),
                              h = std::forward<Handler>(handler)](error_code ec) mutable {
                               if (ec) {
                                 std::move(h)(ec, size_t{0});
                                 return;
                               }
                               size_t n = 0;
                               const Result r = attempt(&n);
                               if (r.want == Want::kNothing) {
                                 std::move(h)(r.ec, n);
                                 return;
                               }
                               Wait(r.want, std::move(attempt), std::move(h));
                             });
  }

  Link* link_;
  BioState bio_state_;
  // Bytes written into records that have not all gone to the socket yet:
  // not reported to the caller until they have.
  size_t owed_ = 0;
  SSL* ssl_ = nullptr;
};

}  // namespace net::transport
