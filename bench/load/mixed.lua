-- Mixed task traffic for wrk: 70 % reads of existing tasks, 20 % creates,
-- 10 % updates, every request with the bearer token and a JSON body.
-- Settings come from the environment (set by bench/load/run):
--   LOAD_TOKEN             access token of the seeded user
--   LOAD_MIN_ID, LOAD_MAX_ID   ids of the seeded tasks (all of them exist)
--   LOAD_MIX               optional "reads,creates,updates" percentages
--                          (default "70,20,10"), to look at one kind alone
-- Every answer outside 2xx is counted per status and printed at the end,
-- so that a run with failures says which ones.

local token = os.getenv("LOAD_TOKEN") or ""
local minId = tonumber(os.getenv("LOAD_MIN_ID") or "1")
local maxId = tonumber(os.getenv("LOAD_MAX_ID") or "1")
local mixReads, mixCreates = (os.getenv("LOAD_MIX") or "70,20,10"):match("^(%d+),(%d+),%d+$")
mixReads, mixCreates = tonumber(mixReads or 70), tonumber(mixCreates or 20)

local threads = {}

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

local headers = {
  ["Authorization"] = "Bearer " .. token,
  ["Content-Type"] = "application/json",
}
-- Globals, not locals: done() reads them from each thread through thread:get.
counter = 0
bad = {}
badTotal = 0
kinds = { get = 0, create = 0, update = 0 }

function init(args)
  -- Distinct streams per thread: both threads must not replay one sequence.
  math.randomseed(os.time() * 1000 + tid)
end

function request()
  counter = counter + 1
  local roll = math.random(100)
  local id = math.random(minId, maxId)
  if roll <= mixReads then
    kinds.get = kinds.get + 1
    return wrk.format("POST", "/api/todos/get/" .. id, headers, "{}")
  elseif roll <= mixReads + mixCreates then
    kinds.create = kinds.create + 1
    return wrk.format("POST", "/api/todos/create", headers,
      string.format('{"title":"load task %d-%d","completed":false}', tid, counter))
  else
    kinds.update = kinds.update + 1
    local done = (counter % 2 == 0) and "true" or "false"
    return wrk.format("POST", "/api/todos/update/" .. id, headers,
      string.format('{"title":"updated %d-%d","completed":%s}', tid, counter, done))
  end
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    badTotal = badTotal + 1
    bad[status] = (bad[status] or 0) + 1
  end
end

function done(summary, latency, requests)
  local sent = { get = 0, create = 0, update = 0 }
  local statuses = {}
  local total = 0
  for _, t in ipairs(threads) do
    total = total + (t:get("badTotal") or 0)
    local k = t:get("kinds")
    for name, n in pairs(k) do sent[name] = sent[name] + n end
    for status, n in pairs(t:get("bad")) do
      statuses[status] = (statuses[status] or 0) + n
    end
  end
  io.write(string.format("mix sent: get %d, create %d, update %d\n",
    sent.get, sent.create, sent.update))
  io.write(string.format("non-2xx answers: %d\n", total))
  for status, n in pairs(statuses) do
    io.write(string.format("  status %d: %d\n", status, n))
  end
end
