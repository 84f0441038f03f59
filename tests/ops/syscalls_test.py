#!/usr/bin/python3
"""The unit's system call filter admits everything the service does: the
service runs under strace through the other operations tests (the admin
listener and its metrics, the access log and SIGHUP, the drain with reports
in flight, every route of the API document) and a run of its own with the
answers compressed and the store reached over its Unix socket; every system
call any of its threads made must be one the unit's SystemCallFilter= lines
allow, as `systemd-analyze syscall-filter` expands their groups.

    syscalls_test.py BINARY UNIT DOCUMENT   (run by ctest; needs the TODO_TEST_DB_* variables)
"""

import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service, test_db  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = UNIT = DOCUMENT = None


def expand(name, seen=None):
    """The system calls of `name`: a group (@...) expanded, or the call itself."""
    if not name.startswith("@"):
        return {name}
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name],
                         capture_output=True, text=True, check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            calls |= expand(item, seen)
    return calls


def allowed_by(unit):
    """The calls the unit's SystemCallFilter= lines allow, taken in order as
    systemd does: the first line an allow list, "~" lines remove, later
    plain lines add."""
    allowed = None
    with open(unit) as f:
        for line in f:
            m = re.match(r"^SystemCallFilter=(~?)(.*)$", line.strip())
            if not m:
                continue
            calls = set().union(*(expand(n) for n in m.group(2).split()))
            if m.group(1):
                allowed = (allowed if allowed is not None else set()) - calls
            else:
                allowed = calls if allowed is None else allowed | calls
    return allowed


def traced_calls(path):
    """{name: calls} from one `strace -c` summary."""
    calls = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] != "total" and fields[0][0].isdigit():
                calls[fields[-1]] = int(fields[3])
    return calls


def summary_done(path):
    with open(path) as f:
        return f.read().rstrip().endswith("total")


class SystemCalls(unittest.TestCase):
    def test_every_call_the_service_makes_is_allowed(self):
        allowed = allowed_by(UNIT)
        self.assertTrue(allowed, "the unit has no SystemCallFilter=")
        work = tempfile.mkdtemp(prefix="todo-syscalls-")
        try:
            # The service as every test starts it, traced from its exec on:
            # strace runs beside it (-D), so the tests' signals reach it and
            # its pid stays theirs.
            wrapper = os.path.join(work, "todo-api")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\nexec strace -D -f -qq -c -o "%s/calls.$$" -- "%s" "$@"\n'
                        % (work, os.path.abspath(BINARY)))
            os.chmod(wrapper, stat.S_IRWXU)

            for script, args in [("admin_test.py", []), ("reload_test.py", []),
                                 ("shutdown_test.py", []), ("contract_test.py", [DOCUMENT])]:
                done = subprocess.run([sys.executable, os.path.join(HERE, script), wrapper] + args,
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, "%s under strace:\n%s%s"
                                 % (script, done.stdout[-3000:], done.stderr[-3000:]))
            self.compressed_answers_over_the_unix_socket(wrapper)

            # Each strace writes its summary when its service has ended.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                files = glob.glob(os.path.join(work, "calls.*"))
                if files and all(summary_done(p) for p in files):
                    break
                time.sleep(0.1)
            used = {}
            for path in glob.glob(os.path.join(work, "calls.*")):
                for name, count in traced_calls(path).items():
                    used[name] = used.get(name, 0) + count
            self.assertGreater(len(files), 10, "one summary per service started")
            for expected in ("epoll_wait", "sendmsg", "setpriority", "openat", "rename"):
                self.assertTrue(any(n.startswith(expected) for n in used), (expected, sorted(used)))
            refused = sorted(set(used) - allowed)
            self.assertEqual(refused, [], "calls the unit's filter refuses")
            print("%d system calls, all allowed: %s" % (len(used), " ".join(sorted(used))))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def compressed_answers_over_the_unix_socket(self, binary):
        db = test_db()
        env = {"ANSWER_COMPRESSION": "gzip,br", "DB_PROTOCOL": "unix", "DB_ADDRESS": db["socket"],
               "ACCESS_LOG": "stdout"}
        with Service(binary, env, prefix="syscalls") as svc:
            token = svc.login_token()
            for i in range(40):
                svc.post_json("/api/todos/create", {"title": "task %d with some words" % i}, token)
            for coding in ("gzip", "br"):
                status, headers, _ = svc.request(
                    "POST", "/api/todos/get-all",
                    headers={"Authorization": "Bearer " + token, "Accept-Encoding": coding})
                self.assertEqual((status, headers.get("content-encoding")), (200, coding))


if __name__ == "__main__":
    BINARY, UNIT, DOCUMENT = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
