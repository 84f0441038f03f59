#!/usr/bin/python3
"""The admin listener of the real service: off unless ADMIN_ADDRESS is set,
refused on the API's address, probes that follow the store, and metrics that
parse as Prometheus text (promtool's check included) and move with the
requests sent, and the operations guide's queries answered by a real
Prometheus scraping the service.

    admin_test.py BINARY     (run by ctest; needs the TODO_TEST_DB_* variables)
"""

import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor

from prometheus_client.parser import text_string_to_metric_families  # python3-prometheus-client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import API_PORT, Service  # noqa: E402

BINARY = None
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def samples(text):
    """{(name, sorted labels): value} of every sample."""
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def sample(all_samples, name, **labels):
    return all_samples.get((name, tuple(sorted(labels.items()))), 0)


class PrivateMariaDb:
    """A MariaDB of this test's own (scripts/mariadb), to stop and start."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="todo-admin-db-")
        self.start()
        setup = ("CREATE DATABASE probe; CREATE USER 'todo'@'127.0.0.1' IDENTIFIED BY 'pw';"
                 " GRANT ALL PRIVILEGES ON probe.* TO 'todo'@'127.0.0.1';")
        subprocess.run(["mariadb", "--no-defaults", "--socket=" + self.dir + "/mysqld.sock", "-uroot",
                        "-e", setup], check=True)

    def start(self):
        out = subprocess.run([os.path.join(SCRIPTS, "mariadb"), "start", self.dir], check=True,
                             capture_output=True, text=True).stdout
        self.port = int(re.search(r"MARIADB_PORT=(\d+)", out).group(1))

    def stop(self):
        subprocess.run([os.path.join(SCRIPTS, "mariadb"), "stop", self.dir], check=True)

    def settings(self):
        return {"address": "127.0.0.1:%d" % self.port, "user": "todo", "password": "pw", "database": "probe"}

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Admin(unittest.TestCase):
    def assert_start_up_refused(self, setting, values):
        """Each value of `setting` ends start-up: exit 1, one log line naming the setting."""
        for value in values:
            with self.subTest(setting=setting, value=value):
                svc = Service(BINARY, {setting: value}, prefix="refused")
                with self.assertRaises(RuntimeError):
                    svc.__enter__()
                self.assertEqual(svc.proc.wait(10), 1)
                err = svc.stderr()
                self.assertRegex(err, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} " + setting + " ")
                self.assertEqual(err.count("\n"), 1, err)
                svc.__exit__(None, None, None)

    def test_absent_unless_set(self):
        with Service(BINARY, prefix="noadmin") as svc:
            self.assertEqual(svc.listening_ports(), {API_PORT})

    def test_bad_or_shared_address_ends_start_up(self):
        self.assert_start_up_refused(
            "ADMIN_ADDRESS", ["0.0.0.0:8000", "127.0.0.1:8000", "localhost:9090", "127.0.0.1", "127.0.0.1:0"])

    def test_metrics_parse_and_move_with_requests(self):
        port = free_port()
        with Service(BINARY, {"ADMIN_ADDRESS": "127.0.0.1:%d" % port}, prefix="metrics") as svc:
            self.assertEqual(svc.listening_ports(), {API_PORT, port})
            status, _, body = svc.request("GET", "/healthz", port=port)
            self.assertEqual((status, body), (200, b"ok\n"))
            status, _, body = svc.request("GET", "/readyz", port=port)
            self.assertEqual((status, body), (200, b"ready\n"))

            status, headers, before_text = svc.request("GET", "/metrics", port=port)
            self.assertEqual(status, 200)
            self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
            before = samples(before_text.decode())
            build = [(dict(k), v) for (n, k), v in before.items() if n == "todo_build_info"]
            commit = subprocess.run([BINARY, "--version"], capture_output=True, text=True).stdout
            commit = re.search(r"\(commit (\S+)\)", commit)
            commit = commit.group(1) if commit else ""
            self.assertEqual([(k["version"], k["commit"], v) for k, v in build], [("1.0.0", commit, 1)])

            for _ in range(3):
                svc.request("GET", "/")
            for _ in range(2):
                svc.request("POST", "/api/todos/get-all")  # no token: 401 from the guard
            svc.request("GET", "/nope")
            table = {"header": ["a"], "data": [[1], [2]], "fileName": "metrics"}
            self.assertEqual(svc.post_json("/api/report/generate-excel", table)[0], 200)

            after_text = svc.request("GET", "/metrics", port=port)[2].decode()
            after = samples(after_text)
            # What Prometheus itself reads: promtool's parser and its naming
            # lint (counters end in _total, no unit-less duration...) pass
            # without a word. Python's parser above would add _total itself.
            checked = subprocess.run(["promtool", "check", "metrics"], input=after_text,
                                     capture_output=True, text=True)
            self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
            self.assertIn('todo_http_requests_total{method="GET",route="/",status="200"}', after_text)
            for name in ("process_cpu_seconds_total", "process_resident_memory_bytes",
                         "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                         "process_start_time_seconds"):
                self.assertRegex(after_text, "(?m)^" + name + " [0-9.e+]+$")
            self.assertGreater(sample(after, "process_resident_memory_bytes"), 1 << 20)
            self.assertGreaterEqual(sample(after, "process_max_fds"), sample(after, "process_open_fds"))
            self.assertLess(abs(sample(after, "process_start_time_seconds") - time.time()), 600)

            def moved(name, **labels):
                return sample(after, name, **labels) - sample(before, name, **labels)

            self.assertEqual(moved("todo_http_requests_total", method="GET", route="/", status="200"), 3)
            self.assertEqual(moved("todo_http_requests_total", method="POST", route="/api/todos/get-all",
                                   status="401"), 2)
            self.assertEqual(moved("todo_http_requests_total", method="", route="other", status="404"), 1)
            self.assertEqual(moved("todo_http_request_duration_seconds_count", method="GET", route="/"), 3)
            self.assertEqual(moved("todo_http_request_duration_seconds_bucket", method="GET", route="/",
                                   le="+Inf"), 3)
            self.assertEqual(moved("todo_report_files_written_total", format="xlsx"), 1)
            self.assertGreaterEqual(sample(after, "todo_store_connections_opened_total"), 1)
            self.assertEqual(sample(after, "todo_http_requests_in_flight"), 0)
            self.assertIn(("todo_work_busy_workers", (("class", "store"),)), after)
            self.assertIn(("todo_work_queue_length", (("class", "store"),)), after)
            for work in ("hashing", "report"):
                self.assertIn(("todo_work_refused_total", (("class", work),)), after)

    def test_bad_throttle_settings_end_start_up(self):
        refused = {
            "LOGIN_FAILURES_BEFORE_DELAY": ["-1", "five", "1001"],
            "LOGIN_ACCOUNT_FAILURES_BEFORE_DELAY": ["-1", "1000001"],
            "LOGIN_REFUSAL_DELAY": ["100", "-1s", "11s"],
            "LOGIN_FIRST_DELAY": ["1", "0s", "1.5s", "2d", "25h"],
            "LOGIN_MAX_DELAY": ["500ms"],  # shorter than the first delay (1s)
            "LOGIN_CLIENT_RATE": ["30", "0/min", "30/day", "x/s"],
            "TRUSTED_PROXIES": ["10.0.0.0/33", "proxy.local"],
            "LOGIN_TABLE_SIZE": ["0", "15", "many"],
            "ANSWER_COMPRESSION": ["deflate", "gzip,zstd", "on"],
        }
        for setting, values in refused.items():
            self.assert_start_up_refused(setting, values)

    def test_throttled_answers_are_counted_and_the_cool_down_logged(self):
        port = free_port()
        settings = {"ADMIN_ADDRESS": "127.0.0.1:%d" % port, "LOGIN_FAILURES_BEFORE_DELAY": "1",
                    "LOGIN_FIRST_DELAY": "10m", "LOGIN_CLIENT_RATE": "4/h"}
        with Service(BINARY, settings, prefix="throttle") as svc:
            email = "guessed-ops@example.test"
            user = {"first_name": "Ops", "last_name": "Test", "email": email, "password": "pw-123456"}
            status, created = svc.post_json("/api/user/create", user)
            self.assertEqual(status, 200, created)
            wrong = {"email": email, "password": "not-it"}
            self.assertEqual(svc.post_json("/api/user/login", wrong)[0], 401)
            self.assertEqual(svc.post_json("/api/user/login", wrong)[0], 429)
            self.assertEqual(svc.post_json("/api/user/login", wrong)[0], 429)
            status, headers, _ = svc.request("POST", "/api/user/login", json.dumps(wrong).encode(),
                                             {"Content-Type": "application/json"})
            self.assertEqual(status, 429)
            # One of 4 an hour: a quarter of an hour, less what has refilled since.
            self.assertTrue(880 <= int(headers["retry-after"]) <= 900, headers["retry-after"])
            metrics = samples(svc.request("GET", "/metrics", port=port)[2].decode())
            self.assertEqual(sample(metrics, "todo_login_throttled_total", reason="account"), 2)
            self.assertEqual(sample(metrics, "todo_login_throttled_total", reason="client"), 1)
            lines = [line for line in svc.stderr().splitlines() if "cools down" in line]
            self.assertEqual(len(lines), 1, svc.stderr())
            self.assertIn("user %d " % created["data"]["id"], lines[0])
            self.assertNotIn("guessed-ops", lines[0])
            self.assertNotIn("not-it", lines[0])

    def test_store_threads_setting_bounds_the_store_class(self):
        port = free_port()
        settings = {"ADMIN_ADDRESS": "127.0.0.1:%d" % port, "STORE_THREADS": "2"}
        with Service(BINARY, settings, prefix="storethreads") as svc:
            token = svc.login_token()
            before = samples(svc.request("GET", "/metrics", port=port)[2].decode())

            def fetch_all(_):
                return [svc.post_json("/api/todos/get-all", {}, token)[0] for _ in range(10)]

            with ThreadPoolExecutor(12) as pool:
                statuses = [s for batch in pool.map(fetch_all, range(12)) for s in batch]
            self.assertEqual(set(statuses), {200})
            after = samples(svc.request("GET", "/metrics", port=port)[2].decode())
            # Exact on any machine, also with more I/O threads than slots.
            self.assertGreater(sample(after, "todo_io_threads"), 0)
            self.assertEqual(sample(after, "todo_work_threads", **{"class": "store"}), 2)
            # The lists held no more than 2 store connections: each one in
            # flight holds its own, and the loops opened no more than 2.
            opened = sample(after, "todo_store_connections_opened_total") - sample(
                before, "todo_store_connections_opened_total")
            self.assertGreaterEqual(opened, 1)
            self.assertLessEqual(opened, 2)

        self.assert_start_up_refused("STORE_THREADS", ["0", "1025", "four", "4 "])

    def test_io_threads_follow_the_cpus_the_process_may_use(self):
        mask = sorted(os.sched_getaffinity(0))
        cases = [([mask[0]], {}, 1), (mask[:2], {}, 2), ([mask[0]], {"IO_THREADS": "3"}, 3)]
        for cpus, extra, loops in cases:
            if not extra and len(cpus) != loops:
                continue  # fewer CPUs here than the case needs
            with self.subTest(cpus=cpus, settings=extra):
                port = free_port()
                settings = dict(extra, ADMIN_ADDRESS="127.0.0.1:%d" % port)
                with Service(BINARY, settings, prefix="iothreads", cpus=cpus) as svc:
                    if not extra:
                        # The other per-core defaults follow too: hashing has
                        # one thread per CPU, however many registrations wait
                        # (on a busy CPU some may wait too long and get 503).
                        def register(n):
                            user = {"first_name": "Ios", "last_name": "Threads", "password": "pw-123456",
                                    "email": "io-%s-%d@example.test" % (secrets.token_hex(4), n)}
                            return svc.request("POST", "/api/user/create", json.dumps(user).encode(),
                                               {"Content-Type": "application/json"})[0]

                        with ThreadPoolExecutor(4) as pool:
                            self.assertLessEqual(set(pool.map(register, range(4))), {200, 503})
                    metrics = samples(svc.request("GET", "/metrics", port=port)[2].decode())
                    self.assertEqual(sample(metrics, "todo_io_threads"), loops)
                    if not extra:
                        hashing = sample(metrics, "todo_work_threads", **{"class": "hashing"})
                        self.assertTrue(1 <= hashing <= loops, hashing)

        self.assert_start_up_refused("IO_THREADS", ["0", "1025", "two", "-1"])
        self.assert_start_up_refused("STORE_TIMEOUT", ["0s", "10", "1d", "-1s"])

    def test_readyz_follows_the_store(self):
        db = PrivateMariaDb()
        try:
            port = free_port()
            with Service(BINARY, {"ADMIN_ADDRESS": "127.0.0.1:%d" % port}, prefix="readyz",
                         db=db.settings()) as svc:
                self.assertEqual(svc.request("GET", "/readyz", port=port)[0], 200)
                db.stop()
                started = time.monotonic()
                status, _, body = svc.request("GET", "/readyz", port=port)
                self.assertEqual(status, 503, body)
                self.assertLess(time.monotonic() - started, 3)
                failures = samples(svc.request("GET", "/metrics", port=port)[2].decode())
                self.assertGreaterEqual(sample(failures, "todo_store_connection_failures_total"), 1)
                db.start()
                deadline = time.monotonic() + 20
                while svc.request("GET", "/readyz", port=port)[0] != 200:
                    self.assertLess(time.monotonic(), deadline, "not ready again after the store came back")
                    time.sleep(0.2)
        finally:
            db.close()


def documented_queries():
    """The PromQL lines of the operations guide (comments dropped)."""
    with open(os.path.join(SCRIPTS, "..", "docs", "OPERATIONS.md"), encoding="utf-8") as f:
        block = re.search(r"```promql\n(.*?)```", f.read(), re.S).group(1)
    return [line.split("#")[0].strip() for line in block.splitlines() if line.strip()]


class RealPrometheus(unittest.TestCase):
    def test_the_documented_queries_find_series(self):
        """A real Prometheus scrapes the service each second; every query
        the operations guide gives returns series once traffic was counted."""
        queries = documented_queries()
        self.assertGreaterEqual(len(queries), 3)
        admin, web = free_port(), free_port()
        work = tempfile.mkdtemp(prefix="todo-prometheus-")
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: todo\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % admin)
        try:
            with Service(BINARY, {"ADMIN_ADDRESS": "127.0.0.1:%d" % admin}, prefix="prom") as svc:
                prom = subprocess.Popen(
                    ["prometheus", "--config.file=" + os.path.join(work, "prometheus.yml"),
                     "--storage.tsdb.path=" + os.path.join(work, "data"),
                     "--web.listen-address=127.0.0.1:%d" % web],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    token = svc.login_token()
                    missing = queries
                    deadline = time.monotonic() + 60
                    while missing and time.monotonic() < deadline:
                        svc.request("GET", "/")
                        svc.post_json("/api/todos/get-all", {}, token)
                        missing = [q for q in missing if not self.series(web, q)]
                        time.sleep(0.2)
                    self.assertEqual(missing, [], "queries without a series")
                finally:
                    prom.terminate()
                    prom.wait(30)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    @staticmethod
    def series(port, query):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": query}))
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                return json.load(answer)["data"]["result"]
        except OSError:
            return []  # not listening yet


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
