#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Idempotent and
# non-interactive; safe to run again on a machine that already has everything.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

packages=(
  # build
  build-essential cmake pkg-config file
  libssl-dev nlohmann-json3-dev libfmt-dev
  libarchive-dev libacl1-dev libattr1-dev liblzma-dev libbz2-dev libzstd-dev liblz4-dev
  libxml2-dev zlib1g-dev nettle-dev libicu-dev
  libpng-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # tools the program drives and the tests use for real
  tar gzip pigz rsync openssh-client openssh-server diffutils procps iproute2 socat
  ca-certificates openssl
  mariadb-server mariadb-client postgresql postgresql-client
  # the two-host lab
  debootstrap systemd-container util-linux
  # reading the report in a browser (test-only screenshot)
  chromium
  # building the minimal static libcurl
  dpkg-dev autoconf automake libtool
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's packaged servers start themselves where an init system runs; the tests start
# their own instances, so stop nothing and start nothing here.

here=$(cd "$(dirname "$0")" && pwd)
if [ -x "$here/build-curl.sh" ]; then
  "$here/build-curl.sh"
fi
echo "install-deps: done"
