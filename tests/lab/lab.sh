#!/usr/bin/env bash
# Two-host test lab: a source and a destination Debian host, each booted with real systemd
# under systemd-nspawn in its own network namespace, joined by a veth pair. Used by the
# lab CTest suite, by scripts/lab-migration.sh and by anyone who needs two throwaway hosts.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: lab.sh COMMAND [ARGS...]

Commands:
  up [--source-release bookworm|bullseye]
        Build (once, then cached) the pristine Debian trees, boot the source and the
        destination from fresh overlays, wire the network, SSH keys and apt proxy, and
        wait until both report running (or degraded). Tears down again on failure.
        The destination is always bookworm; the source defaults to bookworm.
  exec src|dst CMD [ARGS...]
        Run CMD as root inside a host. Standard streams and exit status pass through.
  push src|dst HOSTFILE GUESTPATH
        Copy a file from this machine into a host (GUESTPATH may be a directory).
  pull src|dst GUESTPATH HOSTFILE
        Copy a file out of a host.
  addr src|dst [-6]
        Print the host's lab address (IPv4 by default, IPv6 with -6).
  down  Power both hosts off and remove everything the lab set up. Idempotent.
  status
        Show what is cached and what is running.

Addresses: source 127.77.0.1 / fd42:1ab::1 (kestran-src),
           destination 127.77.0.2 / fd42:1ab::2 (kestran-dst).
From the source, `ssh root@127.77.0.2 id -u` prints 0; `ssh labuser@127.77.0.2` logs in
as an unprivileged user. apt-get works in both hosts through a proxy on this machine.

Environment:
  KESTRAN_LAB_DIR   state and cached trees (default /var/tmp/kestran-lab)
EOF
}

LAB_DIR=${KESTRAN_LAB_DIR:-/var/tmp/kestran-lab}
TREES=$LAB_DIR/trees
RUN=$LAB_DIR/run
MIRROR=http://deb.debian.org/debian
MIRROR_HOST=deb.debian.org
# Bump when the tree recipe below changes so cached trees are rebuilt.
RECIPE_VERSION=1
PACKAGES=(systemd systemd-sysv dbus openssh-server openssh-client rsync iproute2 socat
  ca-certificates netbase procps sudo tar gzip diffutils iputils-ping bind9-dnsutils less)

HOSTS=(src dst)
declare -A ADDR4=([src]=127.77.0.1 [dst]=127.77.0.2)
declare -A ADDR6=([src]=fd42:1ab::1 [dst]=fd42:1ab::2)
declare -A HOSTNAME_OF=([src]=kestran-src [dst]=kestran-dst)
declare -A NETNS=([src]=kestran-src [dst]=kestran-dst)
declare -A VETH=([src]=kl-src [dst]=kl-dst)
CGROUP_PREFIX=kestran-lab-
GUEST_PROXY_DIR=/run/kestran-lab-proxy
BOOT_TIMEOUT=${KESTRAN_LAB_BOOT_TIMEOUT:-120}
GUEST_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

log() { printf 'lab: %s\n' "$*" >&2; }
die() { printf 'lab: error: %s\n' "$*" >&2; exit 1; }

need_root() { [ "$(id -u)" = 0 ] || die "must run as root"; }

check_host() {
  case "${1:-}" in src|dst) ;; *) die "host must be src or dst, got '${1:-}'";; esac
}

# ---------------------------------------------------------------- process helpers

# True when PID exists and is not a zombie.
pid_alive() {
  local pid=$1 state
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
  state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Za-z]).*/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# True when PID is alive and its command line contains PATTERN (guards against reused pids).
pid_matches() {
  local pid=$1 pattern=$2
  pid_alive "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$pattern"
}

read_pid() { if [ -r "$1" ]; then tr -dc '0-9' <"$1"; fi; }

wait_gone() {
  local pid=$1 tries=$2
  while ((tries-- > 0)); do
    pid_alive "$pid" || return 0
    sleep 0.1
  done
  ! pid_alive "$pid"
}

# ---------------------------------------------------------------- cgroups

cgroup_dirs() {
  # Every hierarchy the container's processes are placed in.
  local name=$CGROUP_PREFIX$1
  if [ -d /sys/fs/cgroup/unified ] && grep -q ' /sys/fs/cgroup/unified cgroup2 ' /proc/mounts; then
    echo "/sys/fs/cgroup/unified/$name"
    grep -q ' /sys/fs/cgroup/systemd cgroup ' /proc/mounts && echo "/sys/fs/cgroup/systemd/$name"
  elif grep -q ' /sys/fs/cgroup cgroup2 ' /proc/mounts; then
    echo "/sys/fs/cgroup/$name"
  fi
  return 0
}

cgroup_pids() {
  local d
  for d in $(cgroup_dirs "$1"); do
    if [ -d "$d" ]; then find "$d" -name cgroup.procs -exec cat {} + 2>/dev/null || true; fi
  done | sort -un
}

cgroup_remove() {
  local d
  for d in $(cgroup_dirs "$1"); do
    if [ -d "$d" ]; then find "$d" -depth -type d -exec rmdir {} + 2>/dev/null || true; fi
    if [ -d "$d" ]; then log "warning: could not remove cgroup $d"; fi
  done
  return 0
}

# ---------------------------------------------------------------- pristine trees

recipe_stamp() { echo "recipe=$RECIPE_VERSION packages=${PACKAGES[*]}"; }

tree_ready() {
  local rel=$1
  [ -d "$TREES/$rel" ] && [ -f "$TREES/$rel.ready" ] && [ "$(cat "$TREES/$rel.ready")" = "$(recipe_stamp)" ]
}

# Files every lab host shares. Host-specific ones (hostname, keys) are written at boot.
customise_tree() {
  local t=$1
  # Package lists from the mirror, so apt-get install works right away through the proxy.
  rm -f "$t/etc/resolv.conf"
  cp -L /etc/resolv.conf "$t/etc/resolv.conf"
  unshare -m --propagation private chroot "$t" /usr/bin/env -i PATH=$GUEST_PATH \
    apt-get -qq -o Acquire::Retries=3 update
  unshare -m --propagation private chroot "$t" /usr/bin/env -i PATH=$GUEST_PATH apt-get -qq clean

  # No outside resolver: names come from /etc/hosts.
  printf '# lab host: no resolver outside the lab\nnameserver 127.0.0.1\noptions timeout:1 attempts:1\n' \
    >"$t/etc/resolv.conf"
  cat >"$t/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
ff02::1	ip6-allnodes
ff02::2	ip6-allrouters
127.77.0.1	kestran-src
127.77.0.2	kestran-dst
fd42:1ab::1	kestran-src
fd42:1ab::2	kestran-dst
EOF
  rm -f "$t/etc/hostname"

  # apt reaches the mirror through a socat relay: TCP 127.0.0.1:3142 inside the host ->
  # a unix socket bind-mounted from this machine -> deb.debian.org:80.
  cat >"$t/etc/apt/apt.conf.d/80kestran-lab-proxy" <<'EOF'
Acquire::http::Proxy "http://127.0.0.1:3142/";
EOF
  cat >"$t/etc/systemd/system/kestran-lab-apt-proxy.service" <<EOF
[Unit]
Description=Lab relay from 127.0.0.1:3142 to the package mirror
ConditionPathExists=$GUEST_PROXY_DIR/apt.sock

[Service]
ExecStart=/usr/bin/socat TCP-LISTEN:3142,bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:$GUEST_PROXY_DIR/apt.sock
Restart=on-failure

[Install]
WantedBy=multi-user.target
EOF
  mkdir -p "$t/etc/systemd/system/multi-user.target.wants"
  ln -sf ../kestran-lab-apt-proxy.service "$t/etc/systemd/system/multi-user.target.wants/kestran-lab-apt-proxy.service"

  # Every boot of a fresh overlay gets its own SSH host keys.
  rm -f "$t"/etc/ssh/ssh_host_*
  mkdir -p "$t/etc/systemd/system/ssh.service.d"
  cat >"$t/etc/systemd/system/ssh.service.d/10-kestran-lab-hostkeys.conf" <<'EOF'
[Service]
ExecStartPre=
ExecStartPre=/usr/bin/ssh-keygen -A
ExecStartPre=/usr/sbin/sshd -t
EOF
  # Each host gets a machine id of its own at boot.
  : >"$t/etc/machine-id"
}

build_tree() {
  local rel=$1
  local tmp=$TREES/.build-$rel
  tree_ready "$rel" && return 0
  command -v debootstrap >/dev/null || die "debootstrap not found (run scripts/install-deps.sh)"
  log "building the $rel tree (first run only; takes about a minute)"
  local start=$SECONDS
  mkdir -p "$TREES"
  rm -rf --one-file-system "$tmp" "${TREES:?}/$rel" "$TREES/$rel.ready"
  local include
  include=$(IFS=,; echo "${PACKAGES[*]}")
  # A private mount namespace, so nothing debootstrap mounts can outlive it.
  if ! unshare -m --propagation private debootstrap --variant=minbase --include="$include" \
      "$rel" "$tmp" "$MIRROR" >"$TREES/.build-$rel.log" 2>&1; then
    tail -n 20 "$TREES/.build-$rel.log" >&2
    rm -rf --one-file-system "$tmp"
    die "debootstrap $rel failed (log: $TREES/.build-$rel.log)"
  fi
  customise_tree "$tmp"
  mv "$tmp" "$TREES/$rel"
  recipe_stamp >"$TREES/$rel.ready"
  log "built the $rel tree in $((SECONDS - start)) s"
}

# ---------------------------------------------------------------- network

setup_network() {
  local h
  [ -d /run/netns ] || touch "$RUN/created-run-netns"
  for h in "${HOSTS[@]}"; do
    ip netns add "${NETNS[$h]}"
  done
  # Both ends are created directly inside the lab namespaces: nothing appears in this
  # machine's own network namespace.
  ip link add "${VETH[src]}" netns "${NETNS[src]}" type veth peer name "${VETH[dst]}" netns "${NETNS[dst]}"
  for h in "${HOSTS[@]}"; do
    local ns=${NETNS[$h]} dev=${VETH[$h]}
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 \
      "net.ipv4.conf.$dev.route_localnet=1"
    ip -n "$ns" addr add "${ADDR4[$h]}/24" dev "$dev"
    ip -n "$ns" addr add "${ADDR6[$h]}/64" dev "$dev" nodad
    ip -n "$ns" link set "$dev" up
  done
}

# ---------------------------------------------------------------- hosts

# Files a host needs before its systemd starts. They go into the overlay's upper layer;
# directories there must carry the same mode as in the tree below.
prepare_upper() {
  local h=$1 rel=$2
  local upper=$RUN/$h/upper
  mkdir -p "$upper" "$RUN/$h/work" "$RUN/$h/root"
  install -d -m 0755 "$upper/etc"
  chmod --reference="$TREES/$rel/etc" "$upper/etc"
  chown --reference="$TREES/$rel/etc" "$upper/etc"
  echo "${HOSTNAME_OF[$h]}" >"$upper/etc/hostname"
}

boot_host() {
  local h=$1 rel=$2 cg
  local name=${HOSTNAME_OF[$h]}
  prepare_upper "$h" "$rel"
  for cg in $(cgroup_dirs "$h"); do mkdir -p "$cg"; done
  # The wrapper runs in a private mount namespace: the tmpfs nspawn needs under
  # /run/systemd/nspawn and the overlay root exist only there and vanish with it.
  # It moves itself into the host's own cgroups, then becomes systemd-nspawn.
  # shellcheck disable=SC2016,SC2046
  setsid unshare -m --propagation private bash -c '
    set -e
    h=$1 lower=$2 run=$3 name=$4 netns=$5 proxydir=$6 guestproxy=$7; shift 7
    for cg in "$@"; do echo $$ >"$cg/cgroup.procs"; done
    echo $$ >"$run/$h.pid"
    mount --make-rprivate /
    [ -d /run/systemd ] || mkdir -p /run/systemd
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd
    mkdir -p /run/systemd/nspawn
    mount -t overlay overlay \
      -o "lowerdir=$lower,upperdir=$run/$h/upper,workdir=$run/$h/work" "$run/$h/root"
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
    exec systemd-nspawn -D "$run/$h/root" -b --console=passive \
      --machine="$name" --hostname="$name" \
      --register=no --keep-unit --link-journal=no \
      --resolv-conf=off --timezone=off \
      --network-namespace-path="/run/netns/$netns" \
      --capability=CAP_NET_ADMIN --uuid="$(cat /proc/sys/kernel/random/uuid)" \
      --bind="$proxydir:$guestproxy"
  ' lab-boot "$h" "$TREES/$rel" "$RUN" "$name" "${NETNS[$h]}" "$RUN/proxy" "$GUEST_PROXY_DIR" \
    $(cgroup_dirs "$h") </dev/null >"$RUN/$h.console.log" 2>&1 9>&- &
  # The wrapper writes its pid itself; $! is the same process (no fork on the way).
  echo "$!" >"$RUN/$h.pid"
}

# The container's PID 1 is the child of systemd-nspawn that lives in another pid namespace.
leader_pid() {
  local h=$1 npid child
  npid=$(read_pid "$RUN/$h.pid")
  pid_matches "$npid" systemd-nspawn || return 1
  for child in $(cat "/proc/$npid/task/"*/children 2>/dev/null); do
    if pid_alive "$child" && [ "$(readlink "/proc/$child/ns/pid")" != "$(readlink /proc/self/ns/pid)" ]; then
      echo "$child"
      return 0
    fi
  done
  return 1
}

# Run a command inside host $1 with a clean root environment.
guest() {
  local h=$1 leader; shift
  leader=$(leader_pid "$h") || die "host $h is not running (lab.sh up first)"
  local envs=("PATH=$GUEST_PATH" HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8)
  [ -n "${TERM:-}" ] && envs+=("TERM=$TERM")
  exec_or_run nsenter -t "$leader" -a --root --wd /usr/bin/env -i "${envs[@]}" "$@"
}
exec_or_run() { "$@"; }

wait_running() {
  local h=$1 deadline=$((SECONDS + BOOT_TIMEOUT)) state leader
  while ((SECONDS < deadline)); do
    local npid
    npid=$(read_pid "$RUN/$h.pid")
    if ! pid_matches "$npid" systemd-nspawn && ! pid_matches "$npid" lab-boot; then
      tail -n 30 "$RUN/$h.console.log" >&2 || true
      die "host $h exited during boot (console log: $RUN/$h.console.log)"
    fi
    if leader=$(leader_pid "$h"); then
      state=$(guest "$h" systemctl is-system-running 2>/dev/null || true)
      case "$state" in
        running) return 0 ;;
        degraded)
          log "$h is degraded; failed units:"
          guest "$h" systemctl --failed --no-legend --plain >&2 || true
          return 0 ;;
      esac
    fi
    sleep 0.2
  done
  tail -n 30 "$RUN/$h.console.log" >&2 || true
  die "host $h did not reach running within ${BOOT_TIMEOUT} s (state: ${state:-unknown})"
}

start_proxy() {
  # Only root (the hosts' relay units run as root) may use the relay.
  install -d -m 0700 "$RUN/proxy"
  # shellcheck disable=SC2016
  setsid socat "UNIX-LISTEN:$RUN/proxy/apt.sock,fork,mode=0600" "TCP:$MIRROR_HOST:80" \
    </dev/null >"$RUN/proxy.log" 2>&1 9>&- &
  echo "$!" >"$RUN/proxy.pid"
  local _
  for _ in $(seq 50); do
    [ -S "$RUN/proxy/apt.sock" ] && return 0
    sleep 0.1
  done
  die "apt relay did not start (log: $RUN/proxy.log)"
}

setup_ssh() {
  local pub known key
  guest dst useradd -m -s /bin/bash labuser
  guest dst usermod -p '*' labuser
  guest src sh -c 'install -d -m 0700 /root/.ssh &&
    ssh-keygen -q -t ed25519 -N "" -C root@kestran-src -f /root/.ssh/id_ed25519'
  pub=$(guest src cat /root/.ssh/id_ed25519.pub)
  # shellcheck disable=SC2016
  printf '%s\n' "$pub" | guest dst sh -c '
    set -e
    k=$(cat)
    install -d -m 0700 /root/.ssh
    printf "%s\n" "$k" >>/root/.ssh/authorized_keys
    chmod 0600 /root/.ssh/authorized_keys
    install -d -m 0700 -o labuser -g labuser /home/labuser/.ssh
    printf "%s\n" "$k" >>/home/labuser/.ssh/authorized_keys
    chown labuser:labuser /home/labuser/.ssh/authorized_keys
    chmod 0600 /home/labuser/.ssh/authorized_keys'
  # The destination's host keys, read directly, so no first-contact prompt is needed.
  local _
  for _ in $(seq 100); do
    guest dst sh -c 'ls /etc/ssh/ssh_host_*_key.pub' >/dev/null 2>&1 && \
      guest dst systemctl is-active --quiet ssh && break
    sleep 0.1
  done
  known=$(guest dst sh -c 'cat /etc/ssh/ssh_host_*_key.pub' | while read -r type key _; do
    printf 'kestran-dst,%s,%s %s %s\n' "${ADDR4[dst]}" "${ADDR6[dst]}" "$type" "$key"
  done)
  [ -n "$known" ] || die "destination has no SSH host keys"
  printf '%s\n' "$known" | guest src sh -c 'cat >>/root/.ssh/known_hosts && chmod 0644 /root/.ssh/known_hosts'
  # Prove it the way the program will use it.
  local a out
  for a in "${ADDR4[dst]}" "${ADDR6[dst]}"; do
    out=$(guest src ssh -o BatchMode=yes -o ConnectTimeout=5 "root@$a" id -u </dev/null) ||
      die "ssh root@$a from the source failed"
    [ "$out" = 0 ] || die "ssh root@$a id -u printed '$out', expected 0"
  done
}

# ---------------------------------------------------------------- commands

cmd_up() {
  local src_rel=bookworm
  while (($#)); do
    case "$1" in
      --source-release) src_rel=${2:-}; shift 2 || die "--source-release needs a value" ;;
      --source-release=*) src_rel=${1#*=}; shift ;;
      *) die "unknown option for up: $1" ;;
    esac
  done
  case "$src_rel" in bookworm|bullseye) ;; *) die "source release must be bookworm or bullseye" ;; esac
  need_root
  local start=$SECONDS
  mkdir -p "$LAB_DIR"
  exec 9>"$LAB_DIR/.lock"
  flock -n 9 || die "another lab.sh up/down is running"
  if [ -d "$RUN" ] || ip netns list | grep -qE '^kestran-(src|dst)\b'; then
    log "a lab is already up or was left behind; tearing it down first"
    do_down
  fi

  build_tree bookworm
  [ "$src_rel" = bookworm ] || build_tree "$src_rel"

  # shellcheck disable=SC2154
  trap 'rc=$?; if ((rc)); then log "up failed; tearing down"; do_down; fi; exit $rc' EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$RUN"
  echo "$src_rel" >"$RUN/source-release"
  setup_network
  start_proxy
  boot_host src "$src_rel"
  boot_host dst bookworm
  wait_running src
  wait_running dst
  setup_ssh
  trap - EXIT INT TERM
  log "up in $((SECONDS - start)) s: source $src_rel at ${ADDR4[src]}, destination bookworm at ${ADDR4[dst]}"
}

# Power a host off: SIGTERM to nspawn is a clean shutdown; anything left is killed.
stop_host() {
  local h=$1 npid pids
  npid=$(read_pid "$RUN/$h.pid")
  if pid_matches "$npid" systemd-nspawn || pid_matches "$npid" lab-boot; then
    kill -TERM "$npid" 2>/dev/null || true
    if ! wait_gone "$npid" 200; then
      log "$h did not power off in time; killing it"
      kill -KILL "$npid" 2>/dev/null || true
      wait_gone "$npid" 50 || true
    fi
  fi
  # Whatever still lives in the host's cgroups was started by the lab.
  pids=$(cgroup_pids "$h")
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    local _
    for _ in $(seq 50); do
      [ -z "$(cgroup_pids "$h")" ] && break
      sleep 0.1
    done
  fi
  cgroup_remove "$h"
}

do_down() {
  local h pid
  for h in "${HOSTS[@]}"; do
    stop_host "$h"
  done
  pid=$(read_pid "$RUN/proxy.pid")
  if pid_matches "$pid" "$RUN/proxy/apt.sock"; then
    kill -TERM "$pid" 2>/dev/null || true
    wait_gone "$pid" 30 || kill -KILL "$pid" 2>/dev/null || true
  fi
  for h in "${HOSTS[@]}"; do
    if ip netns list | grep -qE "^${NETNS[$h]}( |\$)"; then
      ip netns del "${NETNS[$h]}" || log "warning: could not delete netns ${NETNS[$h]}"
    fi
  done
  # ip netns turns /run/netns into a mount point; undo that when the lab created it.
  if [ -f "$RUN/created-run-netns" ] && [ -d /run/netns ] && [ -z "$(ls -A /run/netns)" ]; then
    umount /run/netns 2>/dev/null || true
    rmdir /run/netns 2>/dev/null || true
  fi
  # Mounts are made in private namespaces; this only catches leftovers from odd failures.
  local m
  for m in $(awk -v r="$RUN" 'index($2, r) == 1 {print $2}' /proc/self/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
  [ -d "$RUN" ] && rm -rf --one-file-system "$RUN"
  return 0
}

cmd_down() {
  need_root
  mkdir -p "$LAB_DIR"
  exec 9>"$LAB_DIR/.lock"
  flock -w 300 9 || die "timed out waiting for another lab.sh up/down"
  local start=$SECONDS
  do_down
  log "down in $((SECONDS - start)) s"
}

cmd_status() {
  local rel h npid state
  for rel in bookworm bullseye; do
    if tree_ready "$rel"; then echo "tree $rel: cached ($TREES/$rel)"; else echo "tree $rel: not built"; fi
  done
  for h in "${HOSTS[@]}"; do
    if leader_pid "$h" >/dev/null; then
      state=$(guest "$h" systemctl is-system-running 2>/dev/null || true)
      npid=$(read_pid "$RUN/$h.pid")
      echo "host $h (${HOSTNAME_OF[$h]}, ${ADDR4[$h]}, ${ADDR6[$h]}): $state, nspawn pid $npid"
    else
      echo "host $h: down"
    fi
  done
  if pid_matches "$(read_pid "$RUN/proxy.pid")" "$RUN/proxy/apt.sock"; then
    echo "apt relay: running"
  else
    echo "apt relay: stopped"
  fi
  [ -f "$RUN/source-release" ] && echo "source release: $(cat "$RUN/source-release")"
  return 0
}

cmd_exec() {
  check_host "${1:-}"
  local h=$1; shift
  (($#)) || die "exec needs a command"
  exec_or_run() { exec "$@"; }
  guest "$h" "$@"
}

cmd_push() {
  (($# == 3)) || die "usage: lab.sh push src|dst HOSTFILE GUESTPATH"
  check_host "$1"
  local h=$1 src=$2 dest=$3 mode
  [ -f "$src" ] || die "no such file: $src"
  mode=$(stat -c %a "$src")
  # shellcheck disable=SC2016
  guest "$h" sh -c '
    set -e
    t=$1
    case "$t" in */) t=$t$3 ;; *) [ -d "$t" ] && t=$t/$3 ;; esac
    mkdir -p "$(dirname "$t")"
    tmp=$(mktemp "$t.XXXXXX")
    cat >"$tmp"
    chmod "$2" "$tmp"
    mv -f "$tmp" "$t"' lab-push "$dest" "$mode" "$(basename "$src")" <"$src"
}

cmd_pull() {
  (($# == 3)) || die "usage: lab.sh pull src|dst GUESTPATH HOSTFILE"
  check_host "$1"
  local h=$1 src=$2 dest=$3 tmp
  [ -d "$dest" ] && dest=$dest/$(basename "$src")
  tmp=$(mktemp "$dest.XXXXXX")
  if guest "$h" cat -- "$src" >"$tmp"; then
    mv -f "$tmp" "$dest"
  else
    rm -f "$tmp"
    die "could not read $src on $h"
  fi
}

cmd_addr() {
  check_host "${1:-}"
  case "${2:-}" in
    "") echo "${ADDR4[$1]}" ;;
    -6) echo "${ADDR6[$1]}" ;;
    -4) echo "${ADDR4[$1]}" ;;
    *) die "usage: lab.sh addr src|dst [-6]" ;;
  esac
}

main() {
  local cmd=${1:-}
  (($#)) && shift
  case "$cmd" in
    up) cmd_up "$@" ;;
    down) cmd_down "$@" ;;
    exec) cmd_exec "$@" ;;
    push) cmd_push "$@" ;;
    pull) cmd_pull "$@" ;;
    addr) cmd_addr "$@" ;;
    status) cmd_status "$@" ;;
    -h|--help|help) usage ;;
    *) usage >&2; exit 2 ;;
  esac
}

main "$@"
