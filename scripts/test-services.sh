#!/usr/bin/env bash
# Starts and stops PRIVATE MariaDB and PostgreSQL servers for the database tests, from the
# packages that scripts/install-deps.sh installs. The machine's own database services, data
# directories, sockets and ports are never touched.
#
#   scripts/test-services.sh start [DIR]   create DIR (default /var/tmp/kestran-test-services)
#                                          and start both servers there
#   scripts/test-services.sh stop [DIR]    stop them and remove DIR
#   scripts/test-services.sh env [DIR]     print the environment file of running servers
#
# MariaDB listens only on DIR/mysql/mysqld.sock (no TCP); PostgreSQL on localhost at a free
# port and on a socket in DIR/pg/run. Both superusers (MariaDB root@localhost, PostgreSQL
# postgres) get a fresh random password; the password-less and socket-peer logins are removed,
# so a client without the password is refused.
#
# DIR/env (mode 0600) holds KEY=VALUE lines for the tests:
#   MYSQL_HOME        a directory whose my.cnf points every MariaDB client at the private
#                     socket (it overrides the socket that /etc/mysql/mariadb.cnf names)
#   MYSQL_UNIX_PORT   the private socket
#   PGPORT            the private PostgreSQL port (clients connect with -h localhost)
#   KESTRAN_TEST_MYSQL_PASSWORD, KESTRAN_TEST_PG_PASSWORD   the two passwords
# Needs root (the servers run as the mysql and postgres accounts).
set -euo pipefail

action=${1:-}
dir=${2:-/var/tmp/kestran-test-services}

die() { echo "test-services: $*" >&2; exit 1; }

case "$dir" in
  /*) ;;
  *) die "DIR must be an absolute path: $dir" ;;
esac

my="$dir/mysql"
pg="$dir/pg"

random_password() {
  # Letters and digits only, so the value survives any client's option parsing unchanged.
  local p
  p=$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)
  printf 'Kt%s' "$p"
}

pg_bindir() {
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$d" ] && [ -x "$d/initdb" ] || die "PostgreSQL server not installed (run scripts/install-deps.sh)"
  printf '%s' "$d"
}

free_port() {
  local p i
  for i in $(seq 1 50); do
    p=$(( 20000 + RANDOM % 40000 ))
    if [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ]; then
      printf '%s' "$p"
      return 0
    fi
  done
  die "no free TCP port found"
}

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1; shift
  local i
  for i in $(seq 1 $((limit * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_mariadb() {
  local password=$1
  command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || die "mariadbd not installed"
  mkdir -p "$my/data" "$my/home"
  chown -R mysql:mysql "$my"
  mariadb-install-db --no-defaults --user=mysql --datadir="$my/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$my/install.log" 2>&1 ||
    { cat "$my/install.log" >&2; die "mariadb-install-db failed"; }
  # setsid: the server must not die with the shell that started it.
  setsid /usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$my/data" \
    --socket="$my/mysqld.sock" --pid-file="$my/mysqld.pid" --log-error="$my/error.log" \
    --skip-networking --innodb-buffer-pool-size=32M </dev/null >/dev/null 2>&1 &
  if ! wait_for 60 mariadb-admin --no-defaults --socket="$my/mysqld.sock" -u root ping; then
    cat "$my/error.log" >&2 || true
    die "MariaDB did not start"
  fi
  # The root login from the socket had no password; give it one and drop every other way in.
  mariadb --no-defaults --socket="$my/mysqld.sock" -u root <<SQL
DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host <> 'localhost');
FLUSH PRIVILEGES;
ALTER USER root@localhost IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');
FLUSH PRIVILEGES;
SQL
  printf '[client-server]\nsocket=%s\n' "$my/mysqld.sock" >"$my/home/my.cnf"
  chmod 0644 "$my/home/my.cnf"
}

stop_mariadb() {
  [ -f "$my/mysqld.pid" ] || return 0
  local pid
  pid=$(cat "$my/mysqld.pid")
  kill -TERM "$pid" 2>/dev/null || true
  # The pid file goes when the server has shut down (its process may linger as a zombie
  # where nothing reaps orphans).
  wait_for 60 test ! -e "$my/mysqld.pid" || { kill -KILL "$pid" 2>/dev/null || true; }
}

start_postgresql() {
  local password=$1 port=$2 bin
  bin=$(pg_bindir)
  mkdir -p "$pg/data" "$pg/run"
  chown -R postgres:postgres "$pg"
  chmod 0700 "$pg/data"
  local pwfile="$pg/pwfile"
  ( umask 077; printf '%s\n' "$password" >"$pwfile" )
  chown postgres:postgres "$pwfile"
  runuser -u postgres -- "$bin/initdb" -D "$pg/data" -U postgres --pwfile="$pwfile" \
    --auth=scram-sha-256 -E UTF8 --locale=C >"$pg/initdb.log" 2>&1 ||
    { rm -f "$pwfile"; cat "$pg/initdb.log" >&2; die "initdb failed"; }
  rm -f "$pwfile"
  cat >>"$pg/data/postgresql.conf" <<CONF
listen_addresses = 'localhost'
port = $port
unix_socket_directories = '$pg/run'
max_connections = 40
shared_buffers = 16MB
fsync = off
CONF
  runuser -u postgres -- "$bin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t 60 start \
    >/dev/null || { cat "$pg/server.log" >&2; die "PostgreSQL did not start"; }
}

stop_postgresql() {
  [ -f "$pg/data/postmaster.pid" ] || return 0
  local bin
  bin=$(pg_bindir)
  runuser -u postgres -- "$bin/pg_ctl" -D "$pg/data" -m fast -w -t 60 stop >/dev/null || true
}

case "$action" in
  start)
    [ "$(id -u)" = 0 ] || die "must run as root"
    mkdir -p "$dir"
    # The servers run as other accounts and must reach their directories below DIR.
    chmod 0755 "$dir"
    if [ -f "$dir/env" ]; then
      die "$dir already holds servers (run: $0 stop $dir)"
    fi
    mysql_password=$(random_password)
    pg_password=$(random_password)
    port=$(free_port)
    start_mariadb "$mysql_password" || { stop_mariadb; exit 1; }
    if ! start_postgresql "$pg_password" "$port"; then
      # A port taken between the check and the start: try once more on another.
      stop_postgresql
      rm -rf "$pg"
      port=$(free_port)
      start_postgresql "$pg_password" "$port" || { stop_postgresql; stop_mariadb; exit 1; }
    fi
    ( umask 077
      {
        echo "MYSQL_HOME=$my/home"
        echo "MYSQL_UNIX_PORT=$my/mysqld.sock"
        echo "PGPORT=$port"
        echo "KESTRAN_TEST_MYSQL_PASSWORD=$mysql_password"
        echo "KESTRAN_TEST_PG_PASSWORD=$pg_password"
      } >"$dir/env" )
    echo "test-services: MariaDB on $my/mysqld.sock, PostgreSQL on localhost:$port; environment in $dir/env"
    ;;
  stop)
    stop_postgresql
    stop_mariadb
    rm -rf "$dir"
    ;;
  env)
    cat "$dir/env"
    ;;
  *)
    echo "usage: $0 start|stop|env [DIR]" >&2
    exit 2
    ;;
esac
