// A fixture for process tests about deliveries: the service against fresh
// databases on the shared MariaDB server and a stand-in gateway, with what
// a test asks of them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_gateway.hpp"
#include "support/mariadb.hpp"
#include "support/service.hpp"

namespace support {

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    dbs = SharedMariaDb().NewDatabases();
  }

  // The service on these databases and this gateway, with more settings.
  ServiceOptions Options(std::map<std::string, std::optional<std::string>> more = {}) const {
    ServiceOptions options{.env = {{"TRACKING_DSN", dbs->TrackingDsn()},
                                   {"CONTACTS_DSN", dbs->ContactsDsn()},
                                   {"GATEWAY_URL", gateway.URL()}}};
    for (auto& [k, v] : more) options.env[k] = v;
    return options;
  }

  // How many times a message's steps ran: each run asks for one avatar.
  std::size_t Runs() const { return gateway.Requests("/user/avatar").size(); }
  std::size_t ContactLists() const { return gateway.Requests("/user/contacts").size(); }

  // The deliveries table, a "chat message_id" line per row, in key order:
  // deliveries that race get their ids in any order.
  std::string DeliveryRows() const {
    std::string rows;
    for (const auto& row : dbs->QueryContacts("SELECT chat, message_id FROM deliveries ORDER BY chat, message_id")) {
      rows += *row[0] + " " + *row[1] + "\n";
    }
    return rows;
  }

  FakeGateway gateway;
  std::unique_ptr<Databases> dbs;
};

}  // namespace support
