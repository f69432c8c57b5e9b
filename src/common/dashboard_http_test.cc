/*
 * Runs HttpDashboardSender against real endpoints on 127.0.0.1. The suite creates a throwaway CA
 * and a server certificate with openssl, then starts a Python HTTPS server that records each
 * request as a JSON line. SSL_CERT_FILE is pointed at that CA, and the path prefix /s<code>
 * chooses the status the server answers with. SilentListener stands in for a dashboard or proxy
 * that accepts connections but never answers, so tests can check timeouts and whether any
 * connection was made.
 */
#include "common/dashboard_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"

extern char** environ;

namespace kestran {
namespace {

// A listening socket on 127.0.0.1 that never accepts: connections complete in the kernel and
// then hear nothing. Pending() tells whether anyone connected.
class SilentListener {
 public:
  // sin_port is zero, so bind lets the kernel pick a free port, which getsockname then reads back.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // With a backlog, the kernel completes handshakes without accept, so clients connect and then
    // hear nothing.
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }
  // Waits up to 200 ms for a queued connection and accepts it, so each call consumes one pending
  // connection. False means nobody connected within that window.
  bool Pending() const {
    struct pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return false;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DashboardHttpTest : public ::testing::Test {
 protected:
  // Runs once per suite, so every test shares the certificates, the server and its port.
  static void SetUpTestSuite() {
    auto d = MakeTempDir("kestran-dash-");
    ASSERT_TRUE(d.ok());
    dir_ = new std::string(*d);
    RealCommandRunner r;
    auto run = [&](std::vector<std::string> argv) {
      Command c = MakeCommand(std::move(argv));
      c.dir = *dir_;
      c.err = Stream::kCapture;
      CommandResult res = r.Run(c);
      ASSERT_TRUE(res.status.ok()) << res.err;
    };
    // A test CA, a server certificate for 127.0.0.1 signed by it, and an unrelated CA.
    for (const char* ca : {"ca", "other"}) {
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
           std::string(ca) + ".key", "-out", std::string(ca) + ".pem", "-days", "2", "-subj",
           std::string("/CN=Kestran test ") + ca});
    }
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
         "server.csr", "-subj", "/CN=127.0.0.1"});
    // The IP subject alternative name lets host verification accept the certificate for 127.0.0.1.
    ASSERT_TRUE(WriteStringToFile(*dir_ + "/san.ext", "subjectAltName=IP:127.0.0.1\n").ok());
    run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext"});

    // KESTRAN_SOURCE_DIR, when set, overrides the compiled-in source tree for locating the server
    // script.
    const char* src = getenv("KESTRAN_SOURCE_DIR");
    std::string script =
        std::string(src ? src : KESTRAN_SOURCE_TREE) + "/src/common/testdata/dashboard_server.py";
    std::vector<std::string> argv = {"python3", script, *dir_ + "/server.pem", *dir_ + "/server.key",
                                     *dir_ + "/requests.jsonl", *dir_ + "/port"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&server_pid_, "python3", nullptr, nullptr, args.data(), environ), 0);
    // The server writes its port to a file once it is listening; the loop waits up to 200 × 50 ms
    // = 10 s for that file.
    for (int i = 0; i < 200 && !PathExists(*dir_ + "/port"); ++i) usleep(50000);
    auto port = ReadFileToString(*dir_ + "/port");
    ASSERT_TRUE(port.ok()) << "the test server did not start";
    base_ = new std::string("https://127.0.0.1:" + *port);
  }
  static void TearDownTestSuite() {
    if (server_pid_ > 0) {
      kill(server_pid_, SIGTERM);
      waitpid(server_pid_, nullptr, 0);
    }
    if (dir_) RemoveAll(*dir_);
  }
  // Proxy variables are cleared so libcurl connects directly, and SSL_CERT_FILE is set so
  // FindCABundle returns the test CA first. The request log is removed so each test sees only its
  // own requests.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                          "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
    setenv("SSL_CERT_FILE", (*dir_ + "/ca.pem").c_str(), 1);
    // Forwarding on, the base URL on the status-200 path, and a recognisable key that tests can
    // search for in error texts and proxy traffic.
    Dashboard() = {true, *base_ + "/s200", "k3y-secret"};
    unlink((*dir_ + "/requests.jsonl").c_str());
  }
  // Resets the process-wide state so the next test starts with forwarding off and no sender
  // installed.
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    Dashboard() = {};
    SetDashboardSender(nullptr);
  }
  // The requests the server saw, in order.
  std::vector<nlohmann::json> Requests() {
    std::vector<nlohmann::json> out;
    auto text = ReadFileToString(*dir_ + "/requests.jsonl");
    if (!text.ok()) return out;
    for (const auto& line : SplitLines(*text)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The server records bodies base64-encoded; -A makes openssl decode the input as one line.
  static std::string Body(const nlohmann::json& req) {
    // base64 decoding through openssl keeps the test free of its own decoder.
    RealCommandRunner r;
    Command c = MakeCommand({"openssl", "base64", "-d", "-A"});
    c.in = Stream::kCapture;
    c.stdin_data = req["body"].get<std::string>();
    return r.Run(c).out;
  }

  static std::string* dir_;
  static std::string* base_;
  static pid_t server_pid_;
};
std::string* DashboardHttpTest::dir_ = nullptr;
std::string* DashboardHttpTest::base_ = nullptr;
pid_t DashboardHttpTest::server_pid_ = -1;

// The data object's keys come out sorted at both levels while the top-level fields keep their
// order, and the HTML-like characters pass through unescaped. The two requests share a client
// port, which shows the connection was reused.
TEST_F(DashboardHttpTest, JSONEventsGoAsOneArrayWithSortedDataAndTheBearerKey) {
  HttpDashboardSender sender;
  Event e{"2026-12-16T10:00:00+10:00", "backupPackages_start",
          {{"zeta", 1}, {"alpha", {{"y", "<b>&"}, {"x", nlohmann::ordered_json::array({1, 2})}}}}};
  ASSERT_TRUE(sender.PostJSONEvents({e}).ok());
  ASSERT_TRUE(sender.PostJSONEvents({e}).ok());
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/s200/upload");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer k3y-secret");
  EXPECT_EQ(Body(reqs[0]),
            "[{\"timestamp\":\"2026-12-16T10:00:00+10:00\",\"event\":\"backupPackages_start\","
            "\"data\":{\"alpha\":{\"x\":[1,2],\"y\":\"<b>&\"},\"zeta\":1}}]");
  // The second request reused the first one's connection.
  EXPECT_EQ(reqs[0]["client_port"], reqs[1]["client_port"]);
}

// The body is a single form field framed by a boundary of at least 16 characters. The line travels
// byte for byte, including non-ASCII text, quotes and the tab, and a second post gets a different
// boundary.
TEST_F(DashboardHttpTest, LogTextGoesAsOneMultipartField) {
  HttpDashboardSender sender;
  const std::string line = "[2026-12-16 10:00:00] ünïcode \"quoted\" line\twith tab";
  ASSERT_TRUE(sender.PostLogText(line).ok());
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer k3y-secret");
  std::string type = reqs[0]["headers"]["content-type"];
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  EXPECT_EQ(Body(reqs[0]), "--" + boundary + "\r\n"
                           "Content-Disposition: form-data; name=\"log_text\"\r\n\r\n" +
                               line + "\r\n--" + boundary + "--\r\n");
  // A new boundary for every body.
  ASSERT_TRUE(sender.PostLogText(line).ok());
  EXPECT_NE(Requests()[1]["headers"]["content-type"], type);
}

// Both entry points are checked against each status. The 204 message has an empty body part, while
// the others include the server's text.
TEST_F(DashboardHttpTest, OnlyStatus200And201Succeed) {
  struct Case {
    int code;
    std::string error;
  };
  const Case kCases[] = {{200, ""},
                         {201, ""},
                         {204, "unexpected status code 204: "},
                         {302, "unexpected status code 302: resp-302"},
                         {403, "unexpected status code 403: resp-403"}};
  HttpDashboardSender sender;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    unlink((*dir_ + "/requests.jsonl").c_str());
    Dashboard().DashboardBaseURL = *base_ + "/s" + std::to_string(c.code);
    Status s = sender.PostJSONEvents({Event{"t", "e", {}}});
    EXPECT_EQ(s.message(), c.error);
    Status t = sender.PostLogText("line");
    EXPECT_EQ(t.message(), c.error);
    // The redirect is not followed: the server saw exactly the two posts.
    EXPECT_EQ(Requests().size(), 2u);
  }
}

// With only the unrelated CA trusted, the handshake fails. The error mentions the certificate but
// not the key, and the server records no request.
TEST_F(DashboardHttpTest, CertificateOfAnotherAuthorityIsRefused) {
  setenv("SSL_CERT_FILE", (*dir_ + "/other.pem").c_str(), 1);
  HttpDashboardSender sender;
  Status s = sender.PostJSONEvents({Event{"t", "e", {}}});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("certificate"), std::string::npos) << s.message();
  EXPECT_EQ(s.message().find("k3y"), std::string::npos);
  EXPECT_TRUE(Requests().empty());
}

// Connect and total limits are cut to 500 ms and 1500 ms. The error then mentions a timeout, and
// Pending shows the connection did reach the listener.
TEST_F(DashboardHttpTest, SilentServerCostsAtMostTheRequestLimit) {
  SilentListener silent;
  Dashboard().DashboardBaseURL = "https://127.0.0.1:" + std::to_string(silent.port());
  HttpDashboardSender sender(DashboardHttpOptions{std::chrono::milliseconds(500),
                                                  std::chrono::milliseconds(1500)});
  Status s = sender.PostLogText("line");
  EXPECT_NE(s.message().find("time"), std::string::npos) << s.message();
  EXPECT_TRUE(silent.Pending());
  // The defaults the program runs with.
  DashboardHttpOptions defaults;
  EXPECT_EQ(defaults.connect_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(defaults.total_timeout, std::chrono::milliseconds(10000));
}

// While SendToDashboard is false, neither the direct calls nor LogText and LogEvent through the
// installed sender open a connection. With forwarding on, an empty base yields "/upload", which is
// no URL, and an http base is refused because only https is allowed. Neither case reaches the
// listener.
TEST_F(DashboardHttpTest, NothingLeavesWhenForwardingIsOffOrTheURLIsUnusable) {
  SilentListener silent;
  const std::string here = "https://127.0.0.1:" + std::to_string(silent.port());
  auto sender = std::make_shared<HttpDashboardSender>();
  SetDashboardSender(sender);

  Dashboard() = {false, here, "k3y"};
  EXPECT_TRUE(sender->PostJSONEvents({Event{"t", "e", {}}}).ok());
  EXPECT_TRUE(sender->PostLogText("x").ok());
  Logs logs;
  LogText(logs, "a line");
  LogEvent(logs, "an_event", {{"a", 1}});
  EXPECT_FALSE(silent.Pending());

  struct Case {
    std::string base;
    std::string error_part;
  };
  const Case kCases[] = {
      {"", "URL"},                                             // "/upload" is no URL
      {"http://127.0.0.1:" + std::to_string(silent.port()), "http"},  // never in the clear
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    Dashboard() = {true, c.base, "k3y"};
    Status s = sender->PostLogText("x");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.error_part), std::string::npos) << s.message();
    EXPECT_FALSE(silent.Pending());
  }
}

// A thread plays the proxy: it reads the request headers, answers 403 and closes. The request must
// start with CONNECT to the server's host and port, so the sender tunnels through the proxy. The
// key does not appear in what the proxy sees, and the refused tunnel leaves the server with no
// request.
TEST_F(DashboardHttpTest, ProxyFromTheEnvironmentIsUsed) {
  SilentListener proxy;
  std::string seen;
  std::thread t([&] {
    int c = accept4(proxy.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[2048];
    // Reads until the blank line that ends the headers; the CONNECT request here carries no body.
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    const char refuse[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)!write(c, refuse, sizeof refuse - 1);
    close(c);
  });
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  HttpDashboardSender sender;
  EXPECT_FALSE(sender.PostLogText("x").ok());
  t.join();
  const std::string host = base_->substr(std::string("https://").size());
  EXPECT_EQ(seen.rfind("CONNECT " + host + " HTTP/1.1\r\n", 0), 0u) << seen;
  // The key stays inside the tunnel.
  EXPECT_EQ(seen.find("k3y"), std::string::npos);
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace kestran
