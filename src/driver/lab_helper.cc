// Test-only: runs one remote-control, transfer or flight step inside a lab host and prints what
// it logged, emitted and returned as one JSON line, so a test outside the host can check it.
//
//   kestran-lab-helper STEP [--dest IP] [--method SSH|RSYNC] [--passes N] [--image DIR]
//                      [--critical a,b] [--dry-run] [--limit-ms N] [--dns HOST] [--ping IP]
//                      [-- remote words...]
//   STEP: ensure-root copy-self remote-restore transfer final-sync run-ssh preflight postflight
//
// Started as "<dir>/kestran-lab-helper --restore" (the remote start), it reports where it runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>
#include <sstream>

#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "driver/flight_steps.h"
#include "driver/remote.h"
#include "driver/transfer.h"

namespace kestran {
namespace {

int ReportRestoreRun() {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  auto exe = ExecutablePath();
  std::cout << "restore-run cwd=" << cwd << " exe=" << (exe.ok() ? *exe : "?")
            << " conf-beside=" << (exe.ok() && PathExists(DirName(*exe) + "/Kestran.conf") ? "yes" : "no")
            << " conf-cwd=" << (PathExists("Kestran.conf") ? "yes" : "no")
            << " uid=" << geteuid() << std::endl;
  return 0;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kestran-lab-helper STEP [options] [-- words]\n";
    return 2;
  }
  std::string step = argv[1];
  if (step == "--restore") return ReportRestoreRun();

  Config config;
  config.TransferMethod = "SSH";
  config.CriticalServices.clear();
  std::chrono::milliseconds limit = std::chrono::minutes(30);
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--dest") config.DestinationIP = value();
    else if (a == "--method") config.TransferMethod = value();
    else if (a == "--passes") config.RsyncPasses = std::stoll(value());
    else if (a == "--image") config.ImageDir = value();
    else if (a == "--critical") {
      std::string v = value();
      std::replace(v.begin(), v.end(), ',', ' ');
      config.CriticalServices = SplitFields(v);
    }
    else if (a == "--dry-run") config.DryRun = true;
    else if (a == "--limit-ms") limit = std::chrono::milliseconds(std::stoll(value()));
    else if (a == "--dns") config.PostFlightDNSHost = value();
    else if (a == "--ping") config.PostFlightPingIP = value();
    else if (a == "--") {
      words.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }

  Logs logs;
  LogRecord rec;
  logs.set_recorder(&rec);
  SysRoot root;
  std::ostringstream out;
  PhaseContext ctx{config, logs, DefaultRunner(), root, out, std::cin};
  Status s;
  if (step == "ensure-root") s = ensureRemoteIsRoot(ctx);
  else if (step == "copy-self") s = copySelfToRemote(ctx);
  else if (step == "remote-restore") s = runRemoteRestoreDirect(ctx);
  else if (step == "transfer") s = transferData(ctx);
  else if (step == "final-sync") s = finalSyncAfterQuiesce(ctx);
  else if (step == "run-ssh") s = runSSH(ctx, words, limit);
  else if (step == "preflight") s = PreFlightStep(ctx);
  else if (step == "postflight") PostFlightStep(ctx);
  else {
    std::cerr << "unknown step " << step << "\n";
    return 2;
  }

  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& [name, data] : rec.events) events.push_back({name, data});
  nlohmann::ordered_json result = {{"ok", s.ok()},
                                   {"error", s.ok() ? "" : s.message()},
                                   {"text", rec.text},
                                   {"events", events},
                                   {"out", out.str()}};
  std::cout << std::flush << "\nKESTRAN-RESULT " << DumpJSON(result) << std::endl;
  return 0;
}

}  // namespace
}  // namespace kestran

int main(int argc, char** argv) { return kestran::Main(argc, argv); }
