/*
 * Holds the process-wide dashboard settings and the current sender. The sender slot is guarded by
 * a mutex, and readers get a shared_ptr copy that keeps the sender alive even if it is replaced.
 */
#include "common/dashboard.h"

#include <mutex>

namespace kestran {
namespace {
std::mutex g_sender_mu;
std::shared_ptr<DashboardSender> g_sender;
}  // namespace

DashboardSettings& Dashboard() {
  static DashboardSettings settings;
  return settings;
}

void SetDashboardSender(std::shared_ptr<DashboardSender> sender) {
  std::lock_guard<std::mutex> l(g_sender_mu);
  g_sender = std::move(sender);
}

std::shared_ptr<DashboardSender> CurrentDashboardSender() {
  std::lock_guard<std::mutex> l(g_sender_mu);
  return g_sender;
}

}  // namespace kestran
