// The CloudWatch Logs client: checks, encodes, signs and sends each call over
// one kept-alive connection, and retries the failures worth retrying.
#include "cwlogs/client.hpp"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "aws/endpoints.hpp"
#include "aws/service_error.hpp"
#include "aws/sigv4.hpp"
#include "aws/transport_options.hpp"
#include "base/digits.hpp"
#include "cwlogs/gzip.hpp"
#include "cwlogs/json_protocol.hpp"
#include "cwlogs/validate.hpp"
#include "net/http_transport.hpp"
#include "net/url.hpp"

namespace cwlogs {
namespace {

constexpr char kServiceName[] = "logs";

// Where requests go: the full URL, the Host header and the path.
struct Target {
  std::string url;
  std::string host;
  std::string path;
};

// Splits the endpoint into what a request needs. A failure is the text of
// why the endpoint is unusable.
base::Error ParseEndpoint(const std::string& endpoint, Target* out) {
  net::Url url;
  if (base::Error err = net::ParseUrl(endpoint, &url)) {
    return base::Error::New("invalid endpoint " + net::RedactUserInfo(endpoint) + ": " +
                            err.Text());
  }
  // The Host header names the port only when it is not the scheme's own.
  out->host = url.Authority();
  out->path = url.path;
  // The query is not part of the endpoint; the path is.
  out->url = url.scheme + "://" + url.HostForUrl();
  if (url.port_given) {
    out->url += ':';
    out->url += std::to_string(url.port);
  }
  out->url += url.path;
  return {};
}

// QUARLEN_IDLE_TIMEOUT_SECONDS: whole seconds, 1 to 3600, how long a
// request may go without sending or receiving a byte; anything else keeps
// the default of 60.
std::chrono::milliseconds IdleTimeout(const base::EnvLookup& env) {
  int seconds = 0;
  if (!base::ParseDigits(env("QUARLEN_IDLE_TIMEOUT_SECONDS"), 4, &seconds) || seconds < 1 ||
      seconds > 3600) {
    return net::TransportOptions{}.idle_timeout;
  }
  return std::chrono::seconds(seconds);
}

PutLogEventsResult::Send::Progress Progress(net::RequestSent sent) {
  using P = PutLogEventsResult::Send::Progress;
  switch (sent) {
    case net::RequestSent::kNone:
      return P::kNone;
    case net::RequestSent::kBegun:
      return P::kBegun;
    case net::RequestSent::kWhole:
      return P::kWhole;
  }
  return P::kNone;
}

net::TransportOptions TransportFor(const Config& config) {
  net::TransportOptions options = aws::TransportOptionsFor(config.ca_bundle);
  options.env = base::ProcessEnv();
  options.idle_timeout = IdleTimeout(options.env);
  options.stop = config.stop;
  return options;
}

// Where a client's requests go, and why none can go at all.
struct Destination {
  std::string signing_region;
  Target target;
  // What every call fails with before anything is sent (see
  // CheckClientSettings); a refused endpoint is not even parsed.
  base::Error error;
};

Destination Resolve(const Config& config, const std::string& endpoint_override) {
  Destination d;
  d.signing_region = aws::SigningRegion(config.region);
  if (d.signing_region.empty()) {
    static const base::Error kMissingRegion =
        aws::ServiceError::Make("MissingRegion", "could not find region configuration");
    d.error = kMissingRegion;
    return d;
  }
  // The override wins over a configured endpoint, which wins over the
  // region's (and its variants).
  const std::string& given = endpoint_override.empty() ? config.endpoint : endpoint_override;
  // A region or an endpoint that could steer signed requests to another
  // host.
  d.error = CheckRegion(config.region);
  if (!d.error && !given.empty()) d.error = CheckEndpointOverride(given);
  if (d.error) return d;
  const std::string endpoint = given.empty()
                                   ? aws::RegionalEndpoint(config.region, config.endpoint_variant)
                                   : aws::OverrideEndpoint(given);
  if (endpoint.empty()) {
    static const base::Error kMissingEndpoint = aws::ServiceError::Make(
        "MissingEndpoint", "'Endpoint' configuration is required for this service");
    d.error = kMissingEndpoint;
    return d;
  }
  if (base::Error err = ParseEndpoint(endpoint, &d.target)) {
    d.error = aws::ServiceError::Make("RequestError", "send request failed", err);
  }
  return d;
}

class HttpClient final : public Client {
 public:
  HttpClient(const Config& config, Destination destination, RetryHooks hooks)
      : signing_region_(std::move(destination.signing_region)),
        credentials_(config.credentials),
        target_(std::move(destination.target)),
        refused_(std::move(destination.error)),
        hooks_(std::move(hooks)),
        stop_(config.stop),
        compression_(config.compression),
        transport_(TransportFor(config)) {
    request_.method = "POST";
    request_.url = target_.url;
    request_.host = target_.host;
    request_.path = target_.path;
  }

  base::Error PutLogEvents(const PutLogEventsRequest& request,
                           PutLogEventsResult* result) override {
    *result = PutLogEventsResult{};
    last_sends_ = 0;
    if (base::Error err = CheckConfig()) return err;
    if (base::Error err = ValidatePutLogEvents(request)) return err;
    EncodePutLogEvents(request, &request_.body);
    // Compressed once; each resend sends the same bytes.
    const bool gzip = compression_ == Compression::kGzip;
    if (gzip) gzip_.Compress(&request_.body);
    std::vector<PutLogEventsResult::Send> sends;
    base::Error err = Call("PutLogEvents", /*reads_reply=*/true, kMaxRetries, &sends, gzip);
    if (!err) {
      err = DecodePutLogEventsResult(response_.body, result);
      // A success that cannot be read tells no more than no reply at all.
      if (err && !sends.empty()) sends.back().answered = false;
    }
    result->sends = std::move(sends);
    return err;
  }

  base::Error CreateLogGroup(const CreateLogGroupRequest& request) override {
    last_sends_ = 0;
    if (base::Error err = CheckConfig()) return err;
    if (base::Error err = ValidateCreateLogGroup(request)) return err;
    EncodeCreateLogGroup(request, &request_.body);
    return Call("CreateLogGroup", /*reads_reply=*/false);
  }

  base::Error CreateLogStream(const CreateLogStreamRequest& request) override {
    last_sends_ = 0;
    if (base::Error err = CheckConfig()) return err;
    if (base::Error err = ValidateCreateLogStream(request)) return err;
    EncodeCreateLogStream(request, &request_.body);
    return Call("CreateLogStream", /*reads_reply=*/false);
  }

  base::Error PutRetentionPolicy(const PutRetentionPolicyRequest& request) override {
    last_sends_ = 0;
    if (base::Error err = CheckConfig()) return err;
    if (base::Error err = ValidatePutRetentionPolicy(request)) return err;
    EncodePutRetentionPolicy(request, &request_.body);
    return Call("PutRetentionPolicy", /*reads_reply=*/false, /*max_retries=*/0);
  }

  // The request and reply buffers keep the capacity of the largest batch
  // between calls (a busy stream reuses them every second) until now.
  int LastCallSends() const override { return last_sends_; }

  void ReleaseMemory() override {
    std::string().swap(request_.body);
    std::string().swap(response_.body);
    gzip_.Release();
  }

 private:
  // Failures of the configuration, found before any request is made.
  base::Error CheckConfig() const { return refused_; }

  // Sends request_.body as `operation` until it succeeds, fails in a way
  // not worth repeating, or `max_retries` sends after the first are spent.
  // On success response_ holds the reply.
  // `sends`, when given, has each send's record appended (api.hpp).
  // `gzipped`: the body is gzip (Content-Encoding: gzip, signed with the
  // other headers).
  base::Error Call(std::string_view operation, bool reads_reply, int max_retries = kMaxRetries,
                   std::vector<PutLogEventsResult::Send>* sends = nullptr, bool gzipped = false) {
    std::string target(kTargetPrefix);
    target += '.';
    target += operation;
    // The body is the same for every send: hashed once.
    const std::string payload_hash = aws::Sha256Hex(request_.body);
    for (int retry = 0;; ++retry) {
      aws::Credentials creds;
      // Looked up per send, not per client: an empty input never asks, and
      // renewed credentials are picked up by the next send.
      if (base::Error err = credentials_->Get(&creds)) return err;
      request_.headers.clear();
      request_.headers.emplace_back("Content-Type", std::string(kJsonContentType));
      request_.headers.emplace_back("X-Amz-Target", target);
      if (gzipped) request_.headers.emplace_back("Content-Encoding", "gzip");
      aws::SignRequest(&request_, creds, signing_region_, kServiceName,
                       std::chrono::system_clock::now(), payload_hash);

      base::Error err;
      int status = 0;
      const base::Error sent = transport_.Send(request_, &response_);
      PutLogEventsResult::Send record;
      record.progress = Progress(response_.sent);
      if (record.progress != PutLogEventsResult::Send::Progress::kNone) ++last_sends_;
      if (sent) {
        status = response_.status;
        if (status >= 300) {
          record.answered = true;
          err = aws::ServiceError::Make("SerializationError",
                                        "failed reading JSON RPC error response", sent);
        } else if (status >= 200) {
          // The reply said success but its body broke off. The create
          // operations never read it; PutLogEvents cannot decode it.
          if (!reads_reply) return {};
          err = aws::ServiceError::Make("SerializationError", "failed decoding JSON RPC response",
                                        sent);
        } else {
          err = aws::ServiceError::Make("RequestError", "send request failed", sent);
        }
      } else if (response_.status >= 300) {
        status = response_.status;
        record.answered = true;
        err = DecodeErrorReply(response_);
      } else {
        record.answered = true;
        if (sends != nullptr) sends->push_back(record);
        return {};
      }
      if (sends != nullptr) {
        const auto* se = err.As<aws::ServiceError>();
        record.throttled = se != nullptr && se->code() == "ThrottlingException";
        record.server_error = status >= 500;
        sends->push_back(record);
      }

      RetryVerdict verdict = JudgeFailure(err, status);
      if (!verdict.retry || retry >= max_retries) return err;
      if (verdict.expired_credentials) credentials_->Expire();
      std::chrono::milliseconds wait = RetryDelay(retry, verdict.throttle, hooks_.random);
      if (hooks_.sleep) {
        hooks_.sleep(wait);
      } else if (stop_) {
        // A stopping agent does not wait past its deadline for a resend.
        if (!stop_->SleepFor(wait)) return err;
      } else {
        std::this_thread::sleep_for(wait);
      }
      if (hooks_.resend && !hooks_.resend(operation, verdict.throttle)) return err;
    }
  }

  // The credential scope's region: a "fips-<region>" name's endpoint
  // verifies signatures made for the underlying region.
  const std::string signing_region_;
  const std::shared_ptr<aws::CredentialsProvider> credentials_;
  const Target target_;
  const base::Error refused_;
  const RetryHooks hooks_;
  const std::shared_ptr<const base::StopDeadline> stop_;
  const Compression compression_;
  // Holds nothing until the first compressed body.
  GzipEncoder gzip_;
  net::HttpTransport transport_;
  // Reused by every call, so their buffers stop growing after the largest batch.
  net::HttpRequest request_;
  net::HttpResponse response_;
  int last_sends_ = 0;  // of the last Call
};

}  // namespace

std::unique_ptr<Client> NewClient(const Config& config, const std::string& endpoint_override) {
  return NewClient(config, endpoint_override, RetryHooks{});
}

std::unique_ptr<Client> NewClient(const Config& config, const std::string& endpoint_override,
                                  RetryHooks hooks) {
  return std::make_unique<HttpClient>(config, Resolve(config, endpoint_override), std::move(hooks));
}

base::Error CheckClientSettings(const Config& config, const std::string& endpoint_override) {
  return Resolve(config, endpoint_override).error;
}

}  // namespace cwlogs
