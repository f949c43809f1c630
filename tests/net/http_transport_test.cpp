#include "net/http_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <thread>

#include "base/version.hpp"
#include "common/test_servers.hpp"

namespace net {
namespace {

using nlohmann::json;
using qla_test::FaultServer;

base::EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TransportOptions Options(base::EnvLookup env, std::string ca_bundle = "",
                         std::chrono::milliseconds handshake = std::chrono::seconds(10)) {
  TransportOptions o;
  o.env = std::move(env);
  o.ca_bundle = std::move(ca_bundle);
  o.tls_handshake_timeout = handshake;
  return o;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += "0123456789abcdef"[md[i] >> 4];
    hex += "0123456789abcdef"[md[i] & 15];
  }
  return hex;
}

HttpRequest Post(const std::string& base_url, int port, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.url = base_url + "/";
  r.host = "127.0.0.1:" + std::to_string(port);
  r.path = "/";
  r.headers = {{"Content-Type", "application/x-amz-json-1.1"},
               {"X-Amz-Target", "Logs_20140328.PutLogEvents"}};
  r.body = std::move(body);
  return r;
}

TEST(HttpTransport, SendsExactlyTheRequestAndReadsTheWholeReply) {
  FaultServer server(json{{"replies",
                           {{{"status", 418},
                             {"reason", "I'm a teapot"},
                             {"headers", {{"X-Amzn-RequestId", "r-1"}, {"X-Other", "a: b"}}},
                             {"body", "{\"x\":1}"}}}}});
  HttpTransport transport(Options(EnvOf({})));
  HttpResponse response;
  const std::string body = R"({"logGroupName":"g\u003c"})";
  ASSERT_TRUE(transport.Send(Post(server.Url(), server.port(), body), &response).ok());

  EXPECT_EQ(response.status, 418);
  EXPECT_EQ(response.reason, "I'm a teapot");
  EXPECT_EQ(response.body, "{\"x\":1}");
  Headers want = {{"Content-Length", "7"}, {"X-Amzn-RequestId", "r-1"}, {"X-Other", "a: b"}};
  EXPECT_EQ(response.headers, want);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/");
  EXPECT_EQ(r["body"], body);
  EXPECT_EQ(FaultServer::Header(r, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(FaultServer::Header(r, "Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(FaultServer::Header(r, "X-Amz-Target"), "Logs_20140328.PutLogEvents");
  EXPECT_EQ(FaultServer::Header(r, "User-Agent"), "quarlen-logs-agent/" QLA_RELEASE_VERSION);
  EXPECT_EQ(FaultServer::Header(r, "Content-Length"), std::to_string(body.size()));
  // Nothing unsigned beyond what the service needs.
  std::vector<std::string> names;
  for (const auto& h : r["headers"]) names.push_back(h[0]);
  EXPECT_EQ(names.size(), 5u) << json(names).dump();
}

TEST(HttpTransport, KeepsOneConnectionAcrossSendsAndReconnectsAfterTheServerCloses) {
  FaultServer server(json{{"replies", {json::object(), json::object(), {{"close", true}}}}});
  HttpTransport transport(Options(EnvOf({})));
  HttpResponse response;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(transport.Send(Post(server.Url(), server.port()), &response).ok()) << i;
    EXPECT_EQ(response.status, 200);
  }
  EXPECT_EQ(server.Requests().size(), 5u);
  // Three requests on the first connection, the server closed it, the rest
  // on a second one.
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(HttpTransport, TransportFailuresAreErrorsWithoutAReplyStatus) {
  FaultServer server(json{{"default", {{"drop", true}}}});
  HttpTransport transport(Options(EnvOf({})));
  HttpResponse response;
  base::Error err = transport.Send(Post(server.Url(), server.port()), &response);
  ASSERT_TRUE(err);
  EXPECT_EQ(response.status, 0);
  EXPECT_NE(err.Text(), "");

  int port = qla_test::UnusedPort();
  err = transport.Send(Post("http://127.0.0.1:" + std::to_string(port), port), &response);
  ASSERT_TRUE(err);
  EXPECT_EQ(response.status, 0);
  EXPECT_NE(err.Text().find("onnect"), std::string::npos) << err.Text();
}

TEST(HttpTransport, ABodyThatBreaksOffKeepsTheStatusOfItsReply) {
  FaultServer server(json{{"replies",
                           {{{"status", 400}, {"body", "{\"__type\":"}, {"partial", true}},
                            {{"status", 200}, {"body", "{"}, {"partial", true}}}}});
  HttpTransport transport(Options(EnvOf({})));
  HttpResponse response;
  EXPECT_TRUE(transport.Send(Post(server.Url(), server.port()), &response));
  EXPECT_EQ(response.status, 400);
  EXPECT_TRUE(transport.Send(Post(server.Url(), server.port()), &response));
  EXPECT_EQ(response.status, 200);
}

TEST(HttpTransport, ReadsEveryFramingOfAReply) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  FaultServer server(json{
      {"replies",
       {
           // Interim replies come before the real one.
           {{"raw",
             {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n",
              ok + "Content-Length: 1\r\n\r\na"}}},
           {{"raw",
             {ok + "Transfer-Encoding: chunked\r\n\r\n", "2\r\nch\r\n", "3\r\nunk\r\n0\r\n\r\n"}}},
           // No length: the body ends with the connection.
           {{"raw", {ok + "\r\n", "until", " eof"}}, {"close", true}},
           {{"raw", {ok + "Content-Length: 5\r\nConnection: close\r\n\r\nclose"}}, {"close", true}},
           {{"body", "kept"}},
           {{"body", "still"}},
       }}});
  HttpTransport transport(Options(EnvOf({})));
  HttpResponse response;
  for (const char* want : {"a", "chunk", "until eof", "close", "kept", "still"}) {
    ASSERT_TRUE(transport.Send(Post(server.Url(), server.port()), &response).ok()) << want;
    EXPECT_EQ(response.status, 200) << want;
    EXPECT_EQ(response.body, want);
  }
  // The connection's end and "Connection: close" each ended one; the last
  // two replies shared a connection.
  EXPECT_EQ(server.Connections(), 3u);
}

TEST(HttpTransport, ResendsOnceOnAFreshConnectionWhenTheKeptOneWasDropped) {
  // The first reply claims the connection stays open, then the server
  // closes it: the next send finds a dead connection.
  FaultServer server(
      json{{"replies",
            {{{"raw", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}}, {"close", true}}}}});
  HttpTransport transport(Options(EnvOf({})));
  HttpResponse response;
  ASSERT_TRUE(transport.Send(Post(server.Url(), server.port()), &response).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  base::Error err = transport.Send(Post(server.Url(), server.port()), &response);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpTransport, TheIdleLimitEndsAStalledReplyButNotASlowOne) {
  FaultServer server(
      json{{"replies",
            {{{"raw", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "s", "l", "o", "w"}},
              {"pace", 0.3}},
             {{"delay", 30}}}}});
  TransportOptions options = Options(EnvOf({}));
  options.idle_timeout = std::chrono::milliseconds(700);
  HttpTransport transport(options);
  HttpResponse response;
  // 1.2 s in all, but never 700 ms without a byte.
  base::Error err = transport.Send(Post(server.Url(), server.port()), &response);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(response.body, "slow");
  err = transport.Send(Post(server.Url(), server.port()), &response);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no data sent or received for 700 ms");
  EXPECT_EQ(response.status, 0);
  // The stalled request was not sent again.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpTransport, DirectOptionsLimitTheRequestAndTheReplyAndIgnoreProxies) {
  FaultServer server(
      json{{"replies",
            {{{"raw", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "s", "l", "o", "w"}},
              {"pace", 0.4}},
             {{"body", "12345"}},
             {{"body", "1234"}}}}});
  TransportOptions options = Options(EnvOf({{"HTTP_PROXY", "http://127.0.0.1:9"}}));
  options.use_proxy = false;
  options.request_timeout = std::chrono::milliseconds(1000);
  options.max_reply_bytes = 4;
  HttpTransport transport(options);
  HttpResponse response;
  base::Error err = transport.Send(Post(server.Url(), server.port()), &response);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "request timed out after 1000 ms");
  err = transport.Send(Post(server.Url(), server.port()), &response);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "reply body larger than 4 bytes");
  err = transport.Send(Post(server.Url(), server.port()), &response);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(response.body, "1234");
}

TEST(HttpTransportProxy, SettingsPreferUpperCaseAndSkipEmptyValues) {
  ProxySettings p = ProxySettingsFromEnv(EnvOf({{"HTTP_PROXY", "http://upper:1"},
                                                {"http_proxy", "http://lower:1"},
                                                {"HTTPS_PROXY", ""},
                                                {"https_proxy", "http://lower:2"},
                                                {"no_proxy", "example.com"}}));
  EXPECT_EQ(p.http_proxy, "http://upper:1");
  EXPECT_EQ(p.https_proxy, "http://lower:2");
  EXPECT_EQ(p.no_proxy, "example.com");
}

class HttpTransportProxyUse : public ::testing::Test {
 protected:
  FaultServer server_;
  FaultServer proxy_{json::object(), "proxy"};
  std::string proxy_url_ = proxy_.Url();
};

TEST_F(HttpTransportProxyUse, HonoursEverySpellingOfHttpProxy) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    HttpTransport transport(Options(EnvOf({{name, proxy_url_}})));
    HttpResponse response;
    ASSERT_TRUE(transport.Send(Post(server_.Url(), server_.port()), &response).ok()) << name;
    EXPECT_EQ(response.status, 200);
  }
  auto forwarded = proxy_.Events("forward");
  ASSERT_EQ(forwarded.size(), 2u);
  for (const auto& f : forwarded) EXPECT_EQ(f["target"], server_.Url() + "/");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(HttpTransportProxyUse, SendsProxyCredentialsToTheProxyOnly) {
  // Without a scheme, the proxy is an http:// one; user info is
  // percent-decoded.
  std::string proxy = "u%40x:p%3Aw@" + proxy_url_.substr(std::string("http://").size());
  HttpTransport transport(Options(EnvOf({{"HTTP_PROXY", proxy}})));
  HttpResponse response;
  ASSERT_TRUE(transport.Send(Post(server_.Url(), server_.port()), &response).ok());
  auto forwarded = proxy_.Events("forward");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(FaultServer::Header(forwarded[0], "Proxy-Authorization"),
            "Basic dUB4OnA6dw==");  // base64 of "u@x:p:w"
}

TEST_F(HttpTransportProxyUse, NoProxyGoesDirect) {
  const std::vector<std::pair<const char*, const char*>> direct = {
      {"NO_PROXY", "127.0.0.1"},
      {"no_proxy", "127.0.0.1"},
      {"NO_PROXY", "example.com, 127.0.0.0/8"},
      {"NO_PROXY", "*"},
  };
  for (const auto& [name, value] : direct) {
    HttpTransport transport(Options(EnvOf({{"HTTP_PROXY", proxy_url_}, {name, value}})));
    HttpResponse response;
    ASSERT_TRUE(transport.Send(Post(server_.Url(), server_.port()), &response).ok()) << value;
  }
  EXPECT_EQ(proxy_.Connections(), 0u);
  // Entries match whole labels only.
  HttpTransport transport(Options(EnvOf({{"HTTP_PROXY", proxy_url_}, {"NO_PROXY", "27.0.0.1"}})));
  HttpResponse response;
  ASSERT_TRUE(transport.Send(Post(server_.Url(), server_.port()), &response).ok());
  EXPECT_EQ(proxy_.Connections(), 1u);
  EXPECT_EQ(server_.Requests().size(), 5u);
}

TEST_F(HttpTransportProxyUse, HttpsGoesThroughAConnectTunnelOfHttpsProxy) {
  // Nothing listens at the far end, so the send fails, but only after the
  // tunnel to it was asked for; HTTP_PROXY alone is not used for https.
  const int port = qla_test::UnusedPort();
  HttpTransport transport(
      Options(EnvOf({{"HTTPS_PROXY", proxy_url_}, {"HTTP_PROXY", "http://127.0.0.1:9"}})));
  HttpResponse response;
  EXPECT_TRUE(transport.Send(Post("https://127.0.0.1:" + std::to_string(port), port), &response));
  auto tunnels = proxy_.Events("connect");
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["target"], "127.0.0.1:" + std::to_string(port));
}

class HttpTransportTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qla_test::MakeCertificate(cert_, key_)) GTEST_SKIP() << "openssl tool not available";
  }
  qla_test::TempDir dir_;
  std::string cert_ = dir_.File("cert.pem");
  std::string key_ = dir_.File("key.pem");
};

TEST_F(HttpTransportTls, VerifiesThePeerAgainstTheConfiguredBundle) {
  FaultServer server(json::object(), "http", cert_, key_);
  HttpResponse response;
  {
    // The system store does not know this certificate.
    HttpTransport transport(Options(EnvOf({}), ""));
    base::Error err = transport.Send(Post(server.Url("https"), server.port()), &response);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("certificate"), std::string::npos) << err.Text();
  }
  {
    HttpTransport transport(Options(EnvOf({}), cert_));
    base::Error err = transport.Send(Post(server.Url("https"), server.port()), &response);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(response.status, 200);
  }
  {
    // The bundle variable names the bundle when the configuration does not.
    TransportOptions options = Options(EnvOf({{"TOOL_CA_BUNDLE", cert_}}));
    options.ca_bundle_variable = "TOOL_CA_BUNDLE";
    HttpTransport transport(std::move(options));
    EXPECT_TRUE(transport.Send(Post(server.Url("https"), server.port()), &response).ok());
  }
  {
    // Without one, the variable's value is nothing to the transport.
    HttpTransport transport(Options(EnvOf({{"TOOL_CA_BUNDLE", cert_}})));
    EXPECT_FALSE(transport.Send(Post(server.Url("https"), server.port()), &response).ok());
  }
}

TEST_F(HttpTransportTls, VerifiesThePeerThroughAProxyTunnel) {
  FaultServer server(json::object(), "http", cert_, key_);
  FaultServer proxy(json::object(), "proxy");
  HttpTransport transport(Options(EnvOf({{"HTTPS_PROXY", proxy.Url()}}), cert_));
  HttpResponse response;
  for (int i = 0; i < 2; ++i) {
    base::Error err = transport.Send(Post(server.Url("https"), server.port()), &response);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(response.status, 200);
  }
  // One tunnel, kept for both requests.
  EXPECT_EQ(proxy.Events("connect").size(), 1u);
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A request's records go to the socket a few at a time: a body of many
// records, sent to a peer whose window is small and that lets it fill
// before it reads (so that sends find the socket full, more than once),
// must arrive whole and in order, and the connection must carry the next
// request as it is (nothing of the first one left waiting).
TEST_F(HttpTransportTls, ALargeBodyArrivesWholeWhenThePeerFallsBehind) {
  FaultServer server(json{{"rcvbuf", 16384},
                          {"digest", true},
                          {"replies", {{{"read_delay", 0.2}}, json::object()}}},
                     "http", cert_, key_);
  HttpTransport transport(Options(EnvOf({}), cert_));
  // Beyond what the socket buffers hold (4 MiB at most for the sender).
  std::string big;
  big.reserve(9 << 20);
  for (uint32_t i = 0; big.size() < (9u << 20) + 777; ++i) {
    big += std::to_string(i * 2654435761u);
    big += ',';
  }
  HttpResponse response;
  for (const std::string& body : {big, std::string(R"({"after":1})")}) {
    base::Error err = transport.Send(Post(server.Url("https"), server.port(), body), &response);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(response.status, 200);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body_size"], big.size());
  EXPECT_EQ(requests[0]["body_sha256"], Sha256Hex(big));
  EXPECT_EQ(requests[1]["body_size"], 11u);
  EXPECT_EQ(requests[1]["body_sha256"], Sha256Hex(R"({"after":1})"));
  EXPECT_EQ(server.Connections(), 1u);
}

TEST_F(HttpTransportTls, GivesUpOnAHandshakeThatNeverFinishes) {
  FaultServer server(json::object(), "stall");
  HttpTransport transport(Options(EnvOf({}), cert_, std::chrono::seconds(1)));
  HttpResponse response;
  auto start = std::chrono::steady_clock::now();
  base::Error err = transport.Send(Post(server.Url("https"), server.port()), &response);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "TLS handshake timed out after 1000 ms");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(server.Connections(), 1u);
}

}  // namespace
}  // namespace net
