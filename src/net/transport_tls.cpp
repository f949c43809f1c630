#include "net/transport_tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

namespace net::transport {

namespace ssl = asio::ssl;

namespace {

// One send of `size` bytes: 1 and the count sent (possibly 0), or 0 with
// the retry flag set when the socket is full, or 0 with `*error` set.
int SendSome(BIO* bio, Link* link, const char* data, size_t size, size_t* sent, int* error) {
  for (;;) {
    const ssize_t n = ::send(link->socket.native_handle(), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      if (n > 0) link->last_progress = Clock::now();
      *sent = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else {
      *error = errno;
    }
    return 0;
  }
}

}  // namespace

bool TlsStream::Drain(BioState* s) {
  while (s->out_begin < s->out_end) {
    const ssize_t n = ::send(s->link->socket.native_handle(), s->out.get() + s->out_begin,
                             s->out_end - s->out_begin, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) s->error = errno;
      return false;
    }
    if (n > 0) s->link->last_progress = Clock::now();
    s->out_begin += static_cast<size_t>(n);
  }
  s->out_begin = s->out_end = 0;
  return true;
}

int TlsStream::BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  auto* s = static_cast<BioState*>(BIO_get_data(bio));
  if (s->gather && size <= kGather) {
    if (s->out == nullptr) s->out = std::make_unique_for_overwrite<char[]>(kGather);
    // A record that would not fit sends the ones before it first.
    if (kGather - s->out_end < size && !Drain(s)) {
      if (s->error == 0) BIO_set_retry_write(bio);
      return 0;
    }
    std::memcpy(s->out.get() + s->out_end, data, size);
    s->out_end += size;
    *written = size;
    return 1;
  }
  // What is gathered goes first.
  if (!Drain(s)) {
    if (s->error == 0) BIO_set_retry_write(bio);
    return 0;
  }
  return SendSome(bio, s->link, data, size, written, &s->error);
}

int TlsStream::BioRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  auto* s = static_cast<BioState*>(BIO_get_data(bio));
  for (;;) {
    const ssize_t n = ::recv(s->link->socket.native_handle(), data, size, 0);
    if (n > 0) {
      s->link->last_progress = Clock::now();
      s->link->received += static_cast<size_t>(n);
      *read = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      s->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else {
      s->error = errno;
    }
    return 0;
  }
}

long TlsStream::BioCtrl(BIO*, int cmd, long, void*) {
  // Writes go out at once; there is nothing to flush. Every other request
  // (kernel TLS, datagram and descriptor queries) is not supported.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* TlsStream::BioMethod() {
  // Made once and kept for the life of the process.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "transport socket");
    if (m == nullptr || BIO_meth_set_write_ex(m, BioWrite) != 1 ||
        BIO_meth_set_read_ex(m, BioRead) != 1 || BIO_meth_set_ctrl(m, BioCtrl) != 1) {
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

TlsStream::TlsStream(Link* link, ssl::context& context) : link_(link) {
  bio_state_.link = link;
  ERR_clear_error();
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = ssl_ != nullptr && BioMethod() != nullptr ? BIO_new(BioMethod()) : nullptr;
  if (bio == nullptr) {
    const error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    SSL_free(ssl_);
    throw boost::system::system_error(ec, "TLS session");
  }
  BIO_set_data(bio, &bio_state_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // As Asio's stream: a write returns after each record, may be retried
  // from a moved buffer, and the record buffers are freed while empty.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  error_code ignored;
  link_->socket.non_blocking(true, ignored);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

TlsStream::Result TlsStream::Step(int ret) {
  Result r;
  if (ret == 1) return r;
  const int ssl_error = SSL_get_error(ssl_, ret);
  const auto queued = static_cast<int>(ERR_get_error());
  ERR_clear_error();
  if (ssl_error == SSL_ERROR_NONE) return r;
  // What the socket said comes first: OpenSSL sees only that the BIO failed.
  if (bio_state_.error != 0) {
    r.ec = error_code(bio_state_.error, asio::error::get_system_category());
  } else if (bio_state_.eof) {
    // The peer should have said goodbye at the TLS level first.
    r.ec = (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0
               ? error_code(asio::error::eof)
               : error_code(ssl::error::stream_truncated);
  } else if (ssl_error == SSL_ERROR_WANT_READ) {
    r.want = Want::kRead;
  } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
    r.want = Want::kWrite;
  } else if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    r.ec = asio::error::eof;
  } else if (ssl_error == SSL_ERROR_SSL) {
    r.ec = error_code(queued, asio::error::get_ssl_category());
  } else if (ssl_error == SSL_ERROR_SYSCALL) {
    r.ec = queued == 0 ? error_code(ssl::error::unspecified_system_error)
                       : error_code(queued, asio::error::get_ssl_category());
  } else {
    r.ec = ssl::error::unexpected_result;
  }
  return r;
}

TlsStream::Result TlsStream::Connect() {
  bio_state_.eof = false;
  bio_state_.error = 0;
  ERR_clear_error();
  return Step(SSL_connect(ssl_));
}

TlsStream::Result TlsStream::Read(void* data, size_t size, size_t* n) {
  if (size == 0) return {};
  bio_state_.eof = false;
  bio_state_.error = 0;
  ERR_clear_error();
  size_t got = 0;
  const Result r = Step(SSL_read_ex(ssl_, data, size, &got));
  *n = got;
  return r;
}

TlsStream::Result TlsStream::Write(const void* data, size_t size, size_t* n) {
  const auto* p = static_cast<const char*>(data);
  *n = 0;
  while (*n < size) {
    bio_state_.eof = false;
    bio_state_.error = 0;
    ERR_clear_error();
    size_t written = 0;
    bio_state_.gather = true;
    const int ret = SSL_write_ex(ssl_, p + *n, size - *n, &written);
    bio_state_.gather = false;
    const Result r = Step(ret);
    *n += written;
    if (r.want != Want::kNothing || r.ec) return r;
  }
  return {};
}

TlsStream::Result TlsStream::Settle(size_t* n) {
  *n = 0;
  bio_state_.error = 0;
  if (!Drain(&bio_state_)) {
    if (bio_state_.error != 0) {
      return {Want::kNothing, error_code(bio_state_.error, asio::error::get_system_category())};
    }
    return {Want::kWrite, {}};
  }
  *n = owed_;
  owed_ = 0;
  return {};
}

}  // namespace net::transport
