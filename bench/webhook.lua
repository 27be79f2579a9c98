-- wrk script: POST /webhook with a form-encoded ReadReceipt event, as the
-- gateway sends it. The service decodes it and prints nothing.
--   wrk -t2 -c32 -d20s -s bench/webhook.lua http://127.0.0.1:8081
wrk.method = "POST"
wrk.path = "/webhook"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "jsondata=%7B%22type%22%3A%22ReadReceipt%22%2C%22state%22%3A%22%22%2C%22event%22%3A%7B" ..
  "%22Chat%22%3A%225215512345678%40s.whatsapp.net%22%2C%22Sender%22%3A%225215512345678%40s.whatsapp.net%22%2C" ..
  "%22IsFromMe%22%3Afalse%2C%22IsGroup%22%3Afalse%2C%22BroadcastListOwner%22%3A%22%22%2C" ..
  "%22MessageIDs%22%3A%5B%223EB0C767D71D8E8B2B7F4A%22%5D%2C%22Timestamp%22%3A%222024-03-01T10%3A00%3A05-06%3A00%22%2C" ..
  "%22Type%22%3A%22read%22%7D%7D"
