// HTTP requests from the tests to the service on 127.0.0.1 (the port of
// the service under test unless another is given).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace support {

struct Reply {
  long status = 0;  // 0: no reply (connection dropped or refused)
  std::string error;  // transport error text when status is 0
  std::map<std::string, std::string> headers;  // keys in lower case
  std::string body;
  std::string Header(const std::string& lower_case_name) const;
};

// The port of the service under test: the oldest support::Service alive
// (tests that run a second instance pass its port), chosen free when it was
// made, so that process tests run side by side. 0 as a port argument below
// means this one.
unsigned short ServicePort();

// One request; redirects are not followed.
Reply Fetch(const std::string& method, const std::string& target, const std::string& body = "",
            const std::vector<std::string>& headers = {},
            std::chrono::seconds timeout = std::chrono::seconds(120), unsigned short port = 0);

// "/webhook" with the secret of support::DefaultSettings.
std::string WebhookTarget();

// A webhook POST of the envelope JSON, form-encoded as the gateway sends it
// ("jsondata=" followed by the URL-encoded text), to WebhookTarget().
Reply PostEvent(const std::string& envelope_json, const std::vector<std::string>& headers = {},
                unsigned short port = 0);
// "+" for spaces, %XX for other reserved bytes.
std::string FormEncode(const std::string& text);

// Sends raw bytes over one TCP connection and returns everything the
// service answers until it closes the connection or the time is up. With
// half_close the sending side is shut after the bytes, as a client that
// gives up in the middle of a request does.
std::string RawExchange(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                        bool half_close = false);

}  // namespace support
