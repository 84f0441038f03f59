-- POST /api/todos/get/:id with a bearer token, on a random id in 1..MAXID.
-- TOKEN and MAXID come from the environment.
local token = os.getenv("TOKEN")
local maxid = tonumber(os.getenv("MAXID") or "10000")
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer " .. token
wrk.headers["Content-Type"] = "application/json"
wrk.body = ""

-- Request texts are made once per thread; choosing one per call stays cheap.
local requests = {}
function init(args)
  math.randomseed(os.time() + math.floor(os.clock() * 1000000))
  for i = 1, 4096 do
    requests[i] = wrk.format(nil, "/api/todos/get/" .. math.random(1, maxid))
  end
end

local n = 0
function request()
  n = n % #requests + 1
  return requests[n]
end
