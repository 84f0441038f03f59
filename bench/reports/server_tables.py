"""Request bodies for the report endpoints, and the same tables for the
reference writers.

usage: /usr/bin/python3 server_tables.py excel ROWS OUT.json
       /usr/bin/python3 server_tables.py pdf ROWS OUT.json OUT.html
excel: ROWS x 8 mixed columns (number, two texts, fraction, boolean, date
text, list, null every third row); pdf: ROWS x 5 columns (a task listing).
"""
import html
import json
import sys

NOTES = ["call back", "done", "waiting for review", "urgent"]


def excel(rows):
    headers = ["id", "name", "email", "score", "active", "created", "tags", "note"]
    data = [[
        i + 1,
        "user %d" % i,
        "user%d@example.com" % i,
        (i % 1000) / 8.0 + 0.1,
        i % 2 == 0,
        "2024-%02d-%02dT10:%02d:00Z" % (i % 12 + 1, i % 28 + 1, i % 60),
        ["t%d" % (i % 7), i % 3],
        None if i % 3 == 0 else NOTES[i % 4],
    ] for i in range(rows)]
    return headers, data


def pdf(rows):
    headers = ["ID", "Title", "Completed", "Created", "Owner"]
    data = [[
        i + 1,
        "Task number %d: %s" % (i + 1, NOTES[i % 4]),
        i % 3 == 0,
        "2024-%02d-%02dT09:%02d:00Z" % (i % 12 + 1, i % 28 + 1, i % 60),
        "owner%d@example.com" % (i % 50),
    ] for i in range(rows)]
    return headers, data


def main():
    kind, rows, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    headers, data = (excel if kind == "excel" else pdf)(rows)
    with open(out, "w") as f:
        json.dump({"header": headers, "data": data, "fileName": "bench"}, f,
                  separators=(",", ":"))
    if kind == "pdf":
        with open(sys.argv[4], "w") as f:
            f.write('<html><body><table border="1"><tr>')
            f.write("".join("<th>%s</th>" % html.escape(h) for h in headers))
            f.write("</tr>\n")
            for row in data:
                f.write("<tr>" + "".join(
                    "<td>%s</td>" % html.escape("true" if v is True else "false" if v is False else str(v))
                    for v in row) + "</tr>\n")
            f.write("</table></body></html>\n")


main()
