#!/usr/bin/env bash
# Sets up everything the test suite needs on this machine, builds, and runs every test.
#   scripts/test.sh [extra ctest arguments, e.g. -L lab or -R Config]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "$(id -u)" != 0 ]; then
  echo "scripts/test.sh: run as root (the tests build two lab hosts and start database servers)" >&2
  exit 1
fi

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

started_services=no
if [ -x scripts/test-services.sh ]; then
  # Servers left by an interrupted earlier run are the suite's own: replace them.
  scripts/test-services.sh stop >/dev/null 2>&1 || true
  scripts/test-services.sh start
  started_services=yes
fi
cleanup() {
  # Runs after the cd into build/: absolute paths.
  if [ "$started_services" = yes ]; then "$root/scripts/test-services.sh" stop || true; fi
  "$root/tests/lab/lab.sh" down >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The whole-migration scenarios (several minutes each) run with everything else; leave them out
# with KESTRAN_SCENARIOS=0 for a quicker round.
select=()
if [ "${KESTRAN_SCENARIOS:-1}" = 0 ] && [ $# -eq 0 ]; then select=(-LE scenario); fi

cd build
ctest --output-on-failure -j"$(nproc)" --timeout 1500 "${select[@]}" "$@"
