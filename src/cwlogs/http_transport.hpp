// HTTP transport of the client: one libcurl easy handle, reused for every
// request so that the connection to the service stays open between calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "cwlogs/config.hpp"
#include "cwlogs/http.hpp"

namespace cwlogs {

inline constexpr char kUserAgent[] = "quarlen-logs-agent/1.0.2";

struct TransportOptions {
  // PEM bundle to verify TLS peers (and TLS proxies) against; empty: the
  // system store. Peers are always verified.
  std::string ca_bundle;
  // Where the proxy variables are read, once, when the transport is made;
  // null: the process environment.
  EnvLookup env;
  // Limit on establishing the TCP connection (and, within it, the TLS
  // handshake). There is no limit on the request as a whole.
  std::chrono::milliseconds connect_timeout{30000};
  // Limit on the TLS handshake, from the moment the TCP connection (to the
  // peer, or to the proxy) stands until the handshake is done.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // A request that sends and receives nothing for this long fails as a
  // transport error. Progress, not duration, is limited: a large upload over
  // a slow link still goes through.
  std::chrono::milliseconds idle_timeout{60000};
  // Limit on each request as a whole, connecting included; 0: none. The
  // local credential services (instance metadata, container credentials)
  // get one; the service's own endpoint does not.
  std::chrono::milliseconds request_timeout{0};
  // False: the proxy variables are ignored and every request goes straight
  // to its host. A proxy between the agent and a link-local credential
  // service could only leak what that service answers.
  bool use_proxy = true;
  // Largest reply body accepted; a longer one fails the request. 0: no limit.
  size_t max_reply_bytes = 0;
};

// The proxy settings the transport takes from the environment. Each
// variable is looked up in upper case first, then in lower case; an empty
// value counts as unset.
struct ProxySettings {
  std::string http_proxy;   // HTTP_PROXY, http_proxy: for http:// URLs
  std::string https_proxy;  // HTTPS_PROXY, https_proxy: for https:// URLs
  std::string no_proxy;     // NO_PROXY, no_proxy: hosts reached directly
};
ProxySettings ProxySettingsFromEnv(const EnvLookup& env);

class HttpTransport {
 public:
  // Throws only when libcurl cannot make a handle (out of memory).
  explicit HttpTransport(TransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends `request` and stores the reply in `*response`, whose buffers are
  // reused. Sends request.headers plus Host, a Content-Length and the
  // User-Agent, nothing else. Returns a plain error with libcurl's text when
  // the exchange failed; `response->status` is then the status of a reply
  // whose header block had fully arrived before the failure (the body broke
  // off), or 0 when no reply came.
  base::Error Send(const HttpRequest& request, HttpResponse* response);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace cwlogs
