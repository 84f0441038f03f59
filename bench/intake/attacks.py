"""What a stranger's bytes cost the running service: each attack of
bench/intake/run, its bytes sent, the server CPU and peak memory it took, what
it stored or wrote, and GET / latency for 16 other clients meanwhile.

  attacks.py SERVER_PID WORKDIR PHASE     (PHASE: bodies, connections, lists)

The service listens on 127.0.0.1:8000; `mariadb` reaches its store through
MARIADB_SOCKET. Prints Markdown table rows.
"""
import gzip
import multiprocessing
import os
import socket
import subprocess
import sys
import time

PORT = 8000
PID = int(sys.argv[1])
WORKDIR = sys.argv[2]
PHASE = sys.argv[3]


def cpu_ms():
    with open("/proc/%d/stat" % PID) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def reset_peak():
    with open("/proc/%d/clear_refs" % PID, "w") as f:
        f.write("5")


def status_kb(key):
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def sql(query):
    out = subprocess.run(["mariadb", "--no-defaults", "--socket=" + os.environ["MARIADB_SOCKET"],
                          "-uroot", "-N", "-B", "todo", "-e", query],
                         check=True, capture_output=True, text=True).stdout.strip()
    return out


def stored_bytes():
    return int(sql("SELECT COALESCE(SUM(LENGTH(first_name) + LENGTH(last_name) + LENGTH(email) "
                   "+ LENGTH(password)), 0) FROM users") or 0) + \
        int(sql("SELECT COALESCE(SUM(LENGTH(title)), 0) FROM to_dos") or 0)


def written_bytes():
    folder = os.path.join(WORKDIR, "generated_files")
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


def exchange(raw, timeout=60):
    """Sends one request on a fresh connection; (status, seconds)."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    try:
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        return 0, time.monotonic() - start
    finally:
        s.close()
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return status, time.monotonic() - start


def post(path, body, headers=()):
    head = "POST %s HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" % path
    head += "".join("%s: %s\r\n" % h for h in headers)
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return head.encode() + body


def gz(data):
    return gzip.compress(data, 6)


def brotli(data):
    return subprocess.run(["brotli", "-q", "5", "-c"], input=data, check=True,
                          capture_output=True).stdout


def send_many(args):
    raw, times = args
    return [exchange(raw) for _ in range(times)]


def wrk_p99(seconds):
    """GET / from 16 clients for `seconds`: (p99 ms, requests); in the background."""
    return subprocess.Popen(["wrk", "-t2", "-c16", "-d%ds" % seconds, "--latency",
                             "http://127.0.0.1:%d/" % PORT], stdout=subprocess.PIPE, text=True)


def p99_of(proc):
    out = proc.communicate()[0]
    for line in out.splitlines():
        parts = line.split()
        if parts[:1] == ["99%"]:
            v = parts[1]
            for unit, scale in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
                if v.endswith(unit):
                    return float(v[:-len(unit)]) * scale
    return float("nan")


def run_senders(raw, senders, times):
    with multiprocessing.Pool(senders) as pool:
        return [r for rs in pool.map(send_many, [(raw, times)] * senders) for r in rs]


def attack(name, raw, senders=1, times=1, others=False):
    """One row: NAME | bytes sent | answers | server CPU per request | slowest answer |
    peak RSS growth | stored + written | GET / p99 for 16 others. CPU and memory are
    taken with the attack alone; the p99 in a second run beside wrk."""
    stored0, written0 = stored_bytes(), written_bytes()
    rss0 = status_kb("VmRSS")
    reset_peak()
    cpu0 = cpu_ms()
    results = run_senders(raw, senders, times)
    cpu = cpu_ms() - cpu0
    peak = (status_kb("VmHWM") - rss0) / 1024.0
    stored = stored_bytes() - stored0 + written_bytes() - written0
    p99 = "-"
    if others:
        bg = wrk_p99(6)
        time.sleep(1)
        run_senders(raw, senders, times)
        p99 = "%.2f ms" % p99_of(bg)
    statuses = sorted(set(s for s, _ in results))
    slowest = max(t for _, t in results)
    n = len(results)
    print("| %s | %d B x %d | %s | %.2f ms | %.0f ms | %+.1f MiB | %d B | %s |" % (
        name, len(raw), n, "/".join(map(str, statuses)), cpu / n, slowest * 1000, peak,
        stored, p99), flush=True)


def header():
    print("| attack | sent | answers | server CPU per request | slowest answer | peak RSS growth "
          "| stored + written | GET / p99, 16 others |")
    print("|---|---|---|---|---|---|---|---|")


def bodies():
    header()
    task = b'{"title":"stacked"}'
    codings = ",".join(["gzip"] * 601)
    layered = task
    for _ in range(8):
        layered = gz(layered)
    attack("601 stacked gzip codings, task create, 16 at once", post(
        "/api/todos/create", layered, [("Content-Encoding", codings)]), 16, 20, others=True)
    # The most a body may ask for: four layers, each decoding to up to 4 MiB.
    inner = b'{"title":"' + b"x" * ((4 << 20) - 14) + b'"}'
    four = inner
    for _ in range(4):
        four = gz(four)
    attack("4 gzip layers (4 MiB decoded), no token, 16 at once", post(
        "/api/todos/create", four, [("Content-Encoding", "gzip, gzip, gzip, gzip")]), 16, 5,
        others=True)
    big = (b'{"first_name":"' + b"a" * (15 << 20) +
           b'","last_name":"b","email":"amp@example.com","password":"pw"}')
    attack("brotli registration, 15 MiB decoded", post(
        "/api/user/create", brotli(big), [("Content-Encoding", "br")]))
    attack("gzip registration, 15 MiB decoded, 40 at once", post(
        "/api/user/create", gz(big), [("Content-Encoding", "gzip")]), 40, 1)
    cells = b'{"header":["a"],"fileName":"amp","data":[[0' + b",0" * ((16 << 20) // 2) + b"]]}"
    attack("gzip workbook report, 16 MiB decoded", post(
        "/api/report/generate-excel", gz(cells), [("Content-Encoding", "gzip")]))
    cells4 = b'{"header":["a"],"fileName":"amp4","data":[[0' + b",0" * ((4 << 20) // 2 - 40) + b"]]}"
    attack("gzip workbook report, 4 MiB decoded (the most allowed)", post(
        "/api/report/generate-excel", gz(cells4), [("Content-Encoding", "gzip")]))
    attack("the same, 15 at once", post(
        "/api/report/generate-excel", gz(cells4), [("Content-Encoding", "gzip")]), 15, 1)


def hold(count, ready, done):
    """Opens `count` bare connections and keeps them until `done` is set."""
    held = []
    failed = 0
    for _ in range(count):
        try:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", PORT))
            held.append(s)
        except OSError:
            failed += 1
    ready.put(failed)
    done.wait()
    for s in held:
        s.close()


def connections():
    # 21,000 connections from one address, in three processes: each may
    # hold fewer descriptors than that.
    ready = multiprocessing.Queue()
    done = multiprocessing.Event()
    start = time.monotonic()
    holders = [multiprocessing.Process(target=hold, args=(7000, ready, done)) for _ in range(3)]
    for p in holders:
        p.start()
    failed = sum(ready.get() for _ in holders)
    opened = time.monotonic() - start
    # Until the connections the backlog dropped at first are retried and
    # the server holds all it will take.
    time.sleep(8)
    descriptors = len(os.listdir("/proc/%d/fd" % PID))
    answered = []
    for _ in range(5):
        status, seconds = exchange(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n", 5)
        answered.append((status, seconds))
        time.sleep(0.2)
    print("21,000 bare connections from one address (server's descriptor limit 20,000; opened in "
          "%.1f s, %d failed to open; the server holding %d descriptors): a fresh client's GET /, "
          "5 times: %s" % (opened, failed, descriptors,
                          ", ".join("%d in %.1f ms" % (s, t * 1000) for s, t in answered)),
          flush=True)
    done.set()
    for p in holders:
        p.join()
    # A body trickled a byte every 5 s.
    s = socket.create_connection(("127.0.0.1", PORT))
    s.sendall(b"POST /api/user/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
              b"Content-Length: 1000\r\n\r\n{")
    start = time.monotonic()
    s.settimeout(5)
    answer = b""
    while not answer and time.monotonic() - start < 120:
        try:
            answer = s.recv(4096)
            break
        except socket.timeout:
            try:
                s.sendall(b" ")
            except OSError:
                break
    print("a body sent a byte every 5 s: %s after %.1f s" % (
        answer.split(b"\r\n", 1)[0].decode() or "closed", time.monotonic() - start))
    s.close()


def held_bodies(label):
    # 250 bodies of 4 MiB held open, one byte short.
    rss0 = status_kb("VmRSS")
    reset_peak()
    body = b"x" * ((4 << 20) - 1)
    held = []
    refused = 0
    time.sleep(3)
    for _ in range(250):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(b"POST /api/user/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 4194304\r\n\r\n")
        s.setblocking(False)
        try:
            s.send(body)
        except OSError:
            pass
        held.append(s)
    time.sleep(2)
    for s in held:
        try:
            if s.recv(16).startswith(b"HTTP/1.1 503"):
                refused += 1
        except OSError:
            pass
    print("250 bodies of 4 MiB held open one byte short (%s): server RSS +%.0f MiB, %d answered 503" % (
        label, (status_kb("VmHWM") - rss0) / 1024.0, refused), flush=True)
    for s in held:
        s.close()


def lists(token):
    auth = [("Authorization", "Bearer " + token)]
    small = []
    refused = []
    for _ in range(11):
        refused.append(exchange(post("/api/todos/get-all", b"", auth)))
        small.append(exchange(post("/api/user/get-all", b"", auth)))
    print("a list of 1,000,000 tasks refused for the budget (ANSWER_MEMORY_BUDGET 1 MiB), 11 times: "
          "answers %s, median %.1f ms, slowest %.1f ms; the list of the one user meanwhile: "
          "median %.1f ms" % (
              "/".join(map(str, sorted(set(s for s, _ in refused)))),
              sorted(t for _, t in refused)[5] * 1000, max(t for _, t in refused) * 1000,
              sorted(t for _, t in small)[5] * 1000), flush=True)


if __name__ == "__main__":
    if PHASE == "bodies":
        bodies()
    elif PHASE == "connections":
        connections()
        held_bodies("default BODY_MEMORY_BUDGET")
    else:
        held_bodies("BODY_MEMORY_BUDGET 256 MiB")
        lists(sys.argv[4])
