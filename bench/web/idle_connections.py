"""Holds many idle keep-alive connections to a server and reports its memory.

Each connection sends one GET / and reads its answer, then stays open and
silent. While all are held: the server's resident memory (VmRSS of the pid
given) and whether a fresh connection still gets GET / answered.

usage: idle_connections.py PORT SERVER_PID COUNT
"""
import resource
import selectors
import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def one_get(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(REQUEST)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n", 1)[0].decode(errors="replace")


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    before = rss_kib(pid)

    sel = selectors.DefaultSelector()
    conns = []
    answered = 0
    start = time.time()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(REQUEST)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns.append(s)
        # Keep the number of unanswered requests bounded.
        while len(conns) - answered > 500:
            answered += drain(sel)
    while answered < len(conns) and time.time() - start < 120:
        answered += drain(sel)
    time.sleep(1)
    held = rss_kib(pid)
    status = one_get(port)
    print(f"connections held: {len(conns)} (answered {answered})")
    print(f"server RSS before: {before / 1024:.1f} MiB")
    print(f"server RSS with {len(conns)} idle connections: {held / 1024:.1f} MiB")
    print(f"GET / on a fresh connection meanwhile: {status}")
    for s in conns:
        s.close()
    ok = answered == count and status.startswith("HTTP/1.1 200") and held < 100 * 1024
    sys.exit(0 if ok else 1)


def drain(sel):
    done = 0
    for key, _ in sel.select(timeout=1):
        s = key.fileobj
        data = s.recv(4096)
        if data.startswith(b"HTTP/1.1 200") or not data:
            done += 1
            sel.unregister(s)
    return done


if __name__ == "__main__":
    main()
