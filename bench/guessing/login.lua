-- POST /api/user/login, counting the answers by status.
--   MODE=guess:  one account (EMAIL), a new wrong password each time; a 401
--                is a hash spent on it, a 429 a guess refused before any hash.
--   MODE=others: ACCOUNTS accounts other1@example.com ... in turn, with the
--                right password (PASSWORD); from OTHERS_FROM when set.
--   MODE=owner:  the guessed account (EMAIL) with its right password
--                (OWNER_PASSWORD), from an address of its own (FORWARDED_FOR,
--                which the service trusts from the loopback proxy), one try
--                every OWNER_EVERY_MS (default 1000).
--   MODE=scan:   a new unknown e-mail each time; with SPREAD set, each from
--                an address of its own, so that no client's count is reached.
wrk.method = "POST"
wrk.path = "/api/user/login"
wrk.headers["Content-Type"] = "application/json"

local mode = os.getenv("MODE")
local email = os.getenv("EMAIL")
local accounts = tonumber(os.getenv("ACCOUNTS"))
local password = os.getenv("PASSWORD")
local spread = os.getenv("SPREAD") ~= nil and os.getenv("SPREAD") ~= ""
local threads = {}
n, c200, c401, c404, c429, c503, other = 0, 0, 0, 0, 0, 0, 0

if mode == "owner" then
  wrk.headers["X-Forwarded-For"] = os.getenv("FORWARDED_FOR")
elseif mode == "others" and os.getenv("OTHERS_FROM") then
  wrk.headers["X-Forwarded-For"] = os.getenv("OTHERS_FROM")
end

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function request()
  n = n + 1
  if mode == "guess" then
    return wrk.format(nil, nil, nil, '{"email":"' .. email .. '","password":"guess-' .. n .. '"}')
  elseif mode == "owner" then
    return wrk.format(nil, nil, nil, '{"email":"' .. email .. '","password":"' ..
      os.getenv("OWNER_PASSWORD") .. '"}')
  elseif mode == "scan" then
    local headers = nil
    if spread then
      -- (10 + thread).<n>: a fresh address for each of the thread's requests.
      local k = n % 16777216
      headers = {["Content-Type"] = "application/json", ["X-Forwarded-For"] =
        string.format("%d.%d.%d.%d", 10 + id, math.floor(k / 65536), math.floor(k / 256) % 256,
          k % 256)}
    end
    return wrk.format(nil, nil, headers, '{"email":"nobody-' .. id .. '-' .. n ..
      '@example.com","password":"x"}')
  end
  return wrk.format(nil, nil, nil, '{"email":"other' .. (n % accounts + 1) ..
    '@example.com","password":"' .. password .. '"}')
end

-- The owner tries now and then (OWNER_EVERY_MS apart), as a person does.
local ownerEvery = tonumber(os.getenv("OWNER_EVERY_MS") or "1000")
if mode == "owner" then
  function delay()
    return ownerEvery
  end
end

function response(status)
  if status == 200 then c200 = c200 + 1
  elseif status == 401 then c401 = c401 + 1
  elseif status == 404 then c404 = c404 + 1
  elseif status == 429 then c429 = c429 + 1
  elseif status == 503 then c503 = c503 + 1
  else other = other + 1 end
end

function done()
  local sum = {c200 = 0, c401 = 0, c404 = 0, c429 = 0, c503 = 0, other = 0}
  for _, t in ipairs(threads) do
    for k, _ in pairs(sum) do sum[k] = sum[k] + t:get(k) end
  end
  io.write(string.format("answers 200=%d 401=%d 404=%d 429=%d 503=%d other=%d\n",
    sum.c200, sum.c401, sum.c404, sum.c429, sum.c503, sum.other))
end
