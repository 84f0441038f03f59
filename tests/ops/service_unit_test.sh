#!/usr/bin/env bash
# deploy/todo-api.service passes `systemd-analyze verify` without a single
# warning (which works without systemd running), with ExecStart pointed at
# the built binary since the installed path does not exist here; and its stop
# timeout leaves room for the whole drain.
#   service_unit_test.sh UNIT BINARY
set -euo pipefail
unit=$1 binary=$2
dir=$(mktemp -d /tmp/todo-unit.XXXXXX)
trap 'rm -rf "$dir"' EXIT
grep -q '^ExecStart=/usr/bin/todo-api$' "$unit"
sed "s|^ExecStart=/usr/bin/todo-api\$|ExecStart=$binary|" "$unit" >"$dir/todo-api.service"
out=$(systemd-analyze verify --man=no "$dir/todo-api.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "systemd-analyze verify warned:"; echo "$out"; exit 1; }

want() { grep -qx "$1" "$unit" || { echo "missing: $1"; exit 1; }; }
want 'Restart=on-failure'
want 'KillSignal=SIGTERM'
want 'NoNewPrivileges=yes'
want 'ProtectSystem=strict'
want 'ProtectHome=yes'
want 'PrivateTmp=yes'
want 'User=todo-api'
want 'ExecReload=/bin/kill -HUP $MAINPID'
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
drain=$(sed -n 's/.*kDrainSeconds = \([0-9]*\);.*/\1/p' "$(dirname "$0")/../../src/web/server_options.h")
[ -n "$stop" ] && [ -n "$drain" ] && [ "$stop" -gt "$drain" ] ||
  { echo "TimeoutStopSec ($stop s) must exceed the drain deadline ($drain s)"; exit 1; }
echo "1 passed, 0 failed"
