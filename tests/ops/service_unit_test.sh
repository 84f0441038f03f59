#!/usr/bin/env bash
# deploy/todo-api.service passes `systemd-analyze verify` without a single
# warning (which works without systemd running), with ExecStart pointed at
# the built binary since the installed path does not exist here; its
# sandbox's exposure (`systemd-analyze security`) is at most 1.5; and its stop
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
# The sandbox's overall exposure stays at 1.5 or below (the threshold is in
# tenths): a setting dropped or loosened fails here.
systemd-analyze security --offline=true --threshold=15 --no-pager "$dir/todo-api.service" \
  >"$dir/security.txt" 2>&1 || { cat "$dir/security.txt"; echo "exposure above 1.5"; exit 1; }

want() { grep -qx "$1" "$unit" || { echo "missing: $1"; exit 1; }; }
want 'Restart=on-failure'
want 'KillSignal=SIGTERM'
want 'NoNewPrivileges=yes'
want 'ProtectSystem=strict'
want 'ProtectHome=yes'
want 'PrivateTmp=yes'
want 'SystemCallFilter=@system-service'
want 'ProtectProc=invisible'
want 'UMask=0027'
want 'User=todo-api'
want 'ExecReload=/bin/kill -HUP $MAINPID'
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
drain=$(sed -n 's/.*kDrainSeconds = \([0-9]*\);.*/\1/p' "$(dirname "$0")/../../src/web/server_options.h")
[ -n "$stop" ] && [ -n "$drain" ] && [ "$stop" -gt "$drain" ] ||
  { echo "TimeoutStopSec ($stop s) must exceed the drain deadline ($drain s)"; exit 1; }
echo "1 passed, 0 failed"
