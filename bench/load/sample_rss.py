"""Samples a process's resident memory and thread count once a second.

    sample_rss.py PID SECONDS OUT [DB_PORT]

Writes "elapsed_s rss_kib threads db_connections" lines to OUT, the first at
0 s, on a fixed one-second grid (no drift), until SECONDS have passed or PID
ends. db_connections counts established TCP connections to DB_PORT on this
host (the store pool's size, when the service is the only client); -1
without DB_PORT.
"""
import sys
import time


def read_status(pid):
    rss = threads = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def count_established(port):
    if port is None:
        return -1
    local = f":{port:04X}"
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            # Server side of each connection: local port is the store's; 01 is ESTABLISHED.
            if fields[1].endswith(local) and fields[3] == "01":
                n += 1
    return n


def main():
    pid, seconds, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    db_port = int(sys.argv[4]) if len(sys.argv) > 4 else None
    start = time.monotonic()
    with open(out, "w") as f:
        for tick in range(seconds + 1):
            delay = start + tick - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                rss, threads = read_status(pid)
            except OSError:
                break
            f.write(f"{tick} {rss} {threads} {count_established(db_port)}\n")
            f.flush()


if __name__ == "__main__":
    main()
