-- wrk script: POST /webhook with a ReadReceipt event in the current
-- gateway's form (instanceName, jsonData, userID), as it sends it. The
-- service decodes it and prints nothing.
--   wrk -t2 -c32 -d20s -s bench/webhook.lua http://127.0.0.1:8081
wrk.method = "POST"
wrk.path = "/webhook"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "instanceName=Bench&jsonData=%7B%22event%22%3A%7B%22Chat%22%3A%225215512345678%40s.whatsapp.net%22%2C" ..
  "%22Sender%22%3A%225215512345678%40s.whatsapp.net%22%2C%22IsFromMe%22%3Afalse%2C%22IsGroup%22%3Afalse" ..
  "%2C%22BroadcastListOwner%22%3A%22%22%2C%22MessageIDs%22%3A%5B%223EB0C767D71D8E8B2B7F4A%22%5D%2C%22Ti" ..
  "mestamp%22%3A%222024-03-01T10%3A00%3A05-06%3A00%22%2C%22Type%22%3A%22read%22%7D%2C%22type%22%3A%22Re" ..
  "adReceipt%22%7D&userID=1"
