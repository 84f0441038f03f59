"""Prepares the load run against a fresh service: registers a user, logs in
and creates tasks over one keep-alive connection. Prints shell assignments
LOAD_TOKEN, LOAD_MIN_ID and LOAD_MAX_ID for the wrk script.

    seed.py HOST:PORT TASKS
"""
import http.client
import json
import secrets
import sys


def call(conn, path, body, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request("POST", path, json.dumps(body), headers)
    answer = conn.getresponse()
    text = answer.read()
    if answer.status != 200:
        sys.exit(f"{path}: status {answer.status}: {text[:300]!r}")
    return json.loads(text)


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    tasks = int(sys.argv[2])
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    email = f"load-{secrets.token_hex(4)}@example.com"
    password = secrets.token_urlsafe(12)
    call(conn, "/api/user/create",
         {"first_name": "Load", "last_name": "Runner", "email": email, "password": password})
    token = call(conn, "/api/user/login", {"email": email, "password": password})["token"]
    ids = []
    for i in range(tasks):
        created = call(conn, "/api/todos/create",
                       {"title": f"seeded task {i}", "completed": i % 3 == 0}, token)
        ids.append(created["data"]["id"])
    # The wrk script draws ids from a range: it must hold no gaps.
    if ids != list(range(ids[0], ids[0] + tasks)):
        sys.exit("seeded task ids are not consecutive")
    probe = call(conn, f"/api/todos/get/{ids[-1]}", {}, token)
    if probe["data"]["id"] != ids[-1]:
        sys.exit("read-back of the last seeded task failed")
    print(f"LOAD_TOKEN={token}")
    print(f"LOAD_MIN_ID={ids[0]}")
    print(f"LOAD_MAX_ID={ids[-1]}")


if __name__ == "__main__":
    main()
