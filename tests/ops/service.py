"""The real service binary in a scratch directory, against the private MariaDB
that scripts/test starts (the TODO_TEST_DB_* variables), for the Python tests.

    with Service(binary) as svc:
        status, headers, body = svc.request("GET", "/")
"""

import http.client
import json
import os
import random
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

API_PORT = 8000


def test_db():
    """The test database server's settings; exits with a message without them."""
    names = ["ADDRESS", "SOCKET", "USER", "PASSWORD"]
    db = {n.lower(): os.environ.get("TODO_TEST_DB_" + n, "") for n in names}
    if not db["address"]:
        raise SystemExit("no test database: run the tests with scripts/test")
    return db


def run_sql(sql, database=""):
    db = test_db()
    cmd = ["mariadb", "--no-defaults", "-N", "-B", "--socket=" + db["socket"], "-u" + db["user"]]
    if database:
        cmd.append(database)
    env = dict(os.environ, MYSQL_PWD=db["password"])
    done = subprocess.run(cmd, input=sql.encode(), env=env, capture_output=True, check=False)
    if done.returncode != 0:
        raise RuntimeError("SQL failed: %s\n%s" % (sql, done.stderr.decode(errors="replace")))
    return done.stdout.decode()


def scratch_database(prefix):
    name = "%s_%d_%d" % (prefix, os.getpid(), random.randrange(10**6))
    run_sql("CREATE DATABASE `%s` CHARACTER SET utf8mb4" % name)
    return name


def write_logo(path):
    """A small JPEG logo made with Pillow."""
    from PIL import Image  # Debian's python3-pil

    Image.new("RGB", (60, 30), (32, 96, 160)).save(path, "JPEG")


def port_open(host, port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex((host, port)) == 0


class Service:
    """Starts the binary in a fresh directory with .env, config, logo and
    generated_files/; stops it by its pid on exit."""

    def __init__(self, binary, extra_env=None, prefix="ops", db=None, cpus=None):
        """`db`: address, user, password and database of another server than
        the shared test server. `cpus`: the CPUs the process may run on (its
        affinity mask), when not all of this process's."""
        self.binary = os.path.abspath(binary)
        self.cpus = cpus
        self.dir = tempfile.mkdtemp(prefix="todo-%s-" % prefix)
        self.own_db = db is None
        if db is None:
            db = dict(test_db(), database=scratch_database(prefix))
        self.database = db["database"]
        with open(os.path.join(self.dir, ".env"), "w") as f:
            f.write(
                "DB_USER=%s\nDB_PASSWORD='%s'\nDB_PROTOCOL=tcp\nDB_ADDRESS=%s\nDB_NAME=%s\n"
                "DB_CHARSET=utf8mb4\nDB_PARSETIME=true\nDB_LOC=UTC\n"
                % (db["user"], db["password"], db["address"], self.database)
            )
        os.makedirs(os.path.join(self.dir, "config"))
        with open(os.path.join(self.dir, "config", "config.json"), "w") as f:
            json.dump({"authSecret": secrets.token_hex(24), "migrate": "TRUE"}, f)
        os.makedirs(os.path.join(self.dir, "generated_files"))
        os.makedirs(os.path.join(self.dir, "uploads"))
        write_logo(os.path.join(self.dir, "uploads", "logo.jpeg"))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("DB_")}
        self.env["NO_COLOR"] = "1"
        self.env.update(extra_env or {})
        self.proc = None

    def start(self, timeout=30):
        self.out = open(os.path.join(self.dir, "stdout.txt"), "ab")
        self.err = open(os.path.join(self.dir, "stderr.txt"), "ab")
        self.proc = subprocess.Popen(
            [self.binary], cwd=self.dir, env=self.env, stdout=self.out, stderr=self.err,
            preexec_fn=(lambda: os.sched_setaffinity(0, self.cpus)) if self.cpus else None,
        )
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("service ended with %d:\n%s" % (self.proc.returncode, self.stderr()))
            # Its own listener: another service on this machine may hold the port.
            if port_open("127.0.0.1", API_PORT) and API_PORT in self.listening_ports():
                return self
            time.sleep(0.05)
        raise RuntimeError("service did not listen within %ds" % timeout)

    def stdout(self):
        with open(os.path.join(self.dir, "stdout.txt"), "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
            return f.read().decode(errors="replace")

    def signal(self, signum):
        self.proc.send_signal(signum)

    def wait(self, timeout):
        """The exit status, or None when the process still runs after `timeout` s."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait(15) is None:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        for f in (getattr(self, "out", None), getattr(self, "err", None)):
            if f:
                f.close()
        if self.own_db:
            try:
                run_sql("DROP DATABASE IF EXISTS `%s`" % self.database)
            except RuntimeError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def listening_ports(self):
        """The TCP ports the process listens on."""
        inodes = set()
        fd_dir = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        ports = set()
        with open("/proc/%d/net/tcp" % self.proc.pid) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].split(":")[1], 16))
        return ports

    def request(self, method, path, body=None, headers=None, port=API_PORT, timeout=30):
        """One request on a fresh connection: (status, headers dict, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def post_json(self, path, value, token=None, port=API_PORT):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        status, _, body = self.request("POST", path, json.dumps(value).encode(), headers, port)
        return status, json.loads(body)

    def login_token(self):
        """Registers a fresh account and logs it in; returns the token."""
        email = "ops-%s@example.test" % secrets.token_hex(4)
        user = {"first_name": "Ops", "last_name": "Test", "email": email, "password": "pw-123456"}
        status, answer = self.post_json("/api/user/create", user)
        assert status == 200, answer
        status, answer = self.post_json("/api/user/login", {"email": email, "password": "pw-123456"})
        assert status == 200, answer
        return answer["token"]
