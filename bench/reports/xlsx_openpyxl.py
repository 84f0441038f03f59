"""openpyxl (write_only) writing the table xlsx_bench.cpp writes, measured the same way.

usage: /usr/bin/python3 xlsx_openpyxl.py ROWS OUTDIR
"""
import os
import sys
import time

import openpyxl

NOTES = ["call back", "done", "waiting for review", "urgent"]


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return -1


def make_table(rows):
    data = []
    for i in range(rows):
        data.append([
            float(i + 1),
            "user %d" % i,
            "user%d@example.com" % i,
            (i % 1000) / 8.0 + 0.1,
            i % 2 == 0,
            "2024-%02d-%02dT10:%02d:00Z" % (i % 12 + 1, i % 28 + 1, i % 60),
            # openpyxl takes no lists: the text form the service writes for one.
            "[t%d %d]" % (i % 7, i % 3),
            None if i % 3 == 0 else NOTES[i % 4],
        ])
    return data


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    out = (sys.argv[2] if len(sys.argv) > 2 else "/tmp") + "/bench-openpyxl.xlsx"
    headers = ["id", "name", "email", "score", "active", "created", "tags", "note"]
    base = status_kb("VmRSS")
    data = make_table(rows)
    with_table = status_kb("VmRSS")
    best = best_cpu = 1e9
    for _ in range(3):
        t0 = time.perf_counter()
        c0 = time.process_time()
        wb = openpyxl.Workbook(write_only=True)
        ws = wb.create_sheet("Sheet1")
        ws.append(headers)
        for row in data:
            ws.append(row)
        wb.save(out)
        best = min(best, time.perf_counter() - t0)
        best_cpu = min(best_cpu, time.process_time() - c0)
    peak = status_kb("VmHWM")
    table, extra = with_table - base, peak - with_table
    print("openpyxl write_only rows=%d cols=8  best of 3: %.1f ms wall, %.1f ms CPU  file %d kB  table %d kB  "
          "peak RSS over table +%d kB (%.2fx table)  peak RSS %d kB"
          % (rows, best * 1000, best_cpu * 1000, os.path.getsize(out) // 1024, table, extra,
             extra / table if table > 0 else 0.0, peak))


main()
