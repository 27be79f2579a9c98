# Shell helpers shared by bench/run and bench/scale_out (sourced, not run):
# waiting for a port, and a private MariaDB server with the service's two
# databases and the account "bench" (password "bench").
#   bench_wait_port PORT
#   bench_accept_queue                # raises net.core.somaxconn where it may; says what it is
#   bench_start_mariadb FOLDER PORT   # sets bench_mariadb_pid; sql then reaches it
#   sql [database] <statements

bench_wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# The service listens with as long an accept queue as the kernel allows:
# net.core.somaxconn, a setting of each network namespace. In a private one
# (unshare -n; it has no interface but lo) root raises it without touching
# the host's; elsewhere it is left as it stands. Prints one line saying which.
bench_accept_queue() {
  local want=65535 now
  now=$(cat /proc/sys/net/core/somaxconn)
  if [ "$now" -ge $want ]; then
    printf '%-18s net.core.somaxconn %s\n' "accept queue" "$now"
  elif command -v ip >/dev/null && ! ip -o link | grep -qv ': lo:' &&
    echo $want 2>/dev/null >/proc/sys/net/core/somaxconn; then
    printf '%-18s net.core.somaxconn raised from %s to %s (this private network namespace only)\n' "accept queue" \
      "$now" "$(cat /proc/sys/net/core/somaxconn)"
  else
    printf '%-18s net.core.somaxconn %s, left as it is (raised only in a private network namespace: unshare -n)\n' \
      "accept queue" "$now"
  fi
}

bench_mariadb_socket=
bench_mariadb_pid=
sql() { mariadb --socket="$bench_mariadb_socket" -uroot "$@"; }

# Run from the checkout's root (it loads schema/); the server runs in the
# background with its files in FOLDER/mysql and its log in FOLDER/mysql.log.
bench_start_mariadb() {
  local folder=$1 port=$2
  bench_mariadb_socket="$folder/mysql.sock"
  mariadb-install-db --no-defaults --user=root --datadir="$folder/mysql" --auth-root-authentication-method=socket \
    --skip-test-db >"$folder/mysql-install.log" 2>&1
  mariadbd --no-defaults --user=root --datadir="$folder/mysql" --socket="$folder/mysql.sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$folder/mysql.pid" --skip-log-bin --max-connections=2000 \
    --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 >"$folder/mysql.log" 2>&1 &
  bench_mariadb_pid=$!
  for _ in $(seq 100); do
    mariadb-admin --socket="$folder/mysql.sock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.2
  done
  sql <<'SQL'
CREATE DATABASE tracking;
CREATE DATABASE contactos CHARACTER SET utf8mb4;
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'bench';
GRANT SELECT ON tracking.* TO 'bench'@'127.0.0.1';
GRANT SELECT, INSERT, UPDATE, DELETE, CREATE ON contactos.* TO 'bench'@'127.0.0.1';
SQL
  sql tracking <schema/tracking-layout.sql
  sql tracking <schema/tracking-demo.sql
  sql contactos <schema/contactos.sql
}
