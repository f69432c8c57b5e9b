#!/usr/bin/env bash
# A whole migration between the lab hosts, from a clean lab: provisions the source as a small
# production server, runs the program's full mode on it, then compares the two hosts and prints
# the parity table, the phase timings and a plain rsync of the same data for comparison.
#
#   migration_scenario.sh BINARY bookworm|bullseye
set -euo pipefail

binary=${1:?usage: migration_scenario.sh BINARY RELEASE}
release=${2:?usage: migration_scenario.sh BINARY RELEASE}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
lab=$here/lab.sh
out=${KESTRAN_SCENARIO_OUT:-$root/lab-output/scenario-$release}
guest_dir=/root/kestran

[ "$(id -u)" = 0 ] || { echo "migration_scenario: needs root"; exit 77; }
exec 8>/tmp/kestran-lab.lock
flock 8

rm -rf "$out"
mkdir -p "$out"
"$lab" down >/dev/null 2>&1 || true
trap '"$lab" down >/dev/null 2>&1 || true' EXIT
t0=$(date +%s)
"$lab" up --source-release "$release"
t_up=$(date +%s)

"$lab" push src "$here/provision-source.sh" /root/provision-source.sh
"$lab" exec src bash /root/provision-source.sh
# The UID carol has on the source is already taken on the destination.
"$lab" exec dst sh -c 'groupadd -g 2003 dave && useradd -m -u 2003 -g 2003 dave'
t_prov=$(date +%s)

dst=$("$lab" addr dst)
src=$("$lab" addr src)
conf=$(mktemp)
chmod 600 "$conf"
cat >"$conf" <<CONF
DESTINATION_IP=$dst
TRANSFER_METHOD=RSYNC
KESTRAN_RSYNC_PASSES=2
KESTRAN_IMAGE_DIR=/root/Image
KESTRAN_LOGFILE=/var/log/Kestran.log
KESTRAN_JSON_LOGFILE=/var/log/Kestran.json
KESTRAN_DRY_RUN=false
KESTRAN_MYSQL_PASSWORD=lab-root-pass
KESTRAN_POSTGRESQL_PASSWORD=lab-pg-pass
KESTRAN_CRITICAL_SERVICES=nginx mariadb postgresql
KESTRAN_COPY_USERS_GROUPS=true
KESTRAN_MIGRATE_NETWORK=false
KESTRAN_MIGRATE_UNMANAGED_SERVICES=Y
KESTRAN_MIGRATE_UNMANAGED_BINARIES=Y
MIGRATION_DASHBOARD_ENABLED=N
MIGRATION_DASHBOARD_SERVER=
NONSTANDARD_MOUNTPOINTS=/data
SOURCE_ARCHITECTURE=amd64
KESTRAN_POSTFLIGHT_DNS_HOST=kestran-src
KESTRAN_POSTFLIGHT_PING_IP=$src
CONF
"$lab" push src "$binary" "$guest_dir/Kestran-linux-amd64"
"$lab" push src "$conf" "$guest_dir/Kestran.conf"
rm -f "$conf"

set +e
printf 'y\n' | "$lab" exec src sh -c "cd $guest_dir && ./Kestran-linux-amd64" >"$out/console.log" 2>&1
status=$?
set -e
t_mig=$(date +%s)
echo "== program exit status: $status (console output in $out/console.log)"
tail -5 "$out/console.log"

for f in /var/log/Kestran.log /var/log/Kestran.json "$guest_dir/KestranReport.html"; do
  "$lab" pull src "$f" "$out/src-$(basename "$f")" 2>/dev/null || true
done
for f in /var/log/Kestran.log /var/log/Kestran.json /var/lib/kestran/KestranReport.html; do
  "$lab" pull dst "$f" "$out/dst-$(basename "$f")" 2>/dev/null || true
done

# The final sync stopped the source's critical services; bring them back to compare what they serve.
"$lab" exec src systemctl start nginx mariadb postgresql || true
"$lab" push src "$root/scripts/parity-check.sh" /root/parity-check.sh
set +e
"$lab" exec src bash /root/parity-check.sh --source local --destination "$dst" \
  --dirs /data,/home/alice,/home/bob,/var/www/shop --users alice,bob --collided carol \
  --services hello.service,nginx.service --changed-file /etc/nginx/sites-available/default \
  --http-path / --mysql-db shop --mysql-user shopuser --pg-db appdb --pg-role app \
  --report "src:$guest_dir/KestranReport.html" --report "dst:/var/lib/kestran/KestranReport.html" \
  | tee "$out/parity.txt"
parity=${PIPESTATUS[0]}
set -e

# What a plain copy of the same data costs between the same hosts.
t_r0=$(date +%s%N)
"$lab" exec src rsync -a /data /var/www /home "root@$dst:/tmp/plain-rsync/" >/dev/null 2>&1 || true
t_r1=$(date +%s%N)

{
  echo "release: $release -> bookworm"
  echo "lab up: $((t_up - t0)) s, provisioning: $((t_prov - t_up)) s, migration: $((t_mig - t_prov)) s"
  echo "plain rsync -a of /data /var/www /home: $(((t_r1 - t_r0) / 1000000)) ms"
  echo "phases (from the JSON logs):"
  for side in src dst; do
    [ -f "$out/$side-Kestran.json" ] || continue
    grep -oE '"timestamp":"[^"]+","event":"[A-Za-z_]+_(start|complete)"' "$out/$side-Kestran.json" |
      sed -E 's/"timestamp":"([^"]+)","event":"(.*)"/  '"$side"' \1 \2/'
  done
} | tee "$out/timings.txt"

echo "== program status $status, parity status $parity"
[ "$status" = 0 ] && [ "$parity" = 0 ]
