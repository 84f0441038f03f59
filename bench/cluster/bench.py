"""Cluster benchmark, run by bench/cluster/run against a cluster that
scripts/cluster started (TODO_CLUSTER_DIR):
  1. guarded fetch (POST /api/todos/get/:id) and create through the HTTP
     front with 1 and with 3 instances, and through no proxy at all (one
     instance addressed directly), with wrk; throughput and CPU per request
     of each part: the instances, the writer node, the other two nodes and
     the proxy (both fronts and their health checks: the instances reach the
     database through the proxy even when the HTTP front is bypassed);
  2. the failover gap: creates over 32 connections while the writer node is
     killed; the time without a 200 answer after the kill.
Environment: DURATION (s per wrk run, 10), CONNECTIONS (64), TASKS (10000),
FAILOVERS (3)."""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "cluster"))
from cluster_lib import (Client, Cluster, creates_with_kill, gap_after,  # noqa: E402
                         register_and_login)

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "..", "endpoints")
TICK = os.sysconf("SC_CLK_TCK")


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def cpu_seconds(pid, children=False):
    """User and system CPU of a process (and of its reaped children)."""
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


def parts(cluster):
    """{part: [(pid, count children)]} for the running processes."""
    groups = {"instances": [], "writer": [], "replicas": [], "proxy": []}
    writer = cluster.writer()
    for (role, name), (pid, _, _) in cluster.status().items():
        if pid is None:
            continue
        if role == "app":
            groups["instances"].append((pid, False))
        elif role == "db":
            groups["writer" if name == writer else "replicas"].append((pid, False))
        elif name == "db":  # the proxy is listed once per front
            groups["proxy"].append((pid, True))
    return groups


def snapshot(groups):
    return {part: sum(cpu_seconds(pid, kids) for pid, kids in procs)
            for part, procs in groups.items()}


def wrk(url, script, seconds, connections, env):
    out = subprocess.run(
        ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "30s", "--latency",
         "-s", os.path.join(LUA, script), url],
        capture_output=True, text=True, env=env).stdout
    total = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    non2xx = int(re.search(r"Non-2xx or 3xx responses: (\d+)", out).group(1)) \
        if "Non-2xx" in out else 0
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99ms = float(p99.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    return total, rate, non2xx, p99ms


def set_instances(cluster, count):
    """Stops app2 and app3 for one instance, starts them again for three."""
    if count == 3:
        cluster.run("up")
    else:
        for name in ("app2", "app3"):
            pid = cluster.status()[("app", name)][0]
            if pid:
                os.kill(pid, signal.SIGTERM)
    want = {"app1": 2, "app2": 2 if count == 3 else 0, "app3": 2 if count == 3 else 0}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if cluster.proxy_servers("http") == want:
            return
        time.sleep(0.2)
    raise RuntimeError("the front does not show %d instance(s): %s" % (
        count, cluster.proxy_servers("http")))


def throughput(cluster, token, tasks):
    seconds = int(os.environ.get("DURATION", "10"))
    connections = int(os.environ.get("CONNECTIONS", "64"))
    env = dict(os.environ, TOKEN=token, MAXID=str(tasks))
    front = "http://%s:%d" % cluster.front()
    _, app1_host, app1_port = cluster.status()[("app", "app1")]
    direct = "http://%s:%d" % (app1_host, app1_port)
    print("| setup | request | req/s | non-2xx | p99 ms | CPU us/req: instances | writer node "
          "| 2 other nodes | proxy | total | load before |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for count, url, label in ((1, direct, "1 instance, no HTTP front"), (1, front, "1 instance"),
                              (3, front, "3 instances")):
        set_instances(cluster, count)
        for kind, script in (("fetch", "get.lua"), ("create", "create.lua")):
            groups = parts(cluster)
            before_load = load()
            cpu0 = snapshot(groups)
            total, rate, non2xx, p99 = wrk(url, script, seconds, connections, env)
            cpu1 = snapshot(groups)
            per = {p: (cpu1[p] - cpu0[p]) * 1e6 / max(total, 1) for p in cpu0}
            print("| %s | %s | %.0f | %d | %.1f | %.0f | %.0f | %.0f | %.0f | %.0f | %s |" % (
                label, kind, rate, non2xx, p99, per["instances"], per["writer"], per["replicas"],
                per["proxy"], sum(per.values()), before_load), flush=True)


def resident_sizes(cluster):
    print()
    print("Resident memory after the runs: " + ", ".join(
        "%s %s %.0f MiB" % (role, name, rss_kib(pid) / 1024)
        for (role, name), (pid, _, _) in sorted(cluster.status().items())
        if pid is not None and (role, name) != ("proxy", "http")))


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def failover_gaps(cluster, token):
    rounds = int(os.environ.get("FAILOVERS", "3"))
    host, port = cluster.front()
    print()
    print("| round | writer killed | longest gap without a 200 (s) | first 200 after the kill (s) "
          "| documented failures | other answers | load before |")
    print("|---|---|---|---|---|---|---|")
    for r in range(1, rounds + 1):
        cluster.run("up")  # the node killed last time rejoins
        writer = cluster.writer()
        pid = cluster.status()[("db", writer)][0]
        before_load = load()
        out, at = creates_with_kill(host, port, token, 32, 4000, 1000, pid,
                                    lambda i: "gap %d %d" % (r, i))
        gap, first = gap_after(out, at)
        failed = [o for o in out if o.status != 200]
        documented = [o for o in failed if o.status in (500, 503)]
        print("| %d | %s | %.2f | %.2f | %d | %d | %s |" % (
            r, writer, gap, first, len(documented), len(failed) - len(documented), before_load),
            flush=True)
    cluster.run("up")


def main():
    cluster = Cluster(os.environ["TODO_CLUSTER_DIR"])
    tasks = int(os.environ.get("TASKS", "10000"))
    host, port = cluster.front()
    # The front takes an instance in only after its checks pass, which can be
    # a second or two after `up` returns.
    set_instances(cluster, 3)
    token = register_and_login(host, port, "bench@cluster.test")
    # Explicit ids 1..TASKS, so that get.lua's random ids all exist whatever
    # steps the cluster's auto-increment takes.
    cluster.node_sql(cluster.writer(), "INSERT INTO todo.to_dos (id, title, completed, created_at, "
                     "updated_at) SELECT seq, CONCAT('task number ', seq), seq %% 2, NOW(3), NOW(3) "
                     "FROM todo.seq_1_to_%d" % tasks)
    status, data, _ = Client(host, port, token).post("/api/todos/get/%d" % tasks)
    assert status == 200 and data["data"]["title"] == "task number %d" % tasks, (status, data)
    throughput(cluster, token, tasks)
    resident_sizes(cluster)
    failover_gaps(cluster, token)


if __name__ == "__main__":
    main()
