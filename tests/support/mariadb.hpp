// A real MariaDB server for tests: its own data folder and a free port on
// 127.0.0.1, the tracking layout and the contacts schema in fresh databases,
// a read-only tracking account and a contacts account with the rights the
// service is documented to need on its own database (SELECT, INSERT,
// UPDATE, DELETE, CREATE; its password holds "@" and ":").
//
// How tests get a server:
// - SharedMariaDb(): under ctest, the fixture tests mariadb.start and
//   mariadb.stop (tests/CMakeLists.txt) run one server for the whole run and
//   leave its address in <build>/mariadb-shared/address; every test process
//   attaches to it. Run directly (without ctest), a test process starts a
//   private server of its own instead (about 2 s: mariadb-install-db and
//   start-up), removed when the process ends.
// - MariaDb::StartPrivate(): a server owned by one test, for tests that stop,
//   restart or freeze it.
// Each test takes its own databases (NewDatabases), so tests running in
// parallel on the shared server do not meet. Setup failures throw
// std::runtime_error, which fails the test with its text.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Result cells as text; NULL is nullopt.
using DbRow = std::vector<std::optional<std::string>>;
using DbTable = std::vector<DbRow>;

class MariaDb;

// Accounts made on every test server.
inline constexpr std::string_view kTrackingUser = "zel_reader";
inline constexpr std::string_view kTrackingPassword = "zel-Read0nly";
inline constexpr std::string_view kContactsUser = "velomar_book";
inline constexpr std::string_view kContactsPassword = "b@ok:p@ss:w0rd";

// One test's tracking database (the platform's layout, schema/tracking-
// layout.sql) and contacts database (schema/contactos.sql); dropped when
// the object goes.
class Databases {
 public:
  Databases(MariaDb& server, std::string tracking, std::string contacts);
  ~Databases();
  Databases(const Databases&) = delete;
  Databases& operator=(const Databases&) = delete;

  const std::string& Tracking() const { return tracking_; }
  const std::string& Contacts() const { return contacts_; }
  // Connection strings of the two accounts over TCP; params as after "?".
  std::string TrackingDsn(std::string_view params = "timeout=10s") const;
  std::string ContactsDsn(std::string_view params = "timeout=10s") const;
  // Statements as the administrator in each database.
  void ExecTracking(std::string_view sql) const;
  void ExecContacts(std::string_view sql) const;
  DbTable QueryTracking(std::string_view sql) const;
  DbTable QueryContacts(std::string_view sql) const;

 private:
  MariaDb& server_;
  std::string tracking_;
  std::string contacts_;
};

class MariaDb {
 public:
  // A new server in a new folder under /tmp, owned by the caller: stopped
  // and removed with the object (and killed if this process dies).
  static std::unique_ptr<MariaDb> StartPrivate();
  // A server in dir that outlives this process (the ctest fixture).
  static std::unique_ptr<MariaDb> StartDetached(const std::filesystem::path& dir);
  // The server described by an address file, if it answers; not owned.
  static std::unique_ptr<MariaDb> Attach(const std::filesystem::path& address_file);

  ~MariaDb();
  MariaDb(const MariaDb&) = delete;
  MariaDb& operator=(const MariaDb&) = delete;

  unsigned short Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }

  // Connection string for an account over TCP to this server.
  std::string Dsn(std::string_view user, std::string_view password, std::string_view database,
                  std::string_view params = "timeout=10s") const;
  // Statements as the administrator (several separated by ";" allowed);
  // database may be empty.
  void Exec(std::string_view database, std::string_view sql) const;
  DbTable Query(std::string_view database, std::string_view sql) const;

  // Fresh databases for one test.
  std::unique_ptr<Databases> NewDatabases();

  // Server process control (owned servers only).
  void Stop();    // SIGTERM and wait; the port stops answering
  void Start();   // again on the same folder and port
  void Pause();   // SIGSTOP: connections stay open, nothing answers
  void Resume();  // SIGCONT

  // Writes the address file read by Attach.
  void WriteAddress(const std::filesystem::path& file) const;
  // Stops the server named by an address file and removes its folder.
  static void StopDetached(const std::filesystem::path& address_file);

 private:
  MariaDb() = default;
  void Install();
  void Launch(bool detached);
  void WaitReady();
  void CreateAccounts();

  std::filesystem::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  bool owned_ = false;
  bool paused_ = false;
};

// The server of this test run (see above).
MariaDb& SharedMariaDb();

// <build>/mariadb-shared/address
std::filesystem::path SharedAddressFile();

}  // namespace support
