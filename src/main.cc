// Kestran: moves a running Linux server onto another machine over SSH.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/dashboard_http.h"
#include "common/process.h"
#include "common/sys_root.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kestran::SysRoot root;
  // Forwarding happens only when the configuration enables the dashboard.
  kestran::SetDashboardSender(std::make_shared<kestran::HttpDashboardSender>());
  kestran::DriverEnv env{kestran::DefaultRunner(), root, std::cin, std::cout, nullptr, {}};
  int status = kestran::RunMain(args, env);
  std::cout.flush();
  return status;
}
