// Private MariaDB servers for tests.
#include "support/mariadb.hpp"

#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/paths.hpp"
#include "support/service.hpp"

namespace support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file throws, while an empty one gives an empty string.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("mariadb: " + what); }

// Runs a program and waits; its exit status.
int Run(const std::vector<std::string>& argv, const fs::path& log) {
  const pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    FILE* out = std::fopen(log.c_str(), "w");
    // Both output streams go to the log, which Install quotes when the program fails. If the log
    // cannot be opened, the child keeps the streams it inherited.
    if (out != nullptr) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached just when execvp fails, for instance because the program is not on the PATH. _exit
    // skips the exit handlers and the stdio buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit status and gives -1, which a caller's test for
  // non-zero also catches.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The administrator's connection: root over the server's socket.
struct Admin {
  // Null after a failed quiet connection, which is how Attach and WaitReady see that no server
  // answers. Run must not be called then.
  MYSQL* handle = nullptr;
  Admin(const fs::path& socket, std::string_view database, bool quiet = false) {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    handle = mysql_init(nullptr);
    // In seconds, for connecting and for each read. A statement that stays silent longer than this
    // fails with an error instead of hanging the test.
    const unsigned timeout = 10;
    mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const std::string db(database);
    if (mysql_real_connect(handle, "localhost", "root", "", db.empty() ? nullptr : db.c_str(), 0,
                           socket.c_str(), CLIENT_MULTI_STATEMENTS) == nullptr) {
      // The message is copied before mysql_close because it lives inside the handle. The handle is
      // closed by hand since the destructor does not run when a constructor throws.
      const std::string error = mysql_error(handle);
      mysql_close(handle);
      handle = nullptr;
      if (!quiet) Fail("admin connection: " + error);
    }
  }
  ~Admin() {
    if (handle != nullptr) mysql_close(handle);
  }
  // Runs every statement of the text; the rows of the last one that has any.
  DbTable Run(std::string_view sql) {
    // This reports an error in the first statement; errors in later ones come up through
    // mysql_next_result below. Statements before a failing one have already taken effect.
    if (mysql_real_query(handle, sql.data(), sql.size()) != 0) {
      Fail(std::string(mysql_error(handle)) + " in: " + std::string(sql.substr(0, 200)));
    }
    DbTable table;
    for (;;) {
      if (MYSQL_RES* result = mysql_store_result(handle)) {
        // Each result set replaces the one before. A SELECT followed by an INSERT keeps the
        // SELECT's rows, while a last SELECT without rows leaves the table empty.
        table.clear();
        const unsigned columns = mysql_num_fields(result);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
          const unsigned long* lengths = mysql_fetch_lengths(result);
          DbRow cells;
          for (unsigned i = 0; i < columns; ++i) {
            // SQL NULL becomes nullopt, distinct from an empty string. The explicit length keeps
            // cells that contain NUL bytes whole.
            if (row[i] == nullptr) cells.emplace_back(std::nullopt);
            else cells.emplace_back(std::string(row[i], lengths[i]));
          }
          table.push_back(std::move(cells));
        }
        mysql_free_result(result);
      } else if (mysql_field_count(handle) != 0) {
        Fail(mysql_error(handle));
      }
      // 0 means another result follows, -1 that there are no more, and a positive value that the
      // next statement failed.
      const int more = mysql_next_result(handle);
      if (more > 0) Fail(std::string(mysql_error(handle)) + " in: " + std::string(sql.substr(0, 200)));
      if (more < 0) break;
    }
    return table;
  }
};

std::atomic<unsigned> database_counter{0};

// Running (a process that ended but was not reaped yet does not count).
bool Alive(pid_t pid) {
  // Signal 0 tests for existence and also succeeds for a zombie, so the state has to be read from
  // /proc as well.
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or ")", so the search
  // runs from the end. In "123 (mariadbd) Z 1" the state is two characters after the last ")". A
  // stat file that cannot be read counts as running.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

}  // namespace

//---------------------------------------------------------------------------
// Databases

Databases::Databases(MariaDb& server, std::string tracking, std::string contacts)
    : server_(server), tracking_(std::move(tracking)), contacts_(std::move(contacts)) {}

Databases::~Databases() {
  // An exception leaving a destructor would end the test process, so a failed connection or DROP
  // is swallowed.
  try {
    server_.Exec("", "DROP DATABASE IF EXISTS `" + tracking_ + "`; DROP DATABASE IF EXISTS `" +
                         contacts_ + "`");
  } catch (const std::exception&) {
    // The server may be stopped by the test; its folder goes with it.
  }
}

std::string Databases::TrackingDsn(std::string_view params) const {
  return server_.Dsn(kTrackingUser, kTrackingPassword, tracking_, params);
}
std::string Databases::ContactsDsn(std::string_view params) const {
  return server_.Dsn(kContactsUser, kContactsPassword, contacts_, params);
}
void Databases::ExecTracking(std::string_view sql) const { server_.Exec(tracking_, sql); }
void Databases::ExecContacts(std::string_view sql) const { server_.Exec(contacts_, sql); }
DbTable Databases::QueryTracking(std::string_view sql) const { return server_.Query(tracking_, sql); }
DbTable Databases::QueryContacts(std::string_view sql) const { return server_.Query(contacts_, sql); }

//---------------------------------------------------------------------------
// Server

std::unique_ptr<MariaDb> MariaDb::StartPrivate() {
  std::unique_ptr<MariaDb> server(new MariaDb);
  char pattern[] = "/tmp/velomar-mariadb-XXXXXX";
  // mkdtemp writes the final name into the pattern itself, which is why it is a char array and is
  // read again below.
  if (mkdtemp(pattern) == nullptr) Fail("cannot create a temporary folder");
  server->dir_ = pattern;
  // Set before the steps that can throw, so that when one of them fails the destructor stops the
  // server and removes the folder.
  server->owned_ = true;
  server->Install();
  server->port_ = FreePort();
  server->Launch(false);
  server->WaitReady();
  server->CreateAccounts();
  return server;
}

std::unique_ptr<MariaDb> MariaDb::StartDetached(const fs::path& dir) {
  std::unique_ptr<MariaDb> server(new MariaDb);
  // Whatever the folder held before is lost; a detached server starts from a fresh copy of the
  // template.
  fs::remove_all(dir);
  fs::create_directories(dir);
  server->dir_ = dir;
  server->Install();
  server->port_ = FreePort();
  server->Launch(true);
  server->WaitReady();
  server->CreateAccounts();
  return server;
}

std::unique_ptr<MariaDb> MariaDb::Attach(const fs::path& address_file) {
  std::ifstream in(address_file);
  if (!in) return nullptr;
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first "=", so a folder name that contains one survives. Lines without
    // "=" are ignored.
    if (const auto eq = line.find('='); eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  std::unique_ptr<MariaDb> server(new MariaDb);
  try {
    // A missing key makes at() throw and a value that is not a number makes stoi throw. Both are
    // treated like a missing file.
    server->dir_ = values.at("dir");
    server->port_ = static_cast<unsigned short>(std::stoi(values.at("port")));
    server->pid_ = std::stoi(values.at("pid"));
  } catch (const std::exception&) {
    return nullptr;
  }
  // The address file can outlive its server, so the address counts only if root can connect now.
  Admin probe(server->dir_ / "mysqld.sock", "", true);
  if (probe.handle == nullptr) return nullptr;
  return server;
}

MariaDb::~MariaDb() {
  // An attached or detached server is left running, with its folder, for other processes to use.
  if (!owned_) return;
  try {
    Stop();
  } catch (const std::exception&) {
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// mariadb-install-db takes seconds on a busy machine, so it runs once per
// build folder into a template that every new server copies.
void MariaDb::Install() {
  const fs::path root = fs::path(VELOMAR_BUILD_DIR) / "mariadb-template";
  const fs::path template_data = root / "data";
  fs::create_directories(root);
  // A flock lock belongs to the open file description, and a child that inherited the descriptor
  // would go on holding it. O_CLOEXEC closes it in the programs started from here.
  const int lock = open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) Fail("cannot open the template lock");
  flock(lock, LOCK_EX);
  // The folder appears under this name through the rename below, once the install has succeeded,
  // so its existence means it is complete. A staging folder left by an interrupted run is removed
  // first.
  if (!fs::exists(template_data)) {
    const fs::path staging = root / "staging";
    fs::remove_all(staging);
    // The "normal" method gives root an empty password over the socket, which is what Admin logs
    // in with.
    const int status =
        Run({"mariadb-install-db", "--no-defaults", "--datadir=" + staging.string(),
             "--user=root", "--auth-root-authentication-method=normal", "--skip-test-db",
             "--skip-name-resolve", "--innodb-log-file-size=8M", "--innodb-buffer-pool-size=16M"},
            root / "install.log");
    if (status != 0) {
      close(lock);
      Fail("mariadb-install-db failed: " + ReadFile(root / "install.log"));
    }
    fs::rename(staging, template_data);
  }
  std::error_code error;
  // Copied while the lock is held. The error code form lets the lock be released before the
  // failure is reported.
  fs::copy(template_data, dir_ / "data", fs::copy_options::recursive, error);
  close(lock);
  if (error) Fail("cannot copy the data folder: " + error.message());
}

void MariaDb::Launch(bool detached) {
  const std::vector<std::string> argv = {
      "mariadbd", "--no-defaults", "--user=root",
      "--datadir=" + (dir_ / "data").string(), "--socket=" + (dir_ / "mysqld.sock").string(),
      "--pid-file=" + (dir_ / "mysqld.pid").string(), "--log-error=" + (dir_ / "server.log").string(),
      "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--skip-name-resolve",
      "--skip-log-bin", "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M",
      "--innodb-flush-log-at-trx-commit=2", "--max-connections=500"};
  const pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    if (detached) {
      // A new session separates the server from the terminal of the process that started it, and
      // the second fork leaves it without that parent.
      setsid();
      // The fixture process ends at once; this grandchild carries on.
      if (fork() != 0) _exit(0);
    } else {
      // The kernel kills the server when its parent ends, even after a crash that runs no
      // destructors. For Linux the parent is the thread that forked, so the thread that launches a
      // private server has to live as long as the server is needed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    // The server's own messages go to server.log through --log-error, so its standard streams can
    // be dropped.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (detached) {
    int status = 0;
    // This reaps the intermediate child, which exits at once. Its pid is not the server's, so it
    // is not kept.
    waitpid(pid, &status, 0);
    pid_ = -1;  // known from the pid file once ready
  } else {
    pid_ = pid;
  }
}

void MariaDb::WaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A private server is a direct child, so its early end is noticed here at once. A detached one
    // is not, and its failure shows when the 60 s are over.
    if (owned_ && pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the process, so the number may be given to another one; clearing it
        // keeps Stop from signalling that.
        pid_ = -1;
        Fail("mariadbd ended at start: " + ReadFile(dir_ / "server.log"));
      }
    }
    Admin probe(dir_ / "mysqld.sock", "", true);
    if (probe.handle != nullptr) {
      // Needed for a detached server, whose pid Launch could not know. mariadbd writes it to the
      // file named by --pid-file.
      if (pid_ <= 0) pid_ = std::stoi(ReadFile(dir_ / "mysqld.pid"));
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  Fail("mariadbd did not answer within 60 s");
}

void MariaDb::CreateAccounts() {
  std::string sql;
  // MariaDB treats the same user name at two hosts as two accounts, so both are created here and
  // NewDatabases grants to both.
  for (const char* host : {"%", "localhost"}) {
    sql += "CREATE USER IF NOT EXISTS '" + std::string(kTrackingUser) + "'@'" + host +
           "' IDENTIFIED BY '" + std::string(kTrackingPassword) + "';";
    sql += "CREATE USER IF NOT EXISTS '" + std::string(kContactsUser) + "'@'" + host +
           "' IDENTIFIED BY '" + std::string(kContactsPassword) + "';";
  }
  Exec("", sql);
}

std::string MariaDb::Dsn(std::string_view user, std::string_view password,
                         std::string_view database, std::string_view params) const {
  std::string dsn = std::string(user) + ":" + std::string(password) + "@tcp(127.0.0.1:" +
                    std::to_string(port_) + ")/" + std::string(database);
  if (!params.empty()) dsn += "?" + std::string(params);
  return dsn;
}

void MariaDb::Exec(std::string_view database, std::string_view sql) const {
  // Each call opens its own connection and closes it at the end of the statement, so session
  // variables, temporary tables and open transactions do not carry over to the next call.
  Admin(dir_ / "mysqld.sock", database).Run(sql);
}

DbTable MariaDb::Query(std::string_view database, std::string_view sql) const {
  return Admin(dir_ / "mysqld.sock", database).Run(sql);
}

std::unique_ptr<Databases> MariaDb::NewDatabases() {
  // The counter starts at 0 in each process, so the pid is needed as well to keep apart test
  // processes that share one server. Process 4711 gets tracking_4711_0 first, then
  // tracking_4711_1.
  const std::string suffix =
      std::to_string(getpid()) + "_" + std::to_string(database_counter.fetch_add(1));
  const std::string tracking = "tracking_" + suffix;
  const std::string contacts = "contacts_" + suffix;
  Exec("", "CREATE DATABASE `" + tracking + "` CHARACTER SET utf8mb4; CREATE DATABASE `" +
               contacts + "` CHARACTER SET utf8mb4");
  // Made before the schemas are loaded, so that a failing script drops both databases again
  // through the destructor.
  auto databases = std::make_unique<Databases>(*this, tracking, contacts);
  Exec(tracking, ReadFile(SourceDir() / "schema" / "tracking-layout.sql"));
  Exec(contacts, ReadFile(SourceDir() / "schema" / "contactos.sql"));
  // The tracking account can just read, so a write through its DSN is refused by the server; tests
  // fill those tables through ExecTracking, which runs as root.
  Exec("", "GRANT SELECT ON `" + tracking + "`.* TO '" + std::string(kTrackingUser) +
               "'@'%', '" + std::string(kTrackingUser) + "'@'localhost';" +
               "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE ON `" + contacts + "`.* TO '" +
               std::string(kContactsUser) + "'@'%', '" + std::string(kContactsUser) +
               "'@'localhost'");
  return databases;
}

void MariaDb::Stop() {
  if (pid_ <= 0) return;
  // A stopped process does not act on SIGTERM until it is continued, so without this the wait
  // below would not end.
  if (paused_) Resume();
  kill(pid_, SIGTERM);
  // A child must be reaped with waitpid. An attached server belongs to another parent, so its end
  // can only be polled for.
  if (owned_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    while (Alive(pid_)) std::this_thread::sleep_for(20ms);
  }
  // Clearing the pid makes a second Stop do nothing and lets Start launch again.
  pid_ = -1;
}

void MariaDb::Start() {
  if (pid_ > 0) return;
  // The folder and port are unchanged, so the data and the DSNs handed out before Stop remain
  // valid.
  Launch(false);
  WaitReady();
}

namespace {

// Whether every thread of the process has stopped: kill(SIGSTOP) returns
// before the kernel has stopped them all, and a thread still running could
// answer one more query.
bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos || end_of_name + 2 >= stat.size()) continue;  // gone meanwhile
    const char state = stat[end_of_name + 2];
    // "T" is a thread stopped by a signal and "t" one stopped by a tracer; any other state means
    // the process is not fully paused yet.
    if (state != 'T' && state != 't') return false;
  }
  // If the task folder could not be opened, the loop sees no threads, and that must not pass for
  // all of them being stopped.
  return !ec;
}

}  // namespace

void MariaDb::Pause() {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return;
  paused_ = true;
  // Waits up to 500 times 10 ms, about 5 s, and then returns even if some thread has not stopped.
  for (int i = 0; i < 500 && !AllThreadsStopped(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void MariaDb::Resume() {
  // The flag stays set when the signal cannot be sent, so Stop will try to resume again.
  if (pid_ > 0 && kill(pid_, SIGCONT) == 0) paused_ = false;
}

void MariaDb::WriteAddress(const fs::path& file) const {
  std::ofstream out(file);
  // The three keys are the ones Attach requires; a change here has to be made there too.
  out << "dir=" << dir_.string() << "\nport=" << port_ << "\npid=" << pid_ << "\n";
}

void MariaDb::StopDetached(const fs::path& address_file) {
  // Attach succeeds just when a server answers on the recorded socket, so a pid left over in an
  // old file is not signalled.
  if (auto server = Attach(address_file)) {
    kill(server->pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Alive(server->pid_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    std::error_code ignored;
    fs::remove_all(server->dir_, ignored);
  }
  std::error_code ignored;
  // The address file goes even when no server answered, so later runs do not find an outdated one.
  fs::remove(address_file, ignored);
}

//---------------------------------------------------------------------------

fs::path SharedAddressFile() { return fs::path(VELOMAR_BUILD_DIR) / "mariadb-shared" / "address"; }

MariaDb& SharedMariaDb() {
  // Initialised once, on first use, even with several threads calling. At process exit the
  // destructor stops a private server and leaves an attached one running.
  static std::unique_ptr<MariaDb> server = [] {
    if (auto attached = MariaDb::Attach(SharedAddressFile())) return attached;
    return MariaDb::StartPrivate();
  }();
  return *server;
}

}  // namespace support
