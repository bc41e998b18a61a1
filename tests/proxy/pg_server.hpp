#pragma once

// A throw-away PostgreSQL server for the tests of one program: initdb into a temporary folder,
// started on a unix socket only (no TCP), one database per test, stopped and removed when the
// program ends. As root (as in CI) the server's programs run as the `postgres` system user, since
// PostgreSQL refuses to run as root.
//
// A watchdog process (a shell waiting on a pipe from the test program) stops the server and
// removes the folder when the program ends in any way, a crash or a kill included, so that no
// server outlives its tests.

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pebblet::proxy::test {

class PgServer {
 public:
  // The folder of initdb, pg_ctl and postgres ($PEBBLET_PG_BIN, else Debian's PostgreSQL 15),
  // or "" when they are not installed.
  static std::string bin_dir() {
    const char* env = std::getenv("PEBBLET_PG_BIN");
    const std::string dir = env && *env ? env : "/usr/lib/postgresql/15/bin";
    return std::filesystem::exists(std::filesystem::path(dir) / "initdb") ? dir : "";
  }

  // The program's server, started on the first call. nullptr when it could not be started;
  // start_failure() then says why.
  static PgServer* shared() {
    static std::once_flag once;
    std::call_once(once, [] {
      try {
        instance() = std::unique_ptr<PgServer>(new PgServer());
      } catch (const std::exception& e) {
        failure() = e.what();
      }
    });
    return instance().get();
  }
  static const std::string& start_failure() { return failure(); }

  ~PgServer() {
    run(as_owner() + pg("pg_ctl") + " -D " + data_dir() + " -m fast -w stop >/dev/null 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    if (watchdog_write_ >= 0) ::close(watchdog_write_);
    if (watchdog_ > 0) ::waitpid(watchdog_, nullptr, 0);
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // A connection URL for database `db` on this server, as the superuser.
  std::string url(const std::string& db) const {
    return "postgresql:///" + db + "?host=" + root_.string() + "&port=" + std::to_string(port_) +
           "&user=postgres";
  }

  // Creates a new empty database with a name unique in this program and returns its URL.
  std::string create_database() {
    static std::atomic<int> counter{0};
    const std::string name =
        "pebblet_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    query("postgres", "CREATE DATABASE " + name);
    return url(name);
  }

  // Runs `sql` in database `db` as the superuser: the first column of the first row ("" when no
  // row or NULL). Throws on any error, which fails the test that called it.
  std::string query(const std::string& db, const std::string& sql) const {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url(db).c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      throw std::runtime_error("cannot connect to the test server: " +
                               std::string(PQerrorMessage(conn.get())));
    }
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error("test SQL failed: " + sql + ": " +
                               PQresultErrorMessage(result.get()));
    }
    if (status != PGRES_TUPLES_OK || PQntuples(result.get()) == 0 ||
        PQgetisnull(result.get(), 0, 0)) {
      return "";
    }
    return PQgetvalue(result.get(), 0, 0);
  }

  // The database name in a URL made by url().
  static std::string database_of(const std::string& url) {
    const auto start = url.find(":///") + 4;
    return url.substr(start, url.find('?') - start);
  }

  // Stops the server and starts it again: every open connection is lost.
  void restart() {
    if (run(as_owner() + pg("pg_ctl") + " -D " + data_dir() + " -l " + log_file() +
            " -m fast -w restart >/dev/null 2>&1") != 0) {
      throw std::runtime_error("pg_ctl restart failed; see " + log_file());
    }
  }

 private:
  PgServer() {
    const std::string bin = bin_dir();
    if (bin.empty()) throw std::runtime_error("PostgreSQL's server programs are not installed");
    bin_ = bin;
    // As root the server runs as postgres, which must reach its folder: the runner's own
    // TMPDIR may be private to root, /tmp never is.
    const std::filesystem::path base =
        ::geteuid() == 0 ? std::filesystem::path("/tmp") : std::filesystem::temp_directory_path();
    std::string pattern = (base / "pebblet-pg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // Only the folder's name matters for a unix socket, so any port number is free in it; the
    // process id keeps the socket names of parallel test programs apart all the same.
    port_ = 20000 + static_cast<int>(::getpid() % 20000);
    try {
      if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("postgres");
        if (pw == nullptr) throw std::runtime_error("running as root but no `postgres` user");
        if (::chown(root_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
          throw std::runtime_error("cannot hand " + root_.string() + " to postgres");
        }
      }
      start_watchdog();
      if (run(as_owner() + pg("initdb") + " -D " + data_dir() +
              " -A trust -U postgres -E UTF8 --locale=C -N --no-instructions >" + root_.string() +
              "/initdb.log 2>&1") != 0) {
        throw std::runtime_error("initdb failed: " + read(root_ / "initdb.log"));
      }
      // No TCP; durability is of no use for data thrown away at the end.
      const std::string options = "-k " + root_.string() + " -p " + std::to_string(port_) +
                                  " -c listen_addresses= -c fsync=off -c synchronous_commit=off"
                                  " -c full_page_writes=off -c max_connections=200";
      if (run(as_owner() + pg("pg_ctl") + " -D " + data_dir() + " -l " + log_file() + " -o '" +
              options + "' -w -t 60 start >/dev/null 2>&1") != 0) {
        throw std::runtime_error("the test PostgreSQL server did not start: " + read(log_file()));
      }
    } catch (...) {
      run(as_owner() + pg("pg_ctl") + " -D " + data_dir() +
          " -m immediate -w stop >/dev/null 2>&1");
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      throw;
    }
  }

  static std::unique_ptr<PgServer>& instance() {
    static std::unique_ptr<PgServer> server;
    return server;
  }
  static std::string& failure() {
    static std::string why;
    return why;
  }

  std::string pg(const char* program) const { return bin_ + "/" + program; }
  std::string data_dir() const { return root_.string() + "/data"; }
  std::string log_file() const { return root_.string() + "/server.log"; }
  static std::string as_owner() { return ::geteuid() == 0 ? "runuser -u postgres -- " : ""; }
  static int run(const std::string& command) { return std::system(command.c_str()); }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A shell, in its own session so that a kill of the test's process group spares it, that waits
  // for the end of a pipe only this program holds, then stops the server and removes the folder.
  void start_watchdog() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const std::string script = "exec >/dev/null 2>&1; read _; " + as_owner() + pg("pg_ctl") +
                               " -D " + data_dir() + " -m immediate -w stop; rm -rf " +
                               root_.string();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::setsid();
      ::dup2(fds[0], 0);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    watchdog_ = pid;
    watchdog_write_ = fds[1];
  }

  std::string bin_;
  std::filesystem::path root_;
  int port_ = 0;
  pid_t watchdog_ = -1;
  int watchdog_write_ = -1;
};

}  // namespace pebblet::proxy::test
