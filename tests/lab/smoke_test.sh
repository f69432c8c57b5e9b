#!/usr/bin/env bash
# Brings the two-host lab up and checks what the migration relies on: root SSH from the
# source to the destination over IPv4 and IPv6, a non-root login, rsync and scp copies,
# apt-get through the lab's relay, and the controller's own exec/push/pull. Tears down
# on exit. Exit 77 (skipped) when not root or the host lacks the lab's packages.
#
#   smoke_test.sh [--source-release bookworm|bullseye]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lab=$here/lab.sh

if [ "$(id -u)" != 0 ]; then
  echo "lab smoke test: needs root; skipped"
  exit 77
fi
for tool in debootstrap systemd-nspawn socat nsenter unshare ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "lab smoke test: $tool missing (scripts/install-deps.sh); skipped"
    exit 77
  fi
done

failures=0
pass() { printf 'PASS %s\n' "$1"; }
fail() { printf 'FAIL %s: %s\n' "$1" "$2"; failures=$((failures + 1)); }
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected '$2', got '$3'"; fi
}

work=$(mktemp -d)
cleanup() {
  "$lab" down || true
  rm -rf "$work"
}
trap cleanup EXIT

"$lab" up "$@"

dst4=$("$lab" addr dst)
dst6=$("$lab" addr dst -6)
expect "destination addresses" "127.77.0.2 fd42:1ab::2" "$dst4 $dst6"

# On the source, as the program runs them (no options beyond the defaults).
src_ssh() { "$lab" exec src ssh -o BatchMode=yes "$@" </dev/null; }

# The remote hostname proves the connection really left the source.
expect "ssh root over IPv4" "0 kestran-dst" "$(src_ssh "root@$dst4" 'echo $(id -u) $(hostname)' 2>&1)"
expect "ssh root over IPv6" "0 kestran-dst" "$(src_ssh "root@$dst6" 'echo $(id -u) $(hostname)' 2>&1)"
expect "ssh root by name" "0" "$(src_ssh root@kestran-dst id -u 2>&1)"
uid=$(src_ssh "labuser@$dst4" id -u 2>&1 || true)
if [[ "$uid" =~ ^[1-9][0-9]*$ ]]; then pass "ssh labuser is not root"; else fail "ssh labuser" "id -u printed '$uid'"; fi
expect "sudo on destination" "0" "$(src_ssh "root@$dst4" sudo id -u 2>&1)"
if src_ssh "root@$dst4" df -P / >/dev/null 2>&1 && src_ssh "root@$dst4" systemctl is-system-running >/dev/null 2>&1; then
  pass "df and systemctl over ssh"
else
  fail "df and systemctl over ssh" "a remote command failed"
fi

# rsync and scp of a random file, compared by checksum on both hosts.
head -c 300000 /dev/urandom >"$work/payload"
"$lab" push src "$work/payload" /root/payload
want=$(sha256sum <"$work/payload" | cut -d' ' -f1)
if "$lab" exec src rsync -a -e ssh /root/payload "root@$dst4:/root/rsync-dir/" </dev/null; then
  expect "rsync copy" "$want" "$("$lab" exec dst sh -c 'sha256sum </root/rsync-dir/payload' | cut -d' ' -f1)"
else
  fail "rsync copy" "rsync exited non-zero"
fi
if "$lab" exec src scp -q /root/payload "root@[$dst6]:/tmp/scp-payload" </dev/null; then
  expect "scp copy over IPv6" "$want" "$("$lab" exec dst sh -c 'sha256sum </tmp/scp-payload' | cut -d' ' -f1)"
else
  fail "scp copy over IPv6" "scp exited non-zero"
fi

# apt-get in both hosts through the relay on this machine.
for h in src dst; do
  if "$lab" exec "$h" apt-get install -y -qq --no-install-recommends hello </dev/null >"$work/apt-$h.log" 2>&1; then
    expect "apt-get install on $h" "Hello, world!" "$("$lab" exec "$h" hello 2>&1)"
  else
    tail -n 5 "$work/apt-$h.log"
    fail "apt-get install on $h" "apt-get exited non-zero"
  fi
done

# The controller itself: exit status, stdin, push mode and pull round trip.
set +e
"$lab" exec dst sh -c 'exit 3'
rc=$?
set -e
expect "exec passes the exit status" "3" "$rc"
expect "exec passes stdin" "piped" "$(echo piped | "$lab" exec dst cat)"
printf 'secret=1\n' >"$work/conf"
chmod 0600 "$work/conf"
"$lab" push dst "$work/conf" /root/nested/dir/
expect "push keeps the mode" "600" "$("$lab" exec dst stat -c %a /root/nested/dir/conf)"
"$lab" pull dst /root/nested/dir/conf "$work/conf.back"
if cmp -s "$work/conf" "$work/conf.back"; then pass "pull round trip"; else fail "pull round trip" "content differs"; fi
if "$lab" pull dst /no/such/file "$work/missing" 2>/dev/null || [ -e "$work/missing" ]; then
  fail "pull of a missing file" "reported success or left a file"
else
  pass "pull of a missing file fails"
fi

if ((failures)); then
  echo "lab smoke test: $failures check(s) failed"
  exit 1
fi
echo "lab smoke test: all checks passed"
