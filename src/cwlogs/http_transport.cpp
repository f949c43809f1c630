#include "cwlogs/http_transport.hpp"

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace cwlogs {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  std::string v = env(upper);
  if (v.empty()) v = env(lower);
  return v;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

}  // namespace

ProxySettings ProxySettingsFromEnv(const EnvLookup& env) {
  return {FirstSet(env, "HTTP_PROXY", "http_proxy"), FirstSet(env, "HTTPS_PROXY", "https_proxy"),
          FirstSet(env, "NO_PROXY", "no_proxy")};
}

struct HttpTransport::State {
  TransportOptions options;
  ProxySettings proxies;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Per-send bookkeeping for the callbacks.
  HttpResponse* response = nullptr;
  bool headers_done = false;
  bool tls = false;
  bool handshake_timed_out = false;
  // Sockets opened during the current send, and when one first stood.
  std::vector<curl_socket_t> fresh_sockets;
  std::optional<std::chrono::steady_clock::time_point> tcp_up;
  // Last, so they go first: closing their sockets calls back into the above.
  EasyPtr easy;
  // Holds the open connection between sends.
  MultiPtr multi;
  std::chrono::steady_clock::time_point started;

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (StartsWith(line, "HTTP/")) {
      // A new status line: an interim reply (100 Continue) may come first,
      // so whatever was gathered belongs to it and is dropped.
      s->response->headers.clear();
      s->response->status = 0;
      s->response->reason.clear();
      s->headers_done = false;
      std::string_view rest =
          line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
      int status = 0;
      size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
        status = status * 10 + (rest[i++] - '0');
      s->response->status = status;
      s->response->reason = std::string(Trim(rest.substr(i)));
      return len;
    }
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
      // Interim replies end their header block too; only a final one counts.
      s->headers_done = s->response->status >= 200;
      return len;
    }
    if (auto colon = trimmed.find(':'); colon != std::string_view::npos) {
      s->response->headers.emplace_back(std::string(Trim(trimmed.substr(0, colon))),
                                        std::string(Trim(trimmed.substr(colon + 1))));
    }
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    if (s->options.max_reply_bytes != 0 &&
        s->response->body.size() + size * n > s->options.max_reply_bytes) {
      return 0;  // aborts the transfer
    }
    s->response->body.append(data, size * n);
    return size * n;
  }

  // libcurl has no limit on the TLS handshake alone, calls no progress
  // callback while it connects, and reports the connect time only once TLS
  // is done too. So the transfer is driven here, the sockets it opens are
  // watched, and once one of them is connected (to the peer, or to the
  // proxy) while TLS is not done and nothing is sent, the handshake clock runs.
  bool HandshakeTooLong() {
    if (!tls || fresh_sockets.empty()) return false;
    curl_off_t tls_done_us = 0;
    curl_off_t sent = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_APPCONNECT_TIME_T, &tls_done_us);
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
    if (tls_done_us > 0 || sent > 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!tcp_up) {
      for (curl_socket_t fd : fresh_sockets) {
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          tcp_up = now;
          break;
        }
      }
      return false;
    }
    return now - *tcp_up > options.tls_handshake_timeout;
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* s = static_cast<State*>(user);
    curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) s->fresh_sockets.push_back(fd);
    return fd;
  }

  static int OnCloseSocket(void* user, curl_socket_t fd) {
    auto* s = static_cast<State*>(user);
    std::erase(s->fresh_sockets, fd);
    return close(fd);
  }

  // Runs the transfer to its end; returns libcurl's result.
  CURLcode Perform() {
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) {
        int left = 0;
        result = CURLE_GOT_NOTHING;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (HandshakeTooLong()) {
        handshake_timed_out = true;
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      // Short turns only while a handshake may be under way.
      curl_multi_poll(multi.get(), nullptr, 0, tls ? 100 : 1000, nullptr);
    }
    curl_multi_remove_handle(multi.get(), easy.get());
    return result;
  }
};

HttpTransport::HttpTransport(TransportOptions options) : state_(std::make_unique<State>()) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  State& s = *state_;
  s.options = std::move(options);
  if (s.options.ca_bundle.empty()) {
    // The bundle AWS tools honour, when the configuration named none.
    s.options.ca_bundle = (s.options.env ? s.options.env : ProcessEnv())("AWS_CA_BUNDLE");
  }
  if (s.options.use_proxy)
    s.proxies = ProxySettingsFromEnv(s.options.env ? s.options.env : ProcessEnv());
  s.easy.reset(curl_easy_init());
  s.multi.reset(curl_multi_init());
  if (!s.easy || !s.multi) throw std::bad_alloc();

  CURL* h = s.easy.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.error_buffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(s.options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.options.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>((s.options.idle_timeout.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!s.options.ca_bundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, s.options.ca_bundle.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, s.options.ca_bundle.c_str());
  }
  // The proxy variables are applied here in every spelling, so libcurl must
  // not consult the environment on its own: an empty NOPROXY still replaces
  // its own lookup of no_proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, s.options.use_proxy ? s.proxies.no_proxy.c_str() : "*");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &State::OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &s);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &State::OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &State::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &State::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
}

HttpTransport::~HttpTransport() = default;

base::Error HttpTransport::Send(const HttpRequest& request, HttpResponse* response) {
  State& s = *state_;
  CURL* h = s.easy.get();
  response->status = 0;
  response->reason.clear();
  response->headers.clear();
  response->body.clear();
  s.response = response;
  s.headers_done = false;
  s.handshake_timed_out = false;
  s.fresh_sockets.clear();
  s.tcp_up.reset();
  s.tls = StartsWith(request.url, "https://") || StartsWith(request.url, "HTTPS://");
  s.error_buffer[0] = '\0';

  SlistPtr headers;
  auto add = [&](const std::string& line) {
    // On failure libcurl leaves the list as it was, still owned here.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(head);
  };
  add("Host: " + request.host);
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds these unless told not to; neither is signed or needed.
  add("Expect:");
  add("Accept:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  const std::string& proxy = s.tls ? s.proxies.https_proxy : s.proxies.http_proxy;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));

  s.started = std::chrono::steady_clock::now();
  CURLcode rc = s.Perform();
  // The header list dies with this call; libcurl must not keep a pointer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  s.response = nullptr;
  if (rc == CURLE_OK) return {};

  if (!s.headers_done) response->status = 0;
  std::string text;
  if (s.handshake_timed_out) {
    text = "TLS handshake timed out after " +
           std::to_string(s.options.tls_handshake_timeout.count()) + " ms";
  } else if (s.error_buffer[0] != '\0') {
    text = s.error_buffer;
  } else {
    text = curl_easy_strerror(rc);
  }
  return base::Error::New(std::move(text));
}

}  // namespace cwlogs
