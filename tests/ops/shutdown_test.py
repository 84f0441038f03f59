#!/usr/bin/python3
"""SIGTERM drains the real service: a report being written is completed,
every create sent before the signal is answered and stored (some of them
held in flight by a table lock the test takes, so the drain must wait), answers during
the drain say "Connection: close", idle connections are closed, and the
process exits 0 within the drain deadline; connections still waiting to be
accepted when the signal comes are served too. A second signal ends it at once.

    shutdown_test.py BINARY     (run by ctest; needs the TODO_TEST_DB_* variables)
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import API_PORT, Service, run_sql, test_db  # noqa: E402

BINARY = None
DRAIN_SECONDS = 10


class Creator(threading.Thread):
    """Creates tasks one after another on one keep-alive connection until the
    server closes it; records each request's send time and outcome."""

    def __init__(self, token, stop_at):
        super().__init__(daemon=True)
        self.token = token
        self.stop_at = stop_at
        self.log = []  # (sent_at, status or None, title, connection header)
        self.error = None  # why the last request failed, for the test's message

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", API_PORT, timeout=30)
        n = 0
        while time.monotonic() < self.stop_at:
            title = "drain %s %d" % (self.name, n)
            n += 1
            body = json.dumps({"title": title})
            sent = None
            try:
                conn.request("POST", "/api/todos/create", body,
                             {"Content-Type": "application/json", "Authorization": "Bearer " + self.token})
                # Sent once the bytes are in the server's receive buffer.
                sent = time.monotonic()
                resp = conn.getresponse()
                resp.read()
                self.log.append((sent, resp.status, title, resp.getheader("Connection")))
                if resp.getheader("Connection") == "close":
                    break
            except (OSError, http.client.HTTPException) as e:
                # One that failed while connecting or sending is timed at its
                # failure: its bytes are not known to have reached the server.
                self.log.append((sent or time.monotonic(), None, title, None))
                self.error = "%s: %r" % (title, e)
                break
        conn.close()


def big_table(rows, cols):
    return {
        "header": ["column %d" % c for c in range(cols)],
        "data": [[r * cols + c for c in range(cols)] for r in range(rows)],
        "fileName": "drain-report",
    }


class TableLock:
    """A write lock on one table of the service's database, held by a client
    session of the test's own until release(): store calls on that table
    wait for it, as long as the test wants, whatever the machine's speed."""

    def __init__(self, database, table):
        db = test_db()
        self.proc = subprocess.Popen(
            ["mariadb", "--no-defaults", "-N", "-B", "-n", "--socket=" + db["socket"], "-u" + db["user"], database],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, MYSQL_PWD=db["password"]))
        self.proc.stdin.write(b"LOCK TABLES `%s` WRITE; SELECT 'locked';\n" % table.encode())
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == b"locked"
        self.database = database

    def waiting(self):
        """Statements of other sessions waiting for the lock."""
        return int(run_sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '%s'"
                           " AND STATE LIKE 'Waiting for table metadata lock%%'" % self.database))

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # the session ends, and its lock with it
            self.proc.wait(10)
        self.proc.stdout.close()


class Shutdown(unittest.TestCase):
    def test_sigterm_drains_reports_and_creates_then_exits_0(self):
        with Service(BINARY, prefix="drain") as svc:
            token = svc.login_token()
            # An idle keep-alive connection must not hold the drain up.
            idle = socket.create_connection(("127.0.0.1", API_PORT))
            idle.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"200 OK", idle.recv(4096))

            report = {}

            def write_report():
                body = json.dumps(big_table(30000, 8)).encode()
                try:
                    report["answer"] = svc.request(
                        "POST", "/api/report/generate-excel", body, {"Content-Type": "application/json"}, timeout=60)
                except OSError as e:
                    report["error"] = e

            reporter = threading.Thread(target=write_report)
            reporter.start()
            creators = [Creator(token, time.monotonic() + 30) for _ in range(8)]
            for c in creators:
                c.start()
            while sum(len(c.log) for c in creators) < 16:
                time.sleep(0.05)
            # The creates in flight from here on wait for the test's lock: the
            # drain must wait for them however fast this machine is.
            lock = TableLock(svc.database, "to_dos")
            try:
                deadline = time.monotonic() + 20
                while lock.waiting() == 0:
                    self.assertLess(time.monotonic(), deadline, "no create waits for the lock")
                    time.sleep(0.05)
                signalled = time.monotonic()
                svc.signal(signal.SIGTERM)
                self.assertIsNone(svc.wait(0.5), "exited with creates in flight")
            finally:
                lock.release()
            status = svc.wait(DRAIN_SECONDS + 5)
            ended = time.monotonic()
            reporter.join(30)
            for c in creators:
                c.join(30)

            self.assertEqual(status, 0, svc.stderr())
            self.assertLess(ended - signalled, DRAIN_SECONDS)
            self.assertEqual(idle.recv(4096), b"", "the idle connection is closed")
            idle.close()

            # The report begun before the signal was completed, whole.
            self.assertNotIn("error", report)
            code, headers, body = report["answer"]
            self.assertEqual(code, 200, body)
            from openpyxl import load_workbook  # Debian's python3-openpyxl

            sheet = load_workbook(os.path.join(svc.dir, "generated_files", "drain-report.xlsx"), read_only=True).active
            rows = list(sheet.iter_rows(values_only=True))
            self.assertEqual(len(rows), 30001)
            self.assertEqual(rows[-1][-1], 30000 * 8 - 1)

            # Every create sent before the signal was answered 200; every 200 is stored.
            log = [entry for c in creators for entry in c.log]
            before = [e for e in log if e[0] < signalled]
            self.assertGreater(len(before), 8)
            self.assertEqual([e for e in before if e[1] != 200], [], [c.error for c in creators])
            answered = {e[2] for e in log if e[1] == 200}
            self.assertTrue(all(e[1] in (200, None) for e in log))
            # The creates held by the lock were answered in the drain.
            self.assertTrue(any(e[3] == "close" for e in log), "answers in the drain say Connection: close")
            stored = set(run_sql("SELECT title FROM to_dos", svc.database).split("\n")) - {""}
            self.assertEqual(answered - stored, set(), "answered but not stored")

    def test_connections_waiting_to_be_accepted_are_served_in_the_drain(self):
        with Service(BINARY, prefix="drain3") as svc:
            # While the process is stopped the kernel completes these
            # connections and keeps them, request and all, for the listener.
            svc.signal(signal.SIGSTOP)
            try:
                waiting = []
                for _ in range(20):
                    s = socket.create_connection(("127.0.0.1", API_PORT), timeout=10)
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    waiting.append(s)
                svc.signal(signal.SIGTERM)
            finally:
                svc.signal(signal.SIGCONT)
            # Each is answered, then closed by the drain.
            for s in waiting:
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer)
                s.close()
            self.assertEqual(svc.wait(DRAIN_SECONDS + 5), 0, svc.stderr())

    def test_second_signal_ends_at_once(self):
        with Service(BINARY, prefix="drain2") as svc:
            # A request whose body never completes keeps the drain waiting.
            stuck = socket.create_connection(("127.0.0.1", API_PORT))
            stuck.sendall(b"POST /api/report/generate-pdf HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{")
            time.sleep(0.3)
            svc.signal(signal.SIGTERM)
            self.assertIsNone(svc.wait(1), "still draining")
            svc.signal(signal.SIGINT)
            self.assertEqual(svc.wait(5), -signal.SIGINT)
            stuck.close()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
