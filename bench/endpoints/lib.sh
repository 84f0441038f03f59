# shellcheck shell=bash
# Shared by bench/endpoints/run and bench/reports/server_run (sourced, not run).
# Builds the service (Release), starts a private MariaDB and the real
# todo-api binary from a scratch working directory, and stops both by pid
# whatever happens.
#
# The service always listens on port 8000. So that a benchmark never meets
# (or disturbs) another copy of the service on this machine, the caller
# re-runs itself in a private network namespace (only its own loopback), via
# enter_private_network below.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
build=${TODO_BENCH_BUILD_DIR:-$root/build-bench}
nproc_all=$(nproc)

# Re-executes the calling script in a new network namespace with loopback
# up. Falls back to the shared network (and refuses a busy port 8000) when
# namespaces are not available.
enter_private_network() {
  if [[ -n "${TODO_BENCH_IN_NETNS:-}" ]]; then
    ip link set lo up 2>/dev/null || true
    return 0
  fi
  local flags=-n
  [[ $(id -u) -eq 0 ]] || flags=-rn
  if unshare $flags true 2>/dev/null; then
    TODO_BENCH_IN_NETNS=1 exec unshare $flags "$@"
  fi
  echo "note: no private network namespace; using the shared loopback" >&2
  if (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then
    echo "port 8000 is busy: stop the other service first" >&2
    exit 1
  fi
}

build_service() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTODO_TESTS=OFF \
    -DTODO_BENCH=ON >/dev/null
  cmake --build "$build" --target todo-api "$@" -j 2 >/dev/null
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Everything started here is stopped by its pid on exit.
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  "$root/scripts/mariadb" stop "$scratch/db" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
begin_scratch() {
  scratch=$(mktemp -d /tmp/todo-endpoints.XXXXXX)
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# Starts MariaDB with database `todo` and user `bench`; sets DB_PORT and
# DB_PASSWORD.
start_database() {
  eval "$("$root/scripts/mariadb" start "$scratch/db")"
  DB_PORT=$MARIADB_PORT
  DB_PASSWORD=$(random_secret 18)
  mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot <<SQL
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO 'bench'@'127.0.0.1';
SQL
}

# SQL through the private server's socket.
db_sql() { mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot -N -B todo "$@"; }

# A fresh working directory (.env, config/config.json with migrate TRUE and a
# random secret, generated_files/, uploads/logo.jpeg) and a fresh database
# `todo` for one server; sets WORKDIR.
prepare_workdir() {
  WORKDIR=$scratch/work-$1
  mkdir -p "$WORKDIR/config" "$WORKDIR/generated_files" "$WORKDIR/uploads"
  mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot \
    -e "DROP DATABASE IF EXISTS todo; CREATE DATABASE todo CHARACTER SET utf8mb4;"
  write_dotenv "$WORKDIR/.env" bench "$DB_PASSWORD" "127.0.0.1:$DB_PORT"
  write_config_json "$WORKDIR/config/config.json" bench 8000 "$(random_secret 48)"
  /usr/bin/python3 - "$WORKDIR/uploads/logo.jpeg" <<'PY'
import sys
from PIL import Image, ImageDraw
img = Image.new("RGB", (600, 300), (32, 96, 160))
ImageDraw.Draw(img).ellipse([60, 70, 220, 230], fill=(250, 200, 40))
img.save(sys.argv[1], "JPEG", quality=90)
PY
}

# Starts build-bench/todo-api in WORKDIR; waits until GET / answers; sets
# server_pid.
start_server() {
  (cd "$WORKDIR" && exec "$build/todo-api") >"$WORKDIR/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 200); do
    if [[ "$(curl -s http://127.0.0.1:8000/ 2>/dev/null)" == "Welcome 😊" ]]; then return 0; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the service did not start:" >&2
  cat "$WORKDIR/server.log" >&2
  exit 1
}

stop_server() {
  [[ -n "$server_pid" ]] || return 0
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# VmHWM (peak RSS, kB) of the running server.
server_peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status"; }
server_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
# CPU time (user + system) the server has used, in milliseconds.
server_cpu_ms() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / hz}' "/proc/$server_pid/stat"
}
# Context switches (voluntary and not) of all the server's threads so far.
server_switches() { cat /proc/"$server_pid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
# CPU time MariaDB has used, in milliseconds.
db_cpu_ms() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / hz}' "/proc/$MARIADB_PID/stat"
}
# MariaDB's command counters, "name value" lines.
db_counters() {
  mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot -N -B -e "SHOW GLOBAL STATUS WHERE
    Variable_name IN ('Com_stmt_prepare','Com_stmt_execute','Com_stmt_close','Com_admin_commands',
    'Com_begin','Com_commit','Com_rollback','Com_select','Com_insert','Com_update','Com_set_option')"
}
# Per-operation difference of two db_counters snapshots (files), non-zero only.
per_op() {
  awk -v n="$3" 'NR == FNR {a[$1] = $2; next} {d = ($2 - a[$1]) / n; if (d >= 0.005)
    printf "%s%s %.2f", (k++ ? ", " : ""), tolower(substr($1, 5)), d} END {print ""}' "$1" "$2"
}
# Context switches of all MariaDB's threads so far.
db_switches() { cat /proc/"$MARIADB_PID"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }

# Registers a user on the running server once and exports TOKEN, a bearer
# token for it (for get.lua and the like).
bench_token() {
  [[ -z "${TOKEN:-}" ]] || return 0
  curl -sf -X POST http://127.0.0.1:8000/api/user/create -H 'Content-Type: application/json' \
    -d '{"first_name":"Bench","last_name":"Mark","email":"bench@example.com","password":"pw-bench-1"}' >/dev/null
  TOKEN=$(curl -sf -X POST http://127.0.0.1:8000/api/user/login -H 'Content-Type: application/json' \
    -d '{"email":"bench@example.com","password":"pw-bench-1"}' |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  export TOKEN
}

# wrk at 64 connections for DURATION seconds against "/" or a script of
# bench/endpoints; prints "<req/s> <server CPU us/request>".
wrk_rate_cpu() {  # wrk_rate_cpu / | get.lua
  local args=(-t2 -c64 -d"${duration}s" --timeout 30s) cpu0 cpu1
  [[ $1 == / ]] || args+=(-s "$root/bench/endpoints/$1")
  cpu0=$(server_cpu_ms)
  wrk "${args[@]}" http://127.0.0.1:8000 >"$scratch/wrk"
  cpu1=$(server_cpu_ms)
  awk -v cpu="$(echo "$cpu1 - $cpu0" | bc -l)" \
    '/requests in/ {t=$1} /Requests\/sec/ {r=$2} /Non-2xx/ {print "non-2xx answers: " $0 > "/dev/stderr"}
     END {printf "%s %.1f\n", r, cpu * 1000 / t}' "$scratch/wrk"
}
