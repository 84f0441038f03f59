"""The measuring side of bench/faults/run (see there)."""

import json
import os
import random
import secrets
import signal
import subprocess
import sys
import threading
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "ops"))
import faults_test  # noqa: E402
from faults_test import ADMIN_PORT, PrivateMariaDb, nft  # noqa: E402
from service import Service  # noqa: E402

CONNECTIONS = int(os.environ.get("CONNECTIONS", "64"))
FAULT = float(os.environ.get("FAULT_SECONDS", "20"))
WARMUP = float(os.environ.get("WARMUP", "3"))
REPORTS = int(os.environ.get("REPORTS", "40"))


class Load:
    """CONNECTIONS threads sending mixed requests until stopped."""

    def __init__(self, svc, token):
        self.svc, self.token = svc, token
        self.done = []  # (start, end, status, kind)
        self.created = []
        self.lock = threading.Lock()
        self.stopping = False
        self.threads = [threading.Thread(target=self.loop, args=(i,)) for i in range(CONNECTIONS)]
        for t in self.threads:
            t.start()

    def loop(self, i):
        rng = random.Random(i)
        headers = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
        while not self.stopping:
            pick = rng.random()
            ids = self.created[-100:] or [1]
            if pick < 0.7:
                kind, path, body = "read", "/api/todos/get/%d" % rng.choice(ids), b""
            elif pick < 0.9:
                kind, path, body = "create", "/api/todos/create", b'{"title":"load task"}'
            else:
                kind, path, body = "update", "/api/todos/update/%d" % rng.choice(ids), b'{"completed":true}'
            start = time.monotonic()
            try:
                status, _, answer = self.svc.request("POST", path, body, headers, timeout=120)
            except OSError:
                status, answer = "error", b""
            end = time.monotonic()
            with self.lock:
                self.done.append((start, end, status, kind))
                if kind == "create" and status == 200:
                    self.created.append(json.loads(answer)["data"]["id"])

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join()


def probe(svc, path):
    start = time.monotonic()
    try:
        status = svc.request("GET", path, port=ADMIN_PORT, timeout=30)[0]
    except OSError:
        status = "error"
    return status, time.monotonic() - start


def fault(name, svc, load, begin, end):
    health = []
    stop_health = threading.Event()

    def poll():
        while not stop_health.is_set():
            health.append(probe(svc, "/healthz")[1])
            time.sleep(0.02)

    poller = threading.Thread(target=poll)
    started = time.monotonic()
    begin()
    poller.start()
    time.sleep(FAULT)
    stop_health.set()
    poller.join()
    end()
    back = time.monotonic()
    ready = None
    while time.monotonic() - back < 30:
        if probe(svc, "/readyz")[0] == 200:
            ready = time.monotonic() - back
            break
        time.sleep(0.02)
    time.sleep(max(0, 3 - (time.monotonic() - back)))
    with load.lock:
        during = [d for d in load.done if d[1] >= started]
    first_ok = min((d[1] for d in during if d[2] == 200 and d[1] >= back), default=None)
    longest = max((d[1] - d[0] for d in during), default=0)
    statuses = {}
    for d in during:
        statuses[d[2]] = statuses.get(d[2], 0) + 1
    health.sort()
    p99 = health[int(len(health) * 0.99) - 1] if health else 0
    print("%s for %.0f s: longest wait %.2f s; first 200 %.2f s after the store came back; "
          "/readyz ready %.2f s after; /healthz p99 %.1f ms, max %.1f ms (%d probes); answers %s"
          % (name, FAULT, longest, (first_ok - back) if first_ok else -1, ready if ready is not None else -1,
             p99 * 1000, health[-1] * 1000 if health else 0, len(health), statuses), flush=True)


def full_disk(svc):
    """Reports on a small tmpfs that fills up, under the load: the file under
    the name must stay a whole workbook, and no temporary file may stay."""
    folder = os.path.join(svc.dir, "generated_files")
    small = {"header": ["a"], "data": [[1]], "fileName": "kept"}
    assert svc.post_json("/api/report/generate-excel", small)[0] == 200
    free = os.statvfs(folder)
    with open(os.path.join(folder, "filler"), "wb") as f:
        f.write(b"\0" * (free.f_bavail * free.f_frsize - 96 * 1024))
    answers, corrupt = {}, 0
    started = time.monotonic()
    for i in range(REPORTS):
        rows = 10 if i % 2 == 0 else 2000  # every other one does not fit
        table = {"header": ["a"], "data": [[secrets.token_hex(32)] for _ in range(rows)], "fileName": "kept"}
        status = svc.request("POST", "/api/report/generate-excel", json.dumps(table).encode(),
                             {"Content-Type": "application/json"})[0]
        answers[status] = answers.get(status, 0) + 1
        try:
            with zipfile.ZipFile(os.path.join(folder, "kept.xlsx")) as z:
                corrupt += z.testzip() is not None
        except (zipfile.BadZipFile, OSError):
            corrupt += 1
    left = sorted(n for n in os.listdir(folder) if n not in ("kept.xlsx", "filler"))
    os.remove(os.path.join(folder, "filler"))
    print("full disk: %d workbook requests in %.1f s under the load: answers %s; corrupt after any: %d; "
          "other files left: %s" % (REPORTS, time.monotonic() - started, answers, corrupt, left or "none"),
          flush=True)


def main():
    binary = sys.argv[1]
    db = PrivateMariaDb()
    try:
        env = {"ADMIN_ADDRESS": "127.0.0.1:%d" % ADMIN_PORT}
        svc = Service(binary, env, prefix="faultsbench", db=db.settings())
        folder = os.path.join(svc.dir, "generated_files")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", folder], check=True)
        with svc:
            token = svc.login_token()
            load = Load(svc, token)
            time.sleep(WARMUP)
            fault("SIGSTOP", svc, load, lambda: os.kill(db.pid, signal.SIGSTOP),
                  lambda: os.kill(db.pid, signal.SIGCONT))
            rule = ("table inet todo_faults {\n chain out {\n type filter hook output priority 0;\n"
                    " tcp dport %d drop\n tcp sport %d drop\n }\n}\n" % (db.port, db.port))
            fault("partition", svc, load, lambda: nft(rule), lambda: nft("delete table inet todo_faults"))
            full_disk(svc)
            load.stop()
            acked = set(load.created)
            out = subprocess.run(["mariadb", "--no-defaults", "-N", "-B", "--socket=" + db.dir + "/mysqld.sock",
                                  "-uroot", "faults", "-e", "SELECT id FROM to_dos"],
                                 capture_output=True, text=True, check=True).stdout
            stored = {int(x) for x in out.split()}
            print("acknowledged creates: %d, lost: %d; requests: %d" % (len(acked), len(acked - stored), len(load.done)))
    finally:
        db.close()


if __name__ == "__main__":
    faults_test.BINARY = sys.argv[1]
    if os.environ.get(faults_test.INSIDE) != "1":
        argv = ["unshare", "-n", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                'ip link set lo up && exec "$@"', "sh", sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        os.execvpe("unshare", argv, dict(os.environ, **{faults_test.INSIDE: "1"}))
    main()
