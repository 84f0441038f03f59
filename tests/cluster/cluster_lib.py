"""Shared pieces of the cluster tests and the cluster benchmark: the cluster's
status and settings as scripts/cluster leaves them, a keep-alive JSON client,
and a load driver that records every request's outcome and timing."""

import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLUSTER = os.path.join(ROOT, "scripts", "cluster")


class Cluster:
    """The cluster under TODO_CLUSTER_DIR, driven through scripts/cluster."""

    def __init__(self, directory):
        self.dir = directory
        self.settings = {}
        path = os.path.join(directory, "state.env")
        if os.path.exists(path):
            for line in open(path):
                if "=" in line and not line.startswith("#"):
                    key, value = line.rstrip("\n").split("=", 1)
                    self.settings[key] = value

    def run(self, verb, check=True):
        out = subprocess.run([CLUSTER, verb], capture_output=True, text=True)
        if check and out.returncode != 0:
            raise RuntimeError("scripts/cluster %s failed:\n%s%s" % (verb, out.stdout, out.stderr))
        return out.stdout

    def status(self):
        """{(role, name): (pid or None, host, port)}"""
        rows = {}
        for line in self.run("status", check=False).splitlines():
            role, name, pid, address = line.split()
            host, port = address.rsplit(":", 1)
            rows[(role, name)] = (None if pid == "-" else int(pid), host, int(port))
        return rows

    def front(self):
        _, host, port = self.status()[("proxy", "http")]
        return host, port

    def node_sql(self, node, sql):
        """Runs SQL as root on the node's own socket; tab-separated rows."""
        out = subprocess.run(
            ["mariadb", "--no-defaults", "--socket=" + os.path.join(self.dir, node, "mysqld.sock"),
             "-uroot", "-N", "-B", "-e", sql], capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("%s: %s" % (node, out.stderr.strip()))
        return out.stdout

    def writer(self):
        """The node the database front sends connections to now."""
        out = subprocess.run(
            ["mariadb", "--no-defaults", "-h127.0.0.1", "-P" + self.settings["DB_FRONT_PORT"],
             "-utodo", "-p" + self.settings["APP_PASSWORD"], "-N", "-B", "-e",
             "SELECT @@wsrep_node_name"], capture_output=True, text=True, timeout=30)
        return out.stdout.strip()

    def proxy_servers(self, backend):
        """{server name: operational state} from the proxy's admin socket (2 is up)."""
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(os.path.join(self.dir, "haproxy", "admin.sock"))
        sock.sendall(b"show servers state %s\n" % backend.encode())
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        sock.close()
        states = {}
        for line in data.decode().splitlines():
            fields = line.split()
            if len(fields) > 5 and not line.startswith("#") and fields[1] == backend:
                states[fields[3]] = int(fields[5])
        return states


class Client:
    """One keep-alive connection; reconnects after a failure."""

    def __init__(self, host, port, token=None, timeout=30):
        self.host, self.port, self.token, self.timeout = host, port, token, timeout
        self.conn = None

    def post(self, path, body=None):
        """(status, decoded JSON or raw text, headers); status 0 on a transport failure."""
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        payload = json.dumps(body if body is not None else {}).encode()
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            self.conn.request("POST", path, payload, headers)
            resp = self.conn.getresponse()
            raw = resp.read()
            if resp.getheader("Connection", "").lower() == "close":
                self.close()
            try:
                data = json.loads(raw)
            except ValueError:
                data = raw.decode("utf-8", "replace")
            return resp.status, data, dict(resp.getheaders())
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return 0, repr(e), {}

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def register_and_login(host, port, email):
    c = Client(host, port)
    status, data, _ = c.post("/api/user/create", {
        "first_name": "Cluster", "last_name": "Test", "email": email, "password": "s3cret-pass"})
    if status != 200:
        raise RuntimeError("register: %s %s" % (status, data))
    status, data, _ = c.post("/api/user/login", {"email": email, "password": "s3cret-pass"})
    if status != 200:
        raise RuntimeError("login: %s %s" % (status, data))
    c.close()
    return data["token"]


class Outcome:
    __slots__ = ("start", "end", "status", "data", "headers", "title")

    def __init__(self, start, end, status, data, headers, title):
        self.start, self.end, self.status = start, end, status
        self.data, self.headers, self.title = data, headers, title


def run_load(host, port, token, connections, total, make_request, on_progress=None):
    """Runs `total` requests over `connections` keep-alive connections.
    make_request(i) -> (path, body, label). on_progress(done) is called by
    one thread as requests complete. Returns the outcomes in issue order."""
    outcomes = [None] * total
    counter = [0]
    done = [0]
    lock = threading.Lock()

    def worker():
        client = Client(host, port, token)
        while True:
            with lock:
                i = counter[0]
                counter[0] += 1
            if i >= total:
                break
            path, body, label = make_request(i)
            start = time.monotonic()
            status, data, headers = client.post(path, body)
            outcomes[i] = Outcome(start, time.monotonic(), status, data, headers, label)
            with lock:
                done[0] += 1
                n = done[0]
            if on_progress:
                on_progress(n)
        client.close()

    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


def creates_with_kill(host, port, token, connections, total, kill_after, pid, title):
    """Creates over `connections` connections; SIGKILLs `pid` once `kill_after`
    requests are done. Returns (outcomes, monotonic time of the kill)."""
    killed = {}

    def on_progress(done):
        if done == kill_after and not killed:
            killed["at"] = time.monotonic()
            os.kill(pid, signal.SIGKILL)

    outcomes = run_load(host, port, token, connections, total,
                        lambda i: ("/api/todos/create", {"title": title(i)}, i), on_progress)
    return outcomes, killed["at"]


def gap_after(outcomes, at):
    """(longest time after `at` without a 200 answer, time from `at` to the
    first 200 answer of a request sent after it)."""
    ends = [at] + sorted(o.end for o in outcomes if o.status == 200 and o.end >= at)
    gap = max((b - a for a, b in zip(ends, ends[1:])), default=float("inf"))
    first = min((o.end for o in outcomes if o.status == 200 and o.start >= at),
                default=float("inf")) - at
    return gap, first
