-- POST /api/todos/create with a bearer token (TOKEN from the environment).
wrk.method = "POST"
wrk.path = "/api/todos/create"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"title":"benchmark task","completed":false}'
