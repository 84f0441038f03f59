-- POST /api/user/login, counting the answers by status.
--   MODE=guess:  one account (EMAIL), a new wrong password each time; a 401
--                is a hash spent on it, a 429 a guess refused before any hash.
--   MODE=others: ACCOUNTS accounts other1@example.com ... in turn, with the
--                right password (PASSWORD).
wrk.method = "POST"
wrk.path = "/api/user/login"
wrk.headers["Content-Type"] = "application/json"

local guess = os.getenv("MODE") == "guess"
local email = os.getenv("EMAIL")
local accounts = tonumber(os.getenv("ACCOUNTS"))
local password = os.getenv("PASSWORD")
local threads = {}
n, c200, c401, c429, c503, other = 0, 0, 0, 0, 0, 0

function setup(thread)
  table.insert(threads, thread)
end

function request()
  n = n + 1
  if guess then
    return wrk.format(nil, nil, nil, '{"email":"' .. email .. '","password":"guess-' .. n .. '"}')
  end
  return wrk.format(nil, nil, nil, '{"email":"other' .. (n % accounts + 1) ..
    '@example.com","password":"' .. password .. '"}')
end

function response(status)
  if status == 200 then c200 = c200 + 1
  elseif status == 401 then c401 = c401 + 1
  elseif status == 429 then c429 = c429 + 1
  elseif status == 503 then c503 = c503 + 1
  else other = other + 1 end
end

function done()
  local sum = {c200 = 0, c401 = 0, c429 = 0, c503 = 0, other = 0}
  for _, t in ipairs(threads) do
    for k, _ in pairs(sum) do sum[k] = sum[k] + t:get(k) end
  end
  io.write(string.format("answers 200=%d 401=%d 429=%d 503=%d other=%d\n",
    sum.c200, sum.c401, sum.c429, sum.c503, sum.other))
end
