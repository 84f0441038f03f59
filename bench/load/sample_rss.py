"""Samples a process's resident memory and thread count once a second.

    sample_rss.py PID SECONDS OUT

Writes "elapsed_s rss_kib threads" lines to OUT, the first at 0 s, on a
fixed one-second grid (no drift), until SECONDS have passed or PID ends.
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


def main():
    pid, seconds, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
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
            f.write(f"{tick} {rss} {threads}\n")
            f.flush()


if __name__ == "__main__":
    main()
