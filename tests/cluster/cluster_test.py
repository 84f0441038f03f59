"""Behaviour of the scale-out deployment that scripts/cluster starts: run by
scripts/test-cluster against a freshly started cluster (its directory in
TODO_CLUSTER_DIR). Each scenario prints one line; any failed check fails the
run. The scenarios run in order and leave the cluster whole for the next."""

import os
import re
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from cluster_lib import (Client, Cluster, creates_with_kill, gap_after,  # noqa: E402
                         register_and_login, run_load)

# How long the service waits to open a store connection: no request may take
# longer than that, plus a little for the proxy's own connect timeout.
CONNECT_TIMEOUT_S = 10.0
SLACK_S = 2.0

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("  FAILED: " + message, flush=True)
    return condition


def documented_failure(o):
    """The answers a create may get while the writer is replaced: the store
    failure of the create handler, or the overload answer."""
    if o.status == 500 and isinstance(o.data, dict):
        return o.data.get("responseMessage") == "Something went Wrong"
    if o.status == 503:
        return "Retry-After" in o.headers
    return False


def progress_lines(out):
    # Slow-statement entries of a loaded machine may come between the lines.
    return re.sub(r"\r\n\d{4}/\d{2}/\d{2} [^\n]*SLOW SQL[^\n]*\n[^\n]*\n", "", out)


def wait_for(predicate, timeout_s, step_s=0.1):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step_s)
    return predicate()


def rows(cluster, node):
    return cluster.node_sql(node, "SELECT id, title FROM todo.to_dos ORDER BY id")


def instances_started_together(cluster):
    """`up` started the three instances at once on an empty database."""
    print("instances started together on an empty database", flush=True)
    head = "host 127.0.0.1\nDatabase connected! 😊\nTRUE\nMigrated DB! 🎉\n"
    for app in ("app1", "app2", "app3"):
        out = open(os.path.join(cluster.dir, app, "stdout.log"), encoding="utf-8").read()
        check(progress_lines(out).startswith(head), "%s start-up lines: %r" % (app, out[:300]))
    check(cluster.node_sql("node1", "SHOW TABLES FROM todo") == "to_dos\nusers\n",
          "one set of tables")
    for (role, name), (pid, host, port) in cluster.status().items():
        if role == "app":
            status, _, _ = Client(host, port).post("/api/todos/get-all")
            check(status == 401, "%s serves (guard answers 401 without a token): %s" % (name, status))


def token_accepted_everywhere(cluster):
    print("a token issued by one instance is accepted by the others", flush=True)
    apps = {name: (host, port) for (role, name), (_, host, port) in cluster.status().items()
            if role == "app"}
    token = register_and_login(*apps["app1"], "token-%d@cluster.test" % os.getpid())
    status, created, _ = Client(*apps["app3"], token).post(
        "/api/todos/create", {"title": "made on app3"})
    check(status == 200, "create on app3 with app1's token: %s %s" % (status, created))
    for name in ("app2", "app3"):
        status, data, _ = Client(*apps[name], token).post(
            "/api/todos/get/%d" % created["data"]["id"])
        check(status == 200 and data["data"]["title"] == "made on app3",
              "%s reads the task with app1's token: %s %s" % (name, status, data))
    return token


def instance_killed_under_load(cluster, token):
    print("one service instance killed under load", flush=True)
    host, port = cluster.front()
    victim = cluster.status()[("app", "app2")][0]
    killed = {}

    def on_progress(done):
        if done == 300 and not killed:
            killed["at"] = time.monotonic()
            os.kill(victim, signal.SIGKILL)

    connections = 16
    outcomes = run_load(host, port, token, connections, 1500,
                        lambda i: ("/api/todos/create", {"title": "instance-kill-%d" % i}, i),
                        on_progress)
    kill_at = killed["at"]
    failed = [o for o in outcomes if o.status != 200]
    check(len(failed) <= connections,
          "only requests in flight on the killed instance fail: %d failed" % len(failed))
    late = [o for o in failed if o.start > kill_at + 3.0]
    check(not late, "requests sent 3 s after the kill still failed: %d, e.g. %s %s" % (
        len(late), late[0].status if late else "", late[0].data if late else ""))
    # The front notices by its checks (two failures, 1 s then 250 ms apart),
    # which may come after a fast load has already ended.
    check(wait_for(lambda: cluster.proxy_servers("http").get("app2") != 2, 5),
          "the front took app2 out")
    print("  %d of %d failed; the last failure began %.2f s after the kill" % (
        len(failed), len(outcomes),
        max((o.start - kill_at for o in failed), default=0.0)), flush=True)
    cluster.run("up")
    check(cluster.proxy_servers("http").get("app2") == 2, "app2 started again is back in the front")
    status, _, _ = Client(host, port, token).post("/api/todos/get-all")
    check(status == 200, "the first request after up is served: %s" % status)


def writer_killed_under_writes(cluster, token):
    print("writer node killed under 2,000 creates over 32 connections", flush=True)
    host, port = cluster.front()
    writer = cluster.writer()
    check(writer in ("node1", "node2", "node3"), "the front names a writer: %r" % writer)
    victim = cluster.status()[("db", writer)][0]
    prefix = "failover-%d-" % os.getpid()
    outcomes, kill_at = creates_with_kill(host, port, token, 32, 2000, 600, victim,
                                          lambda i: prefix + str(i))
    ok = [o for o in outcomes if o.status == 200]
    odd = [o for o in outcomes if o.status != 200 and not documented_failure(o)]
    check(not odd, "answers other than 200 and the documented failures: %d" % len(odd))
    for o in odd[:5]:
        print("    %s %s, sent %.2f s after the kill, took %.2f s" % (
            o.status, o.data, o.start - kill_at, o.end - o.start))
    longest = max(o.end - o.start for o in outcomes)
    check(longest <= CONNECT_TIMEOUT_S + SLACK_S,
          "a request took %.1f s, beyond the connect timeout" % longest)
    gap, resumed = gap_after(outcomes, kill_at)
    check(resumed <= 5.0, "200 answers resumed %.2f s after the kill" % resumed)
    print("  %d answered 200, %d documented failures, longest request %.2f s, 200s resumed "
          "%.2f s after the kill, longest gap without a 200 %.2f s" % (
              len(ok), len(outcomes) - len(ok) - len(odd), longest, resumed, gap), flush=True)

    # What the failed creates met, as the instances' statement logs say.
    texts = {}
    for app in ("app1", "app2", "app3"):
        log = open(os.path.join(cluster.dir, app, "stdout.log"), encoding="utf-8", errors="replace")
        for m in re.finditer(r"(Error \d+ \(\w+\): [^\n\x1b]*)", log.read()):
            texts[m.group(1)] = texts.get(m.group(1), 0) + 1
    for text, n in sorted(texts.items(), key=lambda kv: -kv[1])[:5]:
        print("    store failures: %d x %s" % (n, text[:100]))

    created = {o.data["data"]["id"]: o.data["data"]["title"] for o in ok}
    # Through the front: every create answered 200 is there, with its title.
    _, listed, _ = Client(host, port, token).post("/api/todos/get-all")
    stored = {t["id"]: t["title"] for t in (listed.get("data") or [])}
    missing = [i for i, title in created.items() if stored.get(i) != title]
    check(not missing, "creates answered 200 missing through the front: %d" % len(missing))
    titles = [t for t in stored.values() if t.startswith(prefix)]
    check(len(titles) == len(set(titles)), "no create was stored twice")
    # And on every surviving node, all the same rows.
    survivors = [n for n in ("node1", "node2", "node3") if n != writer]
    reference = rows(cluster, survivors[0])
    for node in survivors:
        have = dict(line.split("\t", 1) for line in rows(cluster, node).splitlines())
        missing = [i for i, title in created.items() if have.get(str(i)) != title]
        check(not missing, "%s lacks %d creates answered 200" % (node, len(missing)))
        check(rows(cluster, node) == reference, "%s holds the same rows as %s" % (node, survivors[0]))
    return writer, reference


def killed_node_rejoins(cluster, writer, reference):
    print("the killed node, started again, rejoins with the same rows", flush=True)
    new_writer = cluster.writer()
    cluster.run("up")
    check(rows(cluster, writer) == reference, "%s holds the same rows after rejoining" % writer)
    check(cluster.writer() == new_writer,
          "the front stays on %s when %s returns (one writer)" % (new_writer, writer))


def main():
    cluster = Cluster(os.environ["TODO_CLUSTER_DIR"])
    started = time.monotonic()
    only = sys.argv[1:]  # scenario names, for a quicker look at one
    if not only or "together" in only:
        instances_started_together(cluster)
    token = token_accepted_everywhere(cluster)
    if not only or "instance" in only:
        instance_killed_under_load(cluster, token)
    if not only or "writer" in only:
        writer, reference = writer_killed_under_writes(cluster, token)
        killed_node_rejoins(cluster, writer, reference)
    print("%s in %.0f s" % ("FAILED" if failures else "passed", time.monotonic() - started))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
