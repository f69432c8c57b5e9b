#!/usr/bin/env bash
# Runs a full migration between the two lab hosts: builds the project, boots the lab,
# installs the executable and a Kestran.conf on the source, runs the program in its full
# mode there and collects both hosts' logs and HTML reports into lab-output/.
#
#   scripts/lab-migration.sh [--keep] [--source-release bookworm|bullseye] [--build-type TYPE]
#
#   --build-type      CMake build type (default Release)
#   --keep            leave the lab running afterwards (tests/lab/lab.sh down stops it)
#   --source-release  release of the source host (default bookworm; the destination is bookworm)
#
# The exit status is the program's (or the failing step's, when it never ran).
set -euo pipefail

usage() { sed -n '2,13s/^# \{0,1\}//p' "$0"; }

keep=no
build_type=Release
up_args=()
while (($#)); do
  case "$1" in
    --keep) keep=yes; shift ;;
    --source-release) up_args+=(--source-release "${2:?--source-release needs a value}"); shift 2 ;;
    --source-release=*) up_args+=("$1"); shift ;;
    --build-type) build_type=${2:?--build-type needs a value}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
lab=$root/tests/lab/lab.sh
out=$root/lab-output
guest_dir=/root/kestran
binary=Kestran-linux-amd64
cd "$root"

echo "== building"
cmake -S . -B build -DCMAKE_BUILD_TYPE="$build_type"
cmake --build build -j2
[ -x "build/$binary" ] || { echo "build/$binary was not built" >&2; exit 1; }

teardown() {
  if [ "$keep" = yes ]; then
    echo "== lab left running (--keep); stop it with: $lab down"
  else
    echo "== tearing the lab down"
    "$lab" down || true
  fi
}

echo "== starting the lab"
"$lab" up "${up_args[@]}"
trap teardown EXIT

dst=$("$lab" addr dst)
conf=$(mktemp)
chmod 0600 "$conf"
cat >"$conf" <<CONF
DESTINATION_IP=$dst
TRANSFER_METHOD=RSYNC
KESTRAN_IMAGE_DIR=/root/Image
KESTRAN_LOGFILE=/var/log/Kestran.log
KESTRAN_JSON_LOGFILE=/var/log/Kestran.json
SOURCE_ARCHITECTURE=amd64
MIGRATION_DASHBOARD_ENABLED=N
KESTRAN_MIGRATE_NETWORK=false
CONF
"$lab" push src "build/$binary" "$guest_dir/$binary"
"$lab" push src "$conf" "$guest_dir/Kestran.conf"
rm -f "$conf"

rm -rf "$out/src" "$out/dst" "$out/console.log"
mkdir -p "$out/src" "$out/dst"

echo "== running $binary in full mode on the source ($guest_dir)"
set +e
# The program offers to reuse the existing Kestran.conf; answer yes.
printf 'y\n' | "$lab" exec src sh -c "cd $guest_dir && ./$binary" 2>&1 | tee "$out/console.log"
status=${PIPESTATUS[1]}
set -e
echo "== $binary exited with status $status"

# Collect what each host produced; a run that stopped early may not have written everything.
collect() {
  local host=$1 path=$2
  if "$lab" exec "$host" test -f "$path"; then
    "$lab" pull "$host" "$path" "$out/$host/$(basename "$path")"
  else
    echo "   ($host has no $path)"
  fi
}
echo "== collecting logs and reports"
for f in /var/log/Kestran.log /var/log/Kestran.json "$guest_dir/KestranReport.html"; do
  collect src "$f"
done
# The restore run works in /var/lib/kestran on the destination (root-only; see src/driver/remote.h).
for f in /var/log/Kestran.log /var/log/Kestran.json /var/lib/kestran/KestranReport.html; do
  collect dst "$f"
done
echo "== results in $out:"
find "$out" -type f | sort | sed 's/^/   /'
exit "$status"
