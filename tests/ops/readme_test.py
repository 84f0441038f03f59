#!/usr/bin/python3
"""The README's first requests run as written against the real service on
port 8000 (as `scripts/run` serves it): its curl lines register, log in,
create and list, and the answers are the ones the README shows. And the
database the operations guide's SQL example creates keeps any Unicode
title, where a database made with the server's upstream default (latin1)
refuses one.

    readme_test.py BINARY README OPERATIONS   (run by ctest; needs the TODO_TEST_DB_* variables)
"""

import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service, run_sql, test_db  # noqa: E402

BINARY = README = OPERATIONS = None
TITLE = "日本語 😊 café"


def section(path, heading):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n" + heading + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def commands(block):
    """The shell commands of a code block, continuation lines joined."""
    out, current = [], ""
    for line in block.splitlines():
        if not current and (not line.strip() or line.lstrip().startswith("#")):
            continue
        current += line[:-1] + " " if line.endswith("\\") else line
        if not line.endswith("\\"):
            out.append(current)
            current = ""
    return out


class FirstRequest(unittest.TestCase):
    def test_the_curl_lines_work_as_written(self):
        text = section(README, "## A first request")
        block = re.search(r"```sh\n(.*?)```", text, re.S).group(1)
        lines = commands(block)
        self.assertEqual(sum(l.startswith("curl ") for l in lines), 4, lines)
        with Service(BINARY, prefix="readme") as svc:
            env = dict(os.environ)
            answers = []
            for line in lines:
                if line.startswith("TOKEN="):
                    # The README asks the reader to copy the log-in's token.
                    env["TOKEN"] = answers[-1]["token"]
                    continue
                done = subprocess.run(["bash", "-c", line], env=env, capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual(done.returncode, 0, (line, done.stderr))
                answers.append(json.loads(done.stdout))
            register, login, create, listed = answers
            for answer in answers:
                self.assertEqual(answer["responseCode"], 1, answer)
            self.assertIn("token", login)
            self.assertEqual(create["data"]["title"], "Write the README")
            self.assertEqual([t["title"] for t in listed["data"]], ["Write the README"])
            # The list's answer has the shape the README prints.
            shown = json.loads(re.search(r"```json\n(.*?)\n```", text, re.S).group(1))
            self.assertEqual(set(listed), set(shown))
            self.assertEqual(set(listed["data"][0]), set(shown["data"][0]))
            self.assertEqual(listed["responseMessage"], shown["responseMessage"])
            # And without the token, the 401 it quotes.
            status, _, body = svc.request("POST", "/api/todos/get-all")
            self.assertEqual(status, 401)
            self.assertIn("`%s`" % body.decode(), text)

    def test_the_sql_example_keeps_unicode_titles(self):
        sql = re.search(r"```sql\n\s*(CREATE DATABASE todo[^;]*;)", section(OPERATIONS, "## Installing"))
        self.assertIsNotNone(sql, "no CREATE DATABASE in the operations guide's example")
        name = "readme_%d" % os.getpid()
        cases = [(sql.group(1).replace(" todo", " `%s_doc`" % name, 1), 200),
                 ("CREATE DATABASE `%s_default` CHARACTER SET latin1;" % name, 500)]
        for create, status in cases:
            with self.subTest(create=create):
                database = re.search(r"`(\w+)`", create).group(1)
                run_sql(create)
                try:
                    db = dict(test_db(), database=database)
                    with Service(BINARY, prefix="readme-sql", db=db) as svc:
                        token = svc.login_token()
                        got, _ = svc.post_json("/api/todos/create", {"title": TITLE}, token)
                        self.assertEqual(got, status)
                finally:
                    run_sql("DROP DATABASE `%s`" % database)


if __name__ == "__main__":
    BINARY, README, OPERATIONS = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
