#!/usr/bin/env bash
# Runs the built executable inside a Debian bullseye tree (glibc 2.31, older than the build
# machine's) and checks that it starts, resolves the destination through the tree's own getent and
# parses its configuration there.
set -euo pipefail

binary=${1:?usage: old_release_test.sh BINARY}
cache=${KESTRAN_OLDREL_DIR:-/var/tmp/kestran-oldrel}
tree=$cache/bullseye
mirror=http://deb.debian.org/debian

if [ "$(id -u)" != 0 ]; then
  echo "old_release_test: needs root (debootstrap, chroot)"; exit 77
fi

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -e "$tree.ready" ]; then
  rm -rf "$tree"
  echo "old_release_test: building a bullseye tree (once, cached in $cache)"
  debootstrap --variant=minbase bullseye "$tree" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log"; exit 1; }
  touch "$tree.ready"
fi

work=$tree/root/kestran-test
rm -rf "$work"
mkdir -p "$work" "$tree/var/log"
cp "$binary" "$work/Kestran-linux-amd64"
self=$(uname -n)
printf '127.0.0.1 localhost\n127.77.0.2 kestran-dst\n127.0.1.1 %s\n' "$self" >"$tree/etc/hosts"
# sed reads to the end: head would close the pipe early, and a writer killed by SIGPIPE would
# end the script (pipefail) without a word.
glibc=$(chroot "$tree" /usr/bin/ldd --version | sed -n 1p)
echo "old_release_test: inside the tree: $glibc"

run() {  # run the executable in the tree with a configuration; prints its output
  printf '%s' "$1" >"$work/Kestran.conf"
  chmod 600 "$work/Kestran.conf"
  chroot "$tree" /bin/sh -c 'cd /root/kestran-test && printf "y\n" | ./Kestran-linux-amd64 --backup' 2>&1 || true
}

fail=0
expect() {  # expect NAME OUTPUT PATTERN
  if printf '%s' "$2" | grep -qF -- "$3"; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected '$3' in:"; printf '%s\n' "$2"; fail=1
  fi
}

out=$(chroot "$tree" /root/kestran-test/Kestran-linux-amd64 --version 2>&1)
expect "starts" "$out" "Kestran "

# A destination named in the tree's /etc/hosts resolves; parsing goes on to the next check.
out=$(run $'DESTINATION_IP=kestran-dst\nTRANSFER_METHOD=ftp\nKESTRAN_IMAGE_DIR=/root/kestran-test/img\n')
expect "host name resolved by the tree's getent" "$out" "Failed to parse config: TRANSFER_METHOD must be 'SSH' or 'RSYNC'"

# Every check up to the last one passes (the image directory is created) when the destination is
# this machine's own name.
out=$(run "DESTINATION_IP=$self"$'\nTRANSFER_METHOD=rsync\nKESTRAN_IMAGE_DIR=/root/kestran-test/img\n')
expect "whole configuration read" "$out" "Failed to parse config: DESTINATION_IP cannot be the same as source system hostname"
[ -d "$work/img" ] || { echo "FAIL: image directory not created"; fail=1; }

out=$(run $'DESTINATION_IP=no-such-host.invalid\nTRANSFER_METHOD=SSH\n')
expect "unknown host refused" "$out" "invalid DESTINATION_IP format (not a valid IP or resolvable hostname): no-such-host.invalid"

chmod 644 "$work/Kestran.conf"
out=$(chroot "$tree" /bin/sh -c 'cd /root/kestran-test && printf "y\n" | ./Kestran-linux-amd64 --backup' 2>&1 || true)
expect "insecure file refused" "$out" "SECURITY: config file has insecure permissions (0644). Run: chmod 600 Kestran.conf"

rm -rf "$work"
exit $fail
