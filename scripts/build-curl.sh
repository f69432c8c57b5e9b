#!/usr/bin/env bash
# Builds a minimal static libcurl (HTTP and HTTPS over OpenSSL, nothing else) from Debian's
# curl source package and installs it under ${KESTRAN_DEPS_PREFIX:-/opt/kestran-deps}/curl.
#
# Debian's own libcurl.a cannot go into a fully static executable: it pulls in gssapi, ldap,
# idn2, psl, nghttp2, ssh and rtmp, most of which ship no static library. The source comes
# from the mirror the host's apt already uses, through a private sources list, lists
# directory and cache, so the host's apt configuration and state stay untouched.
#
# Idempotent: a stamp file records the curl version and the build options; when it matches,
# the script returns at once. KESTRAN_CURL_REBUILD=1 forces a fresh build.
set -euo pipefail

prefix_root=${KESTRAN_DEPS_PREFIX:-/opt/kestran-deps}
prefix="$prefix_root/curl"
stamp="$prefix/.kestran-curl-stamp"
mirror=${KESTRAN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${KESTRAN_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
suite=${KESTRAN_DEBIAN_SUITE:-bookworm}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

configure_options=(
  --disable-shared --enable-static --with-pic
  --with-openssl --with-zlib
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet
  --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-ftp --disable-file
  --disable-manual --disable-libcurl-option --disable-alt-svc --disable-ntlm-wb
  --disable-netrc
  --without-gssapi --without-libidn2 --without-libpsl --without-nghttp2 --without-nghttp3
  --without-ngtcp2 --without-quiche --without-brotli --without-zstd --without-libssh
  --without-libssh2 --without-librtmp --without-libgsasl --without-ca-bundle
  --without-ca-path --without-ca-fallback
)
# The stamp carries the options too, so changing the feature set above rebuilds.
options_sum=$(printf '%s\n' "${configure_options[@]}" | sha256sum | cut -c1-16)

log() { echo "build-curl: $*"; }

if [[ "${KESTRAN_CURL_REBUILD:-0}" != 1 && -f "$stamp" && -f "$prefix/lib/libcurl.a" ]]; then
  read -r stamped_version stamped_options <"$stamp" || true
  if [[ "${stamped_options:-}" == "$options_sum" ]]; then
    log "curl ${stamped_version} already in $prefix"
    exit 0
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestran-curl.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A private apt tree: only deb-src lines, own lists and cache, no host sources.list.d.
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
cat >"$work/apt/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror $suite main
deb-src [signed-by=$keyring] $mirror $suite-updates main
deb-src [signed-by=$keyring] $security_mirror $suite-security main
EOF
apt_options=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)

log "fetching the curl source package for $suite"
apt-get "${apt_options[@]}" -qq update
(cd "$work/src" && apt-get "${apt_options[@]}" -qq --download-only source curl)
dsc=$(ls "$work"/src/curl_*.dsc)
# apt has already checked the files against the signed Sources index; gpgv's note that it
# lacks the uploader's key is expected here.
dpkg-source -q -x --skip-patches "$dsc" "$work/src/curl" 2>"$work/dpkg-source.log" || {
  cat "$work/dpkg-source.log" >&2
  exit 1
}
version=$(dpkg-parsechangelog -l "$work/src/curl/debian/changelog" -S Version)
log "building curl $version"

cd "$work/src/curl"
# Apply Debian's series except its last two patches, which only exist to turn the tree into
# the GnuTLS and NSS flavours (renaming the library to libcurl-gnutls / libcurl-nss);
# Debian's own OpenSSL build pops them the same way.
flavour_patches='^(90_gnutls|99_nss)\.patch$'
while read -r entry _; do
  [[ -z "$entry" || "$entry" == \#* ]] && continue
  [[ "$entry" =~ $flavour_patches ]] && continue
  patch -p1 --batch --forward --quiet <"debian/patches/$entry" || {
    log "Debian patch $entry does not apply" >&2
    exit 1
  }
done <debian/patches/series
# Debian's patches touch configure.ac and the Makefile.am files; regenerate before configuring.
autoreconf -fi >/dev/null 2>&1
./configure --prefix="$prefix" "${configure_options[@]}" >"$work/configure.log" 2>&1 || {
  tail -n 40 "$work/configure.log" >&2
  log "configure failed" >&2
  exit 1
}
if grep -q 'unrecognized options' "$work/configure.log"; then
  grep 'unrecognized options' "$work/configure.log" >&2
  log "configure ignored some of the feature options" >&2
  exit 1
fi
make -C lib -j"$(nproc)" >"$work/make.log" 2>&1 || {
  tail -n 40 "$work/make.log" >&2
  log "make failed" >&2
  exit 1
}

# Install into a fresh copy and swap it in, so an interrupted run never leaves a half prefix.
staging="$work/staging"
{
  make -C lib DESTDIR="$staging" install
  make -C include DESTDIR="$staging" install
  make DESTDIR="$staging" install-pkgconfigDATA install-binSCRIPTS
} >"$work/install.log" 2>&1 || {
  tail -n 40 "$work/install.log" >&2
  log "install failed" >&2
  exit 1
}
[[ -f "$staging$prefix/lib/libcurl.a" ]] || {
  log "the build produced no libcurl.a" >&2
  exit 1
}
rm -f "$staging$prefix"/lib/*.la
printf '%s %s\n' "$version" "$options_sum" >"$staging$prefix/.kestran-curl-stamp"

mkdir -p "$prefix_root"
rm -rf "$prefix.new" "$prefix.old"
cp -a "$staging$prefix" "$prefix.new"
if [[ -e "$prefix" ]]; then mv "$prefix" "$prefix.old"; fi
mv "$prefix.new" "$prefix"
rm -rf "$prefix.old"
log "installed curl $version in $prefix"
