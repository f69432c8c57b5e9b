#include "common/dashboard_http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace kestran {
namespace {

// libcurl treats any return other than size * count as an error and aborts the transfer, so the
// whole chunk is always taken.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Global initialisation must run before handles are used; call_once makes only the first caller
// run it, even when the first posts race.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Owns the curl easy handle, which Post creates lazily and which is cleaned up when the sender is
// destroyed.
struct HttpDashboardSender::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

std::string FindCABundle() {
  // The bundle is never built in: the program runs on hosts of both families.
  std::vector<std::string> candidates;
  // An empty SSL_CERT_FILE is ignored. A set value is tried first but is skipped, like the others,
  // when it cannot be read.
  if (const char* env = getenv("SSL_CERT_FILE"); env && *env) candidates.push_back(env);
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}) {
    candidates.push_back(p);
  }
  for (const auto& c : candidates) {
    if (access(c.c_str(), R_OK) == 0) return c;
  }
  return "";
}

std::string EncodeEvents(const std::vector<Event>& events) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Event& e : events) {
    // A plain json object keeps its keys sorted, at every depth.
    nlohmann::json data = nlohmann::json::parse(DumpJSON(e.Data), nullptr, false);
    if (data.is_discarded() || !data.is_object()) data = nlohmann::json::object();
    nlohmann::ordered_json item;
    item["timestamp"] = e.Timestamp;
    item["event"] = e.EventName;
    // Converting back to ordered_json keeps the sorted keys, while the outer item keeps timestamp,
    // event and data in insertion order.
    item["data"] = nlohmann::ordered_json::parse(data.dump());
    list.push_back(std::move(item));
  }
  return DumpJSON(list);
}

HttpDashboardSender::HttpDashboardSender(DashboardHttpOptions options)
    : options_(options), handle_(std::make_unique<Handle>()) {}

HttpDashboardSender::~HttpDashboardSender() = default;

void HttpDashboardSender::sendLogText(const std::string& line) { (void)PostLogText(line); }

void HttpDashboardSender::sendJSONEvents(const std::vector<Event>& events) {
  (void)PostJSONEvents(events);
}

Status HttpDashboardSender::PostLogText(const std::string& line) {
  if (!Dashboard().SendToDashboard) return Status::Ok();
  return Post("", "", &line);
}

Status HttpDashboardSender::PostJSONEvents(const std::vector<Event>& events) {
  if (!Dashboard().SendToDashboard) return Status::Ok();
  return Post("application/json", EncodeEvents(events), nullptr);
}

Status HttpDashboardSender::Post(const std::string& content_type, const std::string& body,
                                 const std::string* log_text) {
  // A copy, so the URL and header used for this request stay fixed even if the settings change
  // meanwhile.
  const DashboardSettings settings = Dashboard();
  const std::string url = settings.DashboardBaseURL + "/upload";
  // The key goes into a header line, and a CR or LF would end that line early. Such keys are
  // therefore refused before anything is sent, and the error text leaves the key out.
  if (settings.DashboardAccessKey.find_first_of("\r\n") != std::string::npos) {
    return Status::Error("dashboard access key contains a line break");
  }
  std::string ca = FindCABundle();
  if (ca.empty()) {
    return Status::Error(
        "no CA certificate bundle found (looked at SSL_CERT_FILE, "
        "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem)");
  }

  GlobalInit();
  // All calls on this sender share the single handle and its connection, so requests go one at a
  // time.
  std::lock_guard<std::mutex> l(mu_);
  if (!handle_->curl) handle_->curl = curl_easy_init();
  CURL* c = handle_->curl;
  if (!c) return Status::Error("cannot create an HTTP client");
  // Reset clears the previous request's options but keeps the open connection for reuse.
  curl_easy_reset(c);

  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string response;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only https is allowed, so an http base URL fails inside curl_easy_perform without opening a
  // connection.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // Keeps libcurl from using signals for its timeouts when posts come from several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);

  struct curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + settings.DashboardAccessKey;
  headers = curl_slist_append(headers, auth.c_str());
  // No 100-continue round trip: the body follows the headers at once.
  headers = curl_slist_append(headers, "Expect:");
  curl_mime* mime = nullptr;
  if (log_text) {
    // One form field, "log_text"; curl draws a random boundary and sets the content type.
    mime = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "log_text");
    curl_mime_data(part, log_text->data(), log_text->size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  } else {
    // curl_slist_append copies the text, so the local ct may go out of scope before the request is
    // performed.
    const std::string ct = "Content-Type: " + content_type;
    headers = curl_slist_append(headers, ct.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The size is set before COPYPOSTFIELDS so that libcurl copies exactly this many bytes instead
    // of measuring up to a zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  // code stays 0 when no response arrived.
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // The options point at this frame's data: clear them before it goes away.
  curl_easy_reset(c);
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);

  if (rc != CURLE_OK) {
    // errbuf holds libcurl's detailed message when one was written; otherwise the generic text for
    // rc is used. The message names only the URL, not the headers.
    return Status::Errorf("Post \"{}\": {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  // Any other code, including 204 and redirects such as 302, is an error carrying the response
  // body.
  if (code != 200 && code != 201) {
    return Status::Errorf("unexpected status code {}: {}", code, response);
  }
  return Status::Ok();
}

}  // namespace kestran
