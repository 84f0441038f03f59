# shellcheck shell=bash
# Small helpers shared by the scripts under scripts/ and bench/, sourced, not
# run:
#   . "$root/scripts/lib.sh"
# It only defines functions: it sets no shell options and runs nothing, so a
# script may source it whatever its own settings. Function locals are
# lower-case; fill_template's placeholders are upper-case, so a template
# never picks up one of them by mistake.

# Whether the process PID lives. A killed process not yet reaped by its
# parent (a zombie) does not count: it will never answer again, and a
# script waiting for a server to stop must not wait for the reaping.
alive() {
  local state
  [ -n "${1:-}" ] || return 1
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Prints N (default 1) distinct free TCP ports on 127.0.0.1, separated by
# spaces. Bash cannot bind a socket, hence Python; all N sockets are held
# open together while the ports are chosen, so that they differ from one
# another. Another program may still take a port before the caller binds it.
free_ports() {
  /usr/bin/python3 - "${1:-1}" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
PY
}

# N random bytes as one word of base64 letters and digits (/, +, = and line
# breaks taken out), so that it goes into SQL, .env and JSON without quoting
# rules.
random_secret() { head -c "$1" /dev/urandom | base64 | tr -d '/+=\n'; }

# write_dotenv FILE USER PASSWORD ADDRESS [COMMENT [LINE...]]
# The service's .env for MariaDB over TCP at ADDRESS (host:port), database
# todo: COMMENT first when it is not empty (a whole line, "# ..."), then the
# DB_* settings, then each LINE (e.g. LISTEN_ADDRESS=...). The caller's umask
# applies: set 077 first when others must not read the password.
write_dotenv() {
  local file=$1 user=$2 password=$3 address=$4 comment=${5:-}
  shift 4
  [ $# -eq 0 ] || shift
  {
    [ -z "$comment" ] || echo "$comment"
    cat <<ENV
DB_USER=$user
DB_PASSWORD='$password'
DB_PROTOCOL=tcp
DB_ADDRESS=$address
DB_NAME=todo
DB_CHARSET=utf8mb4
DB_PARSETIME=true
DB_LOC=Local
ENV
    [ $# -eq 0 ] || printf '%s\n' "$@"
  } >"$file"
}

# write_config_json FILE USER PORT SECRET
# The service's config/config.json: database user USER on 127.0.0.1, HTTP
# port PORT, signing secret SECRET, migrations on. The caller's umask
# applies, as for write_dotenv.
write_config_json() {
  cat >"$1" <<JSON
{
  "database": {"host": "127.0.0.1", "user": "$2"},
  "port": $3,
  "authSecret": "$4",
  "migrate": "TRUE"
}
JSON
}

# fill_template TEMPLATE OUT
# Writes TEMPLATE to OUT with each @NAME@ replaced by the value of the shell
# variable NAME (a caller's local will do). Lines that start with ## are notes
# on the template itself and are left out; nothing else is interpreted, so $,
# backslashes and quotes reach OUT as they stand. A placeholder whose variable
# is unset is an error, reported before OUT is touched. The caller's umask
# applies.
fill_template() {
  local template=$1 out=$2 line rest name text=""
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line == '##'* ]] && continue
    rest=$line
    # Left to right, so that a value containing @...@ is never read again.
    while [[ $rest =~ @([A-Za-z_][A-Za-z0-9_]*)@ ]]; do
      name=${BASH_REMATCH[1]}
      if [ -z "${!name+set}" ]; then
        echo "$template: nothing to put in for @$name@" >&2
        return 1
      fi
      text+=${rest%%"@$name@"*}${!name}
      rest=${rest#*"@$name@"}
    done
    text+=$rest$'\n'
  done <"$template"
  printf '%s' "$text" >"$out"
}

# apt_get ARGS...
# apt-get ARGS (through sudo when not root), waiting up to 10 minutes for the
# package manager's locks instead of failing at once: a freshly booted cloud
# machine's automatic upgrades hold them for minutes. DPkg::Lock::Timeout
# makes apt-get itself wait for dpkg's locks (lock-frontend and lock), which
# an install needs for the whole run. apt (2.6) does not apply it to the
# package lists' lock (apt-get update) or the download cache's lock, which
# the automatic update and download steps hold: a run refused for one of
# those is tried again every 5 s until the same 10 minutes have passed. Any
# other failure is returned at once.
apt_get() {
  local deadline=$((SECONDS + 600)) err rc sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  err=$(mktemp)
  while :; do
    rc=0
    "${sudo[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$err" || rc=$?
    cat "$err" >&2
    if [ "$rc" -ne 0 ] && [ "$SECONDS" -lt "$deadline" ] &&
      grep -Eq 'Could not get lock|Unable to (acquire|lock)' "$err"; then
      echo "apt-get: the package manager is busy; trying again in 5 s" >&2
      sleep 5
      continue
    fi
    rm -f "$err"
    return "$rc"
  done
}
