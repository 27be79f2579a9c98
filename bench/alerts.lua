-- wrk script for bench/alerts: POST /tracking/events with a new event.id
-- on every request (each thread its own range), shaped as the tracking
-- server forwards an SOS alarm of one of 200 devices. The secret header comes from
-- the environment (ALERTS_SECRET), never from the command line.
local counter = 0
local thread_base = 0
local threads = 0

function setup(thread)
  thread:set("thread_base", threads * 100000000)
  threads = threads + 1
end

function init(args)
  counter = 0
end

function request()
  counter = counter + 1
  local id = thread_base + counter
  -- Devices 101-300, each linked to a user of its own (see bench/alerts).
  local device = 101 + id % 200
  local body = '{"event":{"id":' .. id .. ',"attributes":{"alarm":"sos"},"deviceId":' .. device .. ',"type":"alarm",' ..
    '"eventTime":"2026-12-15T14:03:11.000+00:00","positionId":5555,"geofenceId":0,"maintenanceId":0},' ..
    '"position":{"id":5555,"attributes":{"ignition":true},"deviceId":1,"protocol":"gt06",' ..
    '"serverTime":"2026-12-15T14:03:11.000+00:00","deviceTime":"2026-12-15T14:03:10.000+00:00",' ..
    '"fixTime":"2026-12-15T14:03:10.000+00:00","outdated":false,"valid":true,"latitude":18.4861,' ..
    '"longitude":-69.9312,"altitude":12.0,"speed":43.2,"course":90.0,"address":null,"accuracy":0.0,' ..
    '"network":null,"geofenceIds":null},"device":{"id":1,"attributes":{},"groupId":0,"calendarId":0,' ..
    '"name":"Camion 1","uniqueId":"864893030000001","status":"online",' ..
    '"lastUpdate":"2026-12-15T14:03:11.000+00:00","positionId":5555,"phone":null,"model":null,' ..
    '"contact":null,"category":null,"disabled":false,"expirationTime":null}}'
  return wrk.format("POST", "/tracking/events",
    {["Content-Type"] = "application/json", ["X-Velomar-Secret"] = os.getenv("ALERTS_SECRET")}, body)
end
