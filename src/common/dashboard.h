// Process-wide dashboard settings and the sender that log calls forward to.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestran {

// The dashboard's unit: one event with its RFC 3339 time and its data object.
struct Event {
  std::string Timestamp;
  std::string EventName;
  nlohmann::ordered_json Data = nlohmann::ordered_json::object();
};

struct DashboardSettings {
  bool SendToDashboard = false;
  std::string DashboardBaseURL;
  std::string DashboardAccessKey;  // secret: never logged or printed
};

// The settings, set once by the driver after the configuration is parsed.
DashboardSettings& Dashboard();

// Delivers log lines and events to the dashboard service. Calls wait for the exchange and
// report nothing: logging never fails.
class DashboardSender {
 public:
  virtual ~DashboardSender() = default;
  virtual void sendLogText(const std::string& line) = 0;
  virtual void sendJSONEvents(const std::vector<Event>& events) = 0;
};

// Installs the sender used while SendToDashboard is set; null removes it (forwarding then
// does nothing).
void SetDashboardSender(std::shared_ptr<DashboardSender> sender);
std::shared_ptr<DashboardSender> CurrentDashboardSender();

}  // namespace kestran
