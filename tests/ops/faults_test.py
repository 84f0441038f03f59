"""Faults between the real service and its store, and on its disk, as an
operator's chaos test would cause them:

  - the store stopped (SIGSTOP), with the default STORE_TIMEOUT: requests in
    flight fail at it, queued ones get 503 at the 10 s queue bound (neither
    when the store wakes), /healthz answers at once, /readyz says not ready,
    and after SIGCONT everything serves again at once;
  - a network partition (an nftables drop), with a short STORE_TIMEOUT: the
    same at that deadline, and the first 200 within 2 s of the heal;
  - a report on a full, small tmpfs: 500, nothing under the final name, the
    earlier report intact, no temporary file left; a link in the folder is
    replaced, never written through.

The file runs itself again in network and mount namespaces of its own: the
service's port 8000, the private MariaDB (SIGSTOP must not stall the shared
one), the firewall rule and the tmpfs stay there. Where the machine cannot
make them, every test is skipped with the reason.

    faults_test.py BINARY
"""

import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
INSIDE = "TODO_FAULTS_NAMESPACES"
ADMIN_PORT = 9100
DEFAULT_STORE_TIMEOUT = 10.0  # also the server's bound on a request's wait for a store slot
SHORT_STORE_TIMEOUT = 3.0


def enter_namespaces():
    """Runs this file again in namespaces of its own; returns why not when it cannot."""
    if os.environ.get(INSIDE) == "1":
        return None
    probe = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot make network and mount namespaces here: " + probe.stderr.strip()
    argv = ["unshare", "-n", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
            'ip link set lo up && exec "$@"', "sh", sys.executable, os.path.abspath(__file__)]
    os.execvpe("unshare", argv + [BINARY] + sys.argv[1:], dict(os.environ, **{INSIDE: "1"}))
    return "exec failed"


class PrivateMariaDb:
    """A MariaDB of this test's own (scripts/mariadb), to stop and partition."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="todo-faults-db-")
        out = subprocess.run([os.path.join(SCRIPTS, "mariadb"), "start", self.dir], check=True,
                             capture_output=True, text=True).stdout
        self.port = int(re.search(r"MARIADB_PORT=(\d+)", out).group(1))
        self.pid = int(re.search(r"MARIADB_PID=(\d+)", out).group(1))
        setup = ("CREATE DATABASE faults; CREATE USER 'todo'@'127.0.0.1' IDENTIFIED BY 'pw';"
                 " GRANT ALL PRIVILEGES ON faults.* TO 'todo'@'127.0.0.1';")
        subprocess.run(["mariadb", "--no-defaults", "--socket=" + self.dir + "/mysqld.sock", "-uroot",
                        "-e", setup], check=True)

    def settings(self):
        return {"address": "127.0.0.1:%d" % self.port, "user": "todo", "password": "pw",
                "database": "faults"}

    def close(self):
        os.kill(self.pid, signal.SIGCONT)
        subprocess.run([os.path.join(SCRIPTS, "mariadb"), "stop", self.dir], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True)


class Timed:
    """Requests sent at once, each on a thread: (status, seconds, headers) per request."""

    def __init__(self, svc, count, path, token, body=b""):
        self.results = [None] * count
        self.started = time.monotonic()
        headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

        def one(i):
            try:
                status, got, _ = svc.request("POST", path, body, headers, timeout=60)
            except OSError as e:
                status, got = repr(e), {}
            self.results[i] = (status, time.monotonic() - self.started, got)

        self.threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join()
        return self.results


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if SKIP:
            raise unittest.SkipTest(SKIP)
        cls.db = PrivateMariaDb()

    @classmethod
    def tearDownClass(cls):
        cls.db.close()

    def service(self, prefix, store_timeout=None):
        env = {"IO_THREADS": "1", "STORE_THREADS": "2", "ADMIN_ADDRESS": "127.0.0.1:%d" % ADMIN_PORT}
        if store_timeout:
            env["STORE_TIMEOUT"] = "%ds" % store_timeout
        return Service(BINARY, env, prefix=prefix, db=self.db.settings())

    def probe(self, svc, path):
        started = time.monotonic()
        status, _, body = svc.request("GET", path, port=ADMIN_PORT, timeout=30)
        return status, time.monotonic() - started, body

    def assert_probes_while_down(self, svc):
        """/healthz at once, /readyz not ready within its 1 s ping."""
        slowest = max(self.probe(svc, "/healthz")[1] for _ in range(10))
        self.assertLess(slowest, 0.5, "/healthz waited on the store")
        status, took, body = self.probe(svc, "/readyz")
        self.assertEqual(status, 503, body)
        self.assertLess(took, 2.5)

    def assert_serving_again(self, svc, token, since, within):
        """A store-bound request answers 200, and /readyz says ready, within `within` s of `since`."""
        headers = {"Authorization": "Bearer " + token}
        while svc.request("POST", "/api/todos/get-all", b"", headers, timeout=30)[0] != 200:
            self.assertLess(time.monotonic() - since, within, "no 200 after the store came back")
            time.sleep(0.05)
        self.assertLess(time.monotonic() - since, within)
        while self.probe(svc, "/readyz")[0] != 200:
            self.assertLess(time.monotonic() - since, within + 1.5, "not ready again")
            time.sleep(0.05)

    def test_a_stopped_store(self):
        with self.service("stopped") as svc:
            token = svc.login_token()
            self.assertEqual(svc.post_json("/api/todos/create", {"title": "a task"}, token)[0], 200)
            os.kill(self.db.pid, signal.SIGSTOP)
            try:
                # Two run (two store slots), eight sent a moment later wait
                # for one; a log-in meets the store on a hashing thread, in
                # the blocking form.
                running = Timed(svc, 2, "/api/todos/get-all", token)
                time.sleep(0.3)
                queued = Timed(svc, 8, "/api/todos/get-all", token)
                login = Timed(svc, 1, "/api/user/login", token,
                              b'{"email":"nobody@example.test","password":"pw-123456"}')
                time.sleep(1)
                self.assert_probes_while_down(svc)
                results = running.join() + queued.join()
                logged_in = login.join()
            finally:
                os.kill(self.db.pid, signal.SIGCONT)
            resumed = time.monotonic()
            statuses = [r[0] for r in results]
            # In flight: failed as lost at the deadline. Queued: 503 with
            # Retry-After when the wait ran out, not at their turn; one whose
            # turn came just before gets the deadline's failure at once.
            self.assertGreaterEqual(statuses.count(500), 2, results)
            self.assertGreaterEqual(statuses.count(503), 1, results)
            self.assertEqual(statuses.count(500) + statuses.count(503), len(results), results)
            for status, took, headers in results:
                self.assertGreater(took, DEFAULT_STORE_TIMEOUT - 0.5, results)
                self.assertLess(took, DEFAULT_STORE_TIMEOUT + 1.5, results)
                if status == 503:
                    self.assertIn("retry-after", headers)
            status, took, _ = logged_in[0]
            self.assertEqual(status, 500, logged_in)
            self.assertLess(took, DEFAULT_STORE_TIMEOUT + 1.5, logged_in)
            self.assert_serving_again(svc, token, resumed, 1.5)
            # Logged as a lost connection is: the statement, its time, the error.
            self.assertRegex(svc.stdout(), r"Error 2013 \(HY000\): Lost connection")

    def test_a_partition(self):
        if shutil.which("nft") is None:
            self.skipTest("no nft here to drop the store's packets (scripts/setup installs nftables)")
        with self.service("partition", SHORT_STORE_TIMEOUT) as svc:
            token = svc.login_token()
            port = self.db.port
            nft("table inet todo_faults {\n chain out {\n type filter hook output priority 0;\n"
                " tcp dport %d drop\n tcp sport %d drop\n }\n}\n" % (port, port))
            try:
                results = Timed(svc, 4, "/api/todos/get-all", token).join()
                self.assert_probes_while_down(svc)
            finally:
                nft("delete table inet todo_faults")
            healed = time.monotonic()
            # The two in flight fail at the deadline, the two queued get 503
            # then: their time for the store ran out while they waited.
            self.assertGreaterEqual([r[0] for r in results].count(500), 2, results)
            for status, took, _ in results:
                self.assertIn(status, (500, 503), results)
                self.assertGreater(took, SHORT_STORE_TIMEOUT - 0.5, results)
                self.assertLess(took, SHORT_STORE_TIMEOUT + 1.5, results)
            self.assert_serving_again(svc, token, healed, 2)

    def test_a_report_on_a_full_disk(self):
        svc = self.service("fulldisk")
        folder = os.path.join(svc.dir, "generated_files")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder], check=True)
        try:
            with svc:
                self.full_disk_reports(svc, folder)
        finally:
            subprocess.run(["umount", folder], check=False)

    def full_disk_reports(self, svc, folder):
        small = {"header": ["a"], "data": [[1]]}
        # Random text does not compress: neither file fits in what is left.
        big = {"header": ["a"], "data": [[secrets.token_hex(64)] for _ in range(4000)]}
        routes = {"xlsx": "/api/report/generate-excel", "pdf": "/api/report/generate-pdf"}
        earlier = {}
        for ext, route in routes.items():
            self.assertEqual(svc.post_json(route, dict(small, fileName="kept"))[0], 200)
            with open(os.path.join(folder, "kept." + ext), "rb") as f:
                earlier[ext] = f.read()
        free = os.statvfs(folder)
        with open(os.path.join(folder, "filler"), "wb") as f:
            f.write(b"\0" * (free.f_bavail * free.f_frsize - 16 * 1024))
        for ext, route in routes.items():
            with self.subTest(ext=ext):
                self.assertEqual(svc.post_json(route, dict(big, fileName="kept"))[0], 500)
                self.assertEqual(svc.post_json(route, dict(big, fileName="fresh"))[0], 500)
                with open(os.path.join(folder, "kept." + ext), "rb") as f:
                    self.assertEqual(f.read(), earlier[ext])
                self.assertIn("report generated_files/kept.%s not written: " % ext, svc.stderr())
        self.assertEqual(sorted(os.listdir(folder)), ["filler", "kept.pdf", "kept.xlsx"])
        os.remove(os.path.join(folder, "filler"))
        used = os.statvfs(folder)
        self.assertLess((used.f_blocks - used.f_bfree) * used.f_frsize,
                        sum(len(b) for b in earlier.values()) + 64 * 1024)

        # A link placed in the folder is replaced by the report, not written through.
        outside = os.path.join(svc.dir, "outside.txt")
        with open(outside, "w") as f:
            f.write("outside")
        os.symlink(outside, os.path.join(folder, "link.xlsx"))
        self.assertEqual(svc.post_json(routes["xlsx"], dict(small, fileName="link"))[0], 200)
        with open(outside) as f:
            self.assertEqual(f.read(), "outside")
        written = os.lstat(os.path.join(folder, "link.xlsx"))
        self.assertFalse(os.path.islink(os.path.join(folder, "link.xlsx")))
        self.assertEqual(written.st_mode & 0o777, 0o640)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    SKIP = enter_namespaces()
    unittest.main(verbosity=2)
