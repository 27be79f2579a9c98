-- wrk script: POST /webhook with chat messages "Hola " (trailing space: no
-- command matches) from a different sender on every request, so that each
-- runs the whole message pipeline: avatar, contact upsert, user lookup,
-- contact list. ROUND in the environment keeps senders distinct across runs.
-- Bodies are in the current gateway's form (instanceName, jsonData, userID,
-- keys sorted, "+" for spaces).
--   ROUND=1 wrk -t2 -c64 -d5s -s bench/pipeline.lua http://127.0.0.1:8081
local next_thread = 0
function setup(thread)
  thread:set("thread_id", next_thread)
  next_thread = next_thread + 1
end

local sent = 0
local round = tonumber(os.getenv("ROUND") or "0")

local function encode(text)
  return (text:gsub("[^%w%-_%.~ ]", function(c) return string.format("%%%02X", string.byte(c)) end):gsub(" ", "+"))
end

function request()
  sent = sent + 1
  local sender = string.format("52%02d%d%08d@s.whatsapp.net", round % 100, thread_id, sent)
  local envelope = '{"event":{"Info":{"Chat":"' .. sender .. '","Sender":"' .. sender ..
    '","IsFromMe":false,"IsGroup":false,"ID":"3EB0' .. thread_id .. sent ..
    '","Type":"text","PushName":"Bench","Timestamp":"2026-12-15T08:00:00-06:00"},' ..
    '"Message":{"conversation":"Hola "}},"type":"Message"}'
  return wrk.format("POST", "/webhook", {["Content-Type"] = "application/x-www-form-urlencoded"},
    "instanceName=Bench&jsonData=" .. encode(envelope) .. "&userID=1")
end
