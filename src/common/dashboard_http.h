// The dashboard sender over HTTPS (libcurl): one POST per log line or event to <base>/upload.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/dashboard.h"
#include "common/status.h"

namespace kestran {

// Time limits of one request. A dead or silent dashboard costs at most `total` per log line.
struct DashboardHttpOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{10000};
};

// The host's CA bundle: $SSL_CERT_FILE when set and present, else the first present of the
// Debian and Red Hat locations. Empty when none exists (every request then fails).
std::string FindCABundle();

// Sends with certificate verification on, proxies taken from the environment (http_proxy,
// https_proxy, no_proxy), HTTPS only, no redirects followed. One connection is kept and reused
// while the server allows it. The access key travels only in the Authorization header and is
// never logged or put in an error text.
class HttpDashboardSender : public DashboardSender {
 public:
  explicit HttpDashboardSender(DashboardHttpOptions options = {});
  ~HttpDashboardSender() override;

  // Forwarding entry points: errors are dropped (logging never fails).
  void sendLogText(const std::string& line) override;
  void sendJSONEvents(const std::vector<Event>& events) override;

  // The same, with the outcome: success on status 200 or 201, otherwise the error
  // ("unexpected status code 204: <body>", a transport error). Nothing is sent while
  // Dashboard().SendToDashboard is false.
  Status PostLogText(const std::string& line);
  Status PostJSONEvents(const std::vector<Event>& events);

 private:
  struct Handle;
  Status Post(const std::string& content_type, const std::string& body, const std::string* log_text);

  DashboardHttpOptions options_;
  std::mutex mu_;
  std::unique_ptr<Handle> handle_;
};

// The JSON body: [{"timestamp":...,"event":...,"data":{...sorted keys...}}, ...] without spaces.
std::string EncodeEvents(const std::vector<Event>& events);

}  // namespace kestran
