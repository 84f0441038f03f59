#!/usr/bin/python3
"""The access log and SIGHUP on the real service: one JSON line per answer
with the right fields (a success, a guard refusal, a store failure), request
ids taken from X-Request-Id or traceparent or generated, nothing secret in
the file, the file reopened on SIGHUP after it was moved; and signing-key
rotation: a token signed with a previous secret passes, a broken
configuration on SIGHUP keeps the keys in force, and a removed secret's
tokens are refused.

    reload_test.py BINARY     (run by ctest; needs the TODO_TEST_DB_* variables)
"""

import base64
import json
import os
import re
import secrets
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import API_PORT, Service, run_sql  # noqa: E402

BINARY = None
TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
TRACEPARENT = "00-%s-00f067aa0ba902b7-01" % TRACE_ID


def wait_for(what, probe, timeout=10):
    """Polls `probe` until it returns something true; fails with `what`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read_lines(path):
    """The complete lines of the file so far, decoded."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.split("\n")[:-1]]


def bearer(token):
    return {"Authorization": "Bearer " + token}


class AccessLog(unittest.TestCase):
    def test_one_line_per_answer_and_reopen_on_sighup(self):
        with Service(BINARY, extra_env={"ACCESS_LOG": "access.log"}, prefix="alog") as svc:
            path = os.path.join(svc.dir, "access.log")
            token = svc.login_token()  # registers with the password pw-123456
            payload = token.split(".")[1]
            user_id = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["userID"]
            calls = [
                # (what, method, path, headers, status)
                ("success", "POST", "/api/todos/get-all?secret=in-query",
                 dict(bearer(token), traceparent=TRACEPARENT), 200),
                ("refused", "POST", "/api/todos/get-all",
                 {"Authorization": "Bearer not-a-token", "X-Request-Id": "has spaces"}, 401),
                ("failed", "POST", "/api/todos/get-all",
                 dict(bearer(token), **{"X-Request-Id": "req-500.a:b_C"}), 500),
                ("escaped", "GET", '/"quoted"%0a\\', {}, 404),
            ]
            sent_ids = []  # X-Request-Id of each answer
            for what, method, target, headers, status in calls:
                if what == "failed":
                    run_sql("RENAME TABLE to_dos TO to_dos_away", svc.database)
                got = svc.request(method, target, headers=headers)
                if what == "failed":
                    run_sql("RENAME TABLE to_dos_away TO to_dos", svc.database)
                self.assertEqual(got[0], status, (what, got))
                sent_ids.append(got[1].get("x-request-id"))
            # Refused before routing (a head over the limit): its answer
            # carries the generated id its line has too.
            with socket.create_connection(("127.0.0.1", API_PORT)) as raw:
                raw.sendall(b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n")
                head = raw.makefile("rb").read().split(b"\r\n\r\n")[0].decode()
            self.assertTrue(head.startswith("HTTP/1.1 431 "), head)
            refused_id = re.search(r"(?im)^x-request-id: ([0-9a-f]{32})\r?$", head).group(1)

            lines = wait_for("every line", lambda: len(read_lines(path)) >= 3 + len(calls) and read_lines(path))
            self.assertEqual(len(lines), 3 + len(calls), lines)
            # Each answer carried back the id its line has (the file's order
            # is not the answers' order: see below).
            by_id = {line["request_id"]: line for line in lines}
            for (what, method, target, _, status), sent in zip(calls, sent_ids):
                self.assertIn(sent, by_id, what)
                self.assertEqual((by_id[sent]["method"], by_id[sent]["status"]), (method, status), what)
            self.assertEqual(by_id[refused_id]["status"], 431)
            lines = [line for line in lines if line["status"] != 431]
            # Threads write their lines out in turns, so the file's order may
            # differ from the answers' when they ran on different threads; the
            # requests went one after another, so their times give the order.
            register, login, success, refused, failed, escaped = sorted(lines, key=lambda l: l["time"])
            for line in lines:
                self.assertEqual(
                    list(line),
                    ["time", "client", "method", "path", "status", "bytes", "duration_us", "user_id", "request_id"])
                self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
                self.assertEqual(line["client"], "127.0.0.1")
                self.assertGreaterEqual(line["duration_us"], 0)
            self.assertEqual((login["path"], login["status"], login["user_id"]), ("/api/user/login", 200, None))
            self.assertGreater(login["bytes"], len(token))

            self.assertEqual((success["method"], success["path"], success["status"]),
                             ("POST", "/api/todos/get-all", 200))
            self.assertEqual(success["user_id"], user_id)
            self.assertEqual(success["request_id"], TRACE_ID)

            self.assertEqual((refused["status"], refused["user_id"]), (401, None))
            self.assertRegex(refused["request_id"], r"^[0-9a-f]{32}$", "a malformed X-Request-Id is replaced")
            self.assertEqual(len({line["request_id"] for line in (register, login, refused)}), 3)

            self.assertEqual((failed["status"], failed["user_id"], failed["request_id"]),
                             (500, user_id, "req-500.a:b_C"))
            self.assertEqual(escaped["path"], '/"quoted"%0a\\')
            self.assertEqual(escaped["status"], 404)

            with open(path, encoding="utf-8") as f:
                text = f.read()
            for secret in (token, "pw-123456", "in-query", "not-a-token", "Bearer"):
                self.assertNotIn(secret, text)

            # Rotation: moved away, SIGHUP, the next line starts the new file.
            os.rename(path, path + ".1")
            svc.signal(signal.SIGHUP)
            wait_for("the reload", lambda: "SIGHUP" in svc.stderr())
            self.assertEqual(svc.request("GET", "/", headers={"X-Request-Id": "after-rotation"})[0], 200)
            fresh = wait_for("the new file", lambda: read_lines(path))
            self.assertEqual([line["request_id"] for line in fresh], ["after-rotation"])
            self.assertEqual(len(read_lines(path + ".1")), len(lines) + 1)  # and the 431
            self.assertEqual(svc.proc.poll(), None, "SIGHUP does not end the process")


    def test_no_request_id_without_the_access_log(self):
        with Service(BINARY, prefix="nolog") as svc:
            status, headers, _ = svc.request("GET", "/", headers={"X-Request-Id": "abc"})
            self.assertEqual(status, 200)
            self.assertNotIn("x-request-id", headers)


class KeyRotation(unittest.TestCase):
    def write_config(self, svc, text):
        # Written beside and renamed, as an editor or a deployment would.
        config = os.path.join(svc.dir, "config", "config.json")
        with open(config + ".new", "w") as f:
            f.write(text)
        os.replace(config + ".new", config)

    def reload(self, svc, *expected):
        """SIGHUP; returns the line the service logs for it, which holds `expected`."""
        def sighup_lines():
            return [line for line in svc.stderr().splitlines() if "SIGHUP" in line]

        before = len(sighup_lines())
        svc.signal(signal.SIGHUP)
        line = wait_for("the reload line", lambda: len(sighup_lines()) > before and sighup_lines()[-1])
        for text in expected:
            self.assertIn(text, line)

    def status_with(self, svc, token):
        return svc.request("POST", "/api/todos/get-all", headers=bearer(token))

    def test_previous_secret_accepted_until_removed(self):
        with Service(BINARY, prefix="keys") as svc:
            with open(os.path.join(svc.dir, "config", "config.json")) as f:
                old_secret = json.load(f)["authSecret"]
            old_token = svc.login_token()
            new_secret = secrets.token_hex(24)
            self.write_config(svc, json.dumps(
                {"authSecret": new_secret, "previousAuthSecrets": [old_secret], "migrate": "TRUE"}))
            self.reload(svc, "signing keys reloaded (1 previous)")
            self.assertEqual(self.status_with(svc, old_token)[0], 200)
            new_token = svc.login_token()
            self.assertEqual(self.status_with(svc, new_token)[0], 200)

            # Broken configurations are refused; the keys in force stay.
            for broken, reason in [
                ('{"authSecret": "x", "previousAuthSecrets": [""]}', "previousAuthSecrets[0] is empty"),
                ('{"authSecret": "x", "previousAuthSecrets": "%s"}' % old_secret, "of type []string"),
                ('{"authSecret": ', "unexpected end of JSON input"),
                ('{"previousAuthSecrets": ["%s"]}' % old_secret, "authSecret is empty"),
            ]:
                self.write_config(svc, broken)
                self.reload(svc, reason, "signing keys in force are kept")
                self.assertEqual(self.status_with(svc, old_token)[0], 200, broken)
                self.assertEqual(self.status_with(svc, new_token)[0], 200, broken)

            self.write_config(svc, json.dumps({"authSecret": new_secret, "migrate": "TRUE"}))
            self.reload(svc, "signing keys reloaded (0 previous)")
            status, _, body = self.status_with(svc, old_token)
            self.assertEqual((status, json.loads(body)["responseMessage"]),
                             (401, "Unauthorized: Invalid token signature"))
            self.assertEqual(self.status_with(svc, new_token)[0], 200)

    def test_bad_previous_secrets_refuse_start_up(self):
        for config, reason in [
            ({"authSecret": "k", "previousAuthSecrets": ["old", ""]}, "previousAuthSecrets[1] is empty"),
            ({"authSecret": "k", "previousAuthSecrets": [7]}, "Config.previousAuthSecrets of type string"),
        ]:
            bad = Service(BINARY, prefix="keys2")
            try:
                self.write_config(bad, json.dumps(config))
                with self.assertRaises(RuntimeError) as refused:
                    bad.start()
                self.assertIn("ended with 1", str(refused.exception))
                self.assertRegex(str(refused.exception), re.escape(reason))
            finally:
                bad.__exit__(None, None, None)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
