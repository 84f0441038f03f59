"""The reference for POST /api/report/generate-excel: the same request body
decoded and written as a workbook by openpyxl in write_only mode.

usage: /usr/bin/python3 server_openpyxl.py BODY.json OUT.xlsx
"""
import json
import sys

import openpyxl


def cell(v):
    # openpyxl takes no lists: the text form the service writes for one.
    if isinstance(v, list):
        return "[" + " ".join(str(x) for x in v) + "]"
    return v


def main():
    with open(sys.argv[1]) as f:
        body = json.load(f)
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Sheet1")
    ws.append(body["header"])
    for row in body["data"]:
        ws.append([cell(v) for v in row])
    wb.save(sys.argv[2])


main()
