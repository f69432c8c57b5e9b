#!/usr/bin/env bash
# Runs inside the lab's source host: turns the base system into a small production server
# (nginx site, MariaDB and PostgreSQL with data, local users, a hand-installed service, a
# stand-alone binary, an operator directory, a changed package configuration file, an extra apt
# source).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
codename=$(. /etc/os-release; echo "$VERSION_CODENAME")

apt-get update -qq
apt-get install -y -qq --no-install-recommends nginx mariadb-server postgresql >/dev/null

# The site, and a changed package configuration file (nginx's default site).
mkdir -p /var/www/shop
printf '<html><body><h1>Kestran lab shop</h1><p>%s</p></body></html>\n' "$(head -c 32 /dev/urandom | md5sum | cut -c1-16)" >/var/www/shop/index.html
sed -i 's#root /var/www/html;#root /var/www/shop;\n\tadd_header X-Kestran-Lab migrated;#' /etc/nginx/sites-available/default
systemctl restart nginx

# MariaDB: a database with rows and a non-root account; root also accepts a password.
mysql <<'SQL'
CREATE DATABASE shop;
CREATE TABLE shop.orders (id INT PRIMARY KEY AUTO_INCREMENT, item VARCHAR(64), qty INT);
INSERT INTO shop.orders (item, qty) VALUES ('kettle', 2), ('teapot', 1), ('cup', 12);
CREATE USER 'shopuser'@'localhost' IDENTIFIED BY 'shop-pass';
GRANT ALL ON shop.* TO 'shopuser'@'localhost';
ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD('lab-root-pass');
FLUSH PRIVILEGES;
SQL

# PostgreSQL: a role and a database with rows.
su postgres -c "psql -q" <<'SQL'
ALTER USER postgres PASSWORD 'lab-pg-pass';
CREATE ROLE app LOGIN PASSWORD 'app-pass';
CREATE DATABASE appdb OWNER app;
SQL
su postgres -c "psql -q -d appdb" <<'SQL'
CREATE TABLE notes (id serial PRIMARY KEY, body text);
INSERT INTO notes (body) VALUES ('first'), ('second'), ('third');
ALTER TABLE notes OWNER TO app;
SQL

# Three users with homes and passwords; carol's UID is taken on the destination.
for entry in alice:2001 bob:2002 carol:2003; do
  u=${entry%%:*}; id=${entry#*:}
  groupadd -g "$id" "$u"
  useradd -m -u "$id" -g "$id" -s /bin/bash "$u"
  echo "$u:pw-$u-lab" | chpasswd
  printf 'notes of %s\n' "$u" >"/home/$u/notes.txt"
  chown "$u:$u" "/home/$u/notes.txt"
done

# A hand-installed service whose program lives in /opt.
mkdir -p /opt/hello
cat >/opt/hello/hello.sh <<'SH'
#!/bin/sh
while true; do date > /run/hello.last; sleep 30; done
SH
chmod 755 /opt/hello/hello.sh
cat >/etc/systemd/system/hello.service <<'UNIT'
[Unit]
Description=Hand-installed hello service

[Service]
ExecStart=/opt/hello/hello.sh
Restart=always

[Install]
WantedBy=multi-user.target
UNIT
systemctl daemon-reload
systemctl enable --now hello.service

# A stand-alone binary that no package owns.
cp /usr/bin/md5sum /usr/local/bin/kestran-lab-tool
chmod 755 /usr/local/bin/kestran-lab-tool

# The operator's own directory.
mkdir -p /data/reports
head -c 200000 /dev/urandom >/data/reports/q1.bin
printf 'quarterly\n' >/data/reports/q1.txt
ln -s q1.txt /data/reports/latest.txt

# An extra apt source (on the same mirror, so the destination can use it).
echo "deb http://deb.debian.org/debian $codename-updates main" >/etc/apt/sources.list.d/extra-updates.list
echo "provisioned source ($codename)"
