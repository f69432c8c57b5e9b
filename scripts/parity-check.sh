#!/usr/bin/env bash
# Compares a migrated server with its source and prints a parity table. Needs only SSH (as root)
# to both hosts; "local" stands for the machine the script runs on.
#
#   parity-check.sh --source HOST|local --destination HOST|local [options]
#
#   --dirs LIST          comma-separated directories that must be byte-identical (e.g. /data,/home/alice)
#   --users LIST         comma-separated accounts that must exist with the same password hash
#   --collided LIST      accounts expected to be reported as colliding, not merged
#   --services LIST      comma-separated units that must be enabled and active on the destination
#   --changed-file PATH  a configuration file that must match the source, with the destination's
#                        earlier version kept beside it (PATH.bak)
#   --http-path PATH     a page that nginx must serve with the same content on both hosts (port 80)
#   --mysql-db NAME      a MariaDB/MySQL database whose tables must hold the same rows
#   --mysql-user NAME    a database account that must exist on the destination
#   --pg-db NAME         a PostgreSQL database whose tables must hold the same rows
#   --pg-role NAME       a PostgreSQL role that must exist on the destination
#   --dest-log PATH      the destination's text log (default /var/log/Kestran.log)
#   --report PATH        a report file that must exist on both hosts (repeatable as src:PATH / dst:PATH)
#
# Exit status 0 when every row passes, 1 otherwise.
set -uo pipefail

src=; dst=; dirs=; users=; collided=; services=; changed=; http=; mydb=; myuser=; pgdb=; pgrole=
dest_log=/var/log/Kestran.log
reports=()
while (($#)); do
  case "$1" in
    --source) src=$2; shift 2 ;;
    --destination) dst=$2; shift 2 ;;
    --dirs) dirs=$2; shift 2 ;;
    --users) users=$2; shift 2 ;;
    --collided) collided=$2; shift 2 ;;
    --services) services=$2; shift 2 ;;
    --changed-file) changed=$2; shift 2 ;;
    --http-path) http=$2; shift 2 ;;
    --mysql-db) mydb=$2; shift 2 ;;
    --mysql-user) myuser=$2; shift 2 ;;
    --pg-db) pgdb=$2; shift 2 ;;
    --pg-role) pgrole=$2; shift 2 ;;
    --dest-log) dest_log=$2; shift 2 ;;
    --report) reports+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,24s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "parity-check: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$src" ] && [ -n "$dst" ] || { echo "parity-check: --source and --destination are required" >&2; exit 2; }

# on HOST SCRIPT: runs a bash script as root on a host.
on() {
  local host=$1 script=$2
  if [ "$host" = local ]; then
    bash -c "$script"
  else
    ssh -o BatchMode=yes -o ConnectTimeout=10 "root@$host" "bash -c $(printf '%q' "$script")"
  fi
}

rows=()
failed=0
row() {  # row CHECK RESULT DETAIL
  rows+=("$(printf '%-34s %-6s %s' "$1" "$2" "$3")")
  [ "$2" = PASS ] || failed=1
}
split() { tr ',' '\n' <<<"$1" | sed '/^$/d'; }

# Packages: every source package is on the destination, or named as not installable in its log.
src_pkgs=$(on "$src" "dpkg-query -W -f='\${db:Status-Abbrev} \${Package}\n' 2>/dev/null | awk '\$1==\"ii\"{print \$2}' | sort -u")
dst_pkgs=$(on "$dst" "dpkg-query -W -f='\${db:Status-Abbrev} \${Package}\n' 2>/dev/null | awk '\$1==\"ii\"{print \$2}' | sort -u")
missing=$(comm -23 <(printf '%s\n' "$src_pkgs") <(printf '%s\n' "$dst_pkgs"))
dlog=$(on "$dst" "cat $(printf '%q' "$dest_log") 2>/dev/null")
# The log's lines that explain a package's absence; a package must be named on one of them.
explained=$(grep -iE 'not installed|could not be installed|could not install|not installable|blacklist|skip' <<<"$dlog")
unexplained=()
for p in $missing; do
  grep -qwF -- "$p" <<<"$explained" || unexplained+=("$p")
done
n_src=$(grep -c . <<<"$src_pkgs")
n_missing=$(grep -c . <<<"$missing")
if ((${#unexplained[@]} == 0)); then
  row "packages" PASS "$n_src on source; $n_missing absent on destination, each reported by the restore"
else
  row "packages" FAIL "absent and not reported: ${unexplained[*]}"
fi

for d in $(split "$dirs"); do
  q=$(printf '%q' "$d")
  sum="cd $q 2>/dev/null && find . -printf '%y %m %p %l\n' | sort | md5sum && find . -type f -print0 | sort -z | xargs -0r md5sum | md5sum"
  a=$(on "$src" "$sum"); b=$(on "$dst" "$sum")
  if [ -n "$a" ] && [ "$a" = "$b" ]; then row "tree $d" PASS "identical (names, modes, contents)"
  else row "tree $d" FAIL "differs or missing"; fi
done

for u in $(split "$users"); do
  q=$(printf '%q' "$u")
  a=$(on "$src" "getent shadow $q | cut -d: -f2"); b=$(on "$dst" "getent shadow $q | cut -d: -f2")
  if [ -n "$a" ] && [ "$a" = "$b" ]; then row "user $u" PASS "present, same password hash"
  else row "user $u" FAIL "missing or different password on destination"; fi
done

for u in $(split "$collided"); do
  if grep -qE "\b$u\b" <<<"$(grep -iE 'collision|collide|skipp' <<<"$dlog")"; then
    row "collision $u" PASS "reported by the restore"
  else row "collision $u" FAIL "not reported"; fi
done

for s in $(split "$services"); do
  q=$(printf '%q' "$s")
  st=$(on "$dst" "systemctl is-enabled $q 2>/dev/null; systemctl is-active $q 2>/dev/null" | tr '\n' ' ')
  if [ "$st" = "enabled active " ]; then row "service $s" PASS "enabled, active"
  else row "service $s" FAIL "destination: ${st:-unknown}"; fi
done

if [ -n "$changed" ]; then
  q=$(printf '%q' "$changed")
  a=$(on "$src" "md5sum < $q"); b=$(on "$dst" "md5sum < $q")
  bak=$(on "$dst" "test -f $q.bak && echo yes")
  if [ -n "$a" ] && [ "$a" = "$b" ] && [ "$bak" = yes ]; then row "config $changed" PASS "in place, old version kept as .bak"
  else row "config $changed" FAIL "content same: $([ "$a" = "$b" ] && echo yes || echo no), .bak: ${bak:-no}"; fi
fi

if [ -n "$http" ]; then
  get="exec 3<>/dev/tcp/127.0.0.1/80 && printf 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' $(printf '%q' "$http") >&3 && sed '1,/^\r\?$/d' <&3 | md5sum"
  a=$(on "$src" "$get"); b=$(on "$dst" "$get")
  if [ -n "$a" ] && [ "$a" = "$b" ]; then row "site $http" PASS "same content served"
  else row "site $http" FAIL "differs or not served"; fi
fi

if [ -n "$mydb" ]; then
  q=$(printf '%q' "$mydb")
  count="for t in \$(mysql -N -e 'show tables' $q); do printf '%s ' \$t; mysql -N -e \"checksum table \\\`\$t\\\`\" $q | awk '{print \$2}'; done"
  a=$(on "$src" "$count"); b=$(on "$dst" "$count")
  if [ -n "$a" ] && [ "$a" = "$b" ]; then row "mysql $mydb" PASS "same tables and row checksums"
  else row "mysql $mydb" FAIL "source [$a] destination [$b]"; fi
fi
if [ -n "$myuser" ]; then
  n=$(on "$dst" "mysql -N -e \"select count(*) from mysql.user where user='$myuser'\"")
  if [ "${n:-0}" -ge 1 ]; then row "mysql user $myuser" PASS "present"; else row "mysql user $myuser" FAIL "absent"; fi
fi

if [ -n "$pgdb" ]; then
  q=$(printf '%q' "$pgdb")
  dump="su postgres -c \"psql -XAt -d $q -c \\\"select string_agg(t, ',' order by t) from (select c.relname || ':' || (xpath('/row/n/text()', query_to_xml('select count(*) as n from ' || quote_ident(n.nspname) || '.' || quote_ident(c.relname), false, true, '')))[1]::text as t from pg_class c join pg_namespace n on n.oid = c.relnamespace where c.relkind = 'r' and n.nspname = 'public') s\\\"\""
  a=$(on "$src" "$dump"); b=$(on "$dst" "$dump")
  if [ -n "$a" ] && [ "$a" = "$b" ]; then row "postgresql $pgdb" PASS "same tables and row counts ($a)"
  else row "postgresql $pgdb" FAIL "source [$a] destination [$b]"; fi
fi
if [ -n "$pgrole" ]; then
  n=$(on "$dst" "su postgres -c \"psql -XAt -c \\\"select count(*) from pg_roles where rolname='$pgrole'\\\"\"")
  if [ "${n:-0}" -ge 1 ]; then row "postgresql role $pgrole" PASS "present"; else row "postgresql role $pgrole" FAIL "absent"; fi
fi

for r in "${reports[@]}"; do
  host=${r%%:*}; path=${r#*:}
  h=$src; [ "$host" = dst ] && h=$dst
  if [ "$(on "$h" "test -s $(printf '%q' "$path") && echo yes")" = yes ]; then row "report $host" PASS "$path"
  else row "report $host" FAIL "$path missing"; fi
done

printf '%-34s %-6s %s\n' CHECK RESULT DETAIL
printf '%s\n' "${rows[@]}"
exit $failed
