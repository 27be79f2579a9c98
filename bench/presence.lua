-- wrk script: POST /webhook with a ChatPresence event (someone typing) in
-- the current gateway's form (instanceName, jsonData, userID), as it sends
-- it. The service decodes it and prints nothing.
--   wrk -t2 -c64 -d5s -s bench/presence.lua http://127.0.0.1:8081
wrk.method = "POST"
wrk.path = "/webhook"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "instanceName=Bench&jsonData=%7B%22event%22%3A%7B%22Chat%22%3A%225215512345678%40s.whatsapp.net%22%2C" ..
  "%22Sender%22%3A%225215512345678%40s.whatsapp.net%22%2C%22IsFromMe%22%3Afalse%2C%22IsGroup%22%3Afalse" ..
  "%2C%22BroadcastListOwner%22%3A%22%22%2C%22State%22%3A%22composing%22%2C%22Media%22%3A%22%22%7D%2C%22" ..
  "type%22%3A%22ChatPresence%22%7D&userID=1"
