-- POST /api/user/login with the benchmark user's e-mail and password
-- (EMAIL and PASSWORD from the environment).
wrk.method = "POST"
wrk.path = "/api/user/login"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"' .. os.getenv("EMAIL") .. '","password":"' .. os.getenv("PASSWORD") .. '"}'
