// Every way a run on a server's map is refused or fails, through the driver:
// one time-stamped line carrying the server's or libpq's own message, exit
// status 1, no password in any output, and the table as it was.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pg/pg_fixture.h"

namespace {

using std::chrono::steady_clock;

// True when `r` failed with exactly the diagnostic "SHOWN: message".
::testing::AssertionResult failed_with(const run_result& r, const std::string& shown,
                                       const std::string& message) {
  if (r.exit_status == 1 && r.out.empty() &&
      is_diagnostic(r.err, shown + ": " + message, 0, INT64_MAX)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "exit " << r.exit_status << ", out " << r.out << ", err "
                                       << r.err << ", wanted " << message;
}

// A login role with a password, dropped at scope end (after the databases it
// owns, when it is declared before them).
class pg_role {
 public:
  // Dropping first clears a role left by an earlier process with the same id, which would make
  // CREATE ROLE fail. The name is not quoted in the SQL, so it has to be a plain lower-case
  // identifier.
  pg_role(const std::string& name, const std::string& password) : name_(name) {
    pg_exec(pg_admin("postgres").get(), "DROP ROLE IF EXISTS " + name_ + "; CREATE ROLE " + name_ +
                                            " LOGIN PASSWORD '" + password + "'");
  }
  // The server refuses to drop a role that still owns something or holds rights in a database, so
  // those databases have to be gone by now.
  ~pg_role() { pg_exec(pg_admin("postgres").get(), "DROP ROLE IF EXISTS " + name_); }
  pg_role(const pg_role&) = delete;
  pg_role& operator=(const pg_role&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Unique to the test process, so that tests running side by side never share one.
std::string role_name(const char* tag) { return std::string("r") + tag + std::to_string(getpid()); }

struct shape_case {
  const char* sql;
  const char* message;
};

TEST(PgRefusalTest, ATableOfAnotherShapeIsNamedAndLeftAlone) {
  static const shape_case cases[] = {
      {"", "there is no table blocks"},
      {"CREATE TABLE blocks (pos bigint PRIMARY KEY, data bytea); INSERT INTO blocks VALUES (1, "
       "'x')",
       "the table blocks is not a map: no column posx; no column posy; no column posz; the primary "
       "key is (pos), not (posx, posy, posz)"},
      {"CREATE TABLE blocks (posx int, posy int, posz text, data bytea, PRIMARY KEY (posx, posy, "
       "posz)); INSERT INTO blocks VALUES (1, 2, '3', 'x')",
       "the table blocks is not a map: posz is of type text, not an integer type"},
      {"CREATE TABLE blocks (posx int, posy int, posz int, data text, PRIMARY KEY (posx, posy, "
       "posz)); INSERT INTO blocks VALUES (1, 2, 3, 'x')",
       "the table blocks is not a map: data is of type text, not bytea"},
      {"CREATE TABLE blocks (posx int NOT NULL, posy int NOT NULL, posz int NOT NULL, data bytea); "
       "INSERT INTO blocks VALUES (1, 2, 3, 'x')",
       "the table blocks is not a map: no primary key (posx, posy, posz)"},
      {"CREATE TABLE real_blocks (posx int, posy int, posz int, data bytea, PRIMARY KEY (posx, "
       "posy, posz)); INSERT INTO real_blocks VALUES (1, 2, 3, 'x'); CREATE VIEW blocks AS "
       "SELECT * FROM real_blocks",
       "the table blocks is not a map: blocks is a view; no primary key (posx, posy, posz)"},
  };
  for (const shape_case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each case needs its own database, as most of them create a relation named blocks.
    pg_database db;
    if (*c.sql != '\0') db.exec(c.sql);
    const std::string before = db.content();
    // content() has just used a connection of its own; if its session were still ending, the
    // driver could report another client instead of the table's shape.
    db.wait_until_alone();
    EXPECT_TRUE(failed_with(run_driver({db.map_text(), "100"}), db.map_text(), c.message));
    EXPECT_TRUE(
        failed_with(run_driver({"--dry-run", db.map_text(), "100"}), db.map_text(), c.message));
    EXPECT_EQ(db.content(), before);
  }
}

TEST(PgRefusalTest, AReaderHoldingTheTableStopsTheRunAfterTheLockTimeout) {
  pg_database db;
  // By x + 4096 y + 16777216 z, position 100000 is block (1696, 24, 0) and the last one is (0, 0,
  // 1000).
  make_pg_map(db, {0, 1, 2, 100000, std::int64_t{16777216} * 1000});
  const std::string before = db.content();
  const pg_conn_handle reader = db.connect();
  // ACCESS SHARE is the lock a plain SELECT takes and conflicts with ACCESS EXCLUSIVE alone, so
  // the timeout below shows that the driver asks for that strongest lock. The transaction stays
  // open, and the lock held, until the ROLLBACK.
  pg_exec(reader.get(), "BEGIN; LOCK TABLE blocks IN ACCESS SHARE MODE");
  const auto start = steady_clock::now();
  // The reader is itself another client, so without this option the run would be refused before it
  // tried to lock.
  const run_result r = run_driver({"--allow-other-clients", db.map_text(), "100"});
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  EXPECT_TRUE(failed_with(r, db.map_text(),
                          "locking the table blocks; nothing was changed: canceling statement due "
                          "to lock timeout"));
  // The lower bound shows that the driver waited for the lock instead of giving up at once, the
  // upper one that the wait ended by itself while the reader still held the table. Both cover the
  // whole run, program start included.
  EXPECT_GE(seconds, 5.0);
  EXPECT_LT(seconds, 9.0);
  pg_exec(reader.get(), "ROLLBACK");
  EXPECT_EQ(db.content(), before);
}

TEST(PgRefusalTest, OtherClientsAreNamedUnlessAllowed) {
  pg_database db;
  make_pg_map(db, {0, 1, 100000});
  const std::string before = db.content();
  db.wait_until_alone();
  // Opened by hand because connect() sets no application_name, and that is the name the refusal
  // has to show.
  const pg_conn_handle world(
      PQconnectdb(("host=" + pg_socket_dir() +
                   " user=mapprune application_name=world-server dbname=" + db.name())
                      .c_str()));
  // Without this client the rest of the test would mean nothing, so a failed connection ends it
  // here.
  ASSERT_EQ(PQstatus(world.get()), CONNECTION_OK);
  EXPECT_TRUE(failed_with(
      run_driver({db.map_text(), "100"}), db.map_text(),
      "other clients are connected to the map's database: world-server (local socket); a world "
      "server still running would write its blocks back after the cut, so stop it first, or pass "
      "--allow-other-clients; nothing was changed"));
  EXPECT_EQ(db.content(), before);

  // A dry run lists the same client but still succeeds.
  const run_result dry = run_driver({"--dry-run", db.map_text(), "100"});
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_NE(dry.out.find("\nother clients: world-server (local socket)\n"), std::string::npos)
      << dry.out;

  // The client is still connected but idle and holds no lock, so the run can take the table. Of
  // the three blocks only position 100000, block (1696, 24, 0), is removed.
  const run_result run = run_driver({"--allow-other-clients", db.map_text(), "100"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out.rfind(db.map_text() + ": removed 1 of 3 blocks", 0), 0u) << run.out;
}

TEST(PgRefusalTest, AWrongPasswordOrDatabaseIsTheServersMessageWithoutThePassword) {
  const pg_role role(role_name("pw"), "Right-pw_1");
  pg_database db;
  make_pg_map(db, {0, 100000});
  // The role has to own the table for the last run, with the right password, to be allowed to
  // compact it.
  db.exec("ALTER TABLE blocks OWNER TO " + role.name());
  db.wait_until_alone();
  const std::string dir = pg_socket_dir();
  const std::string socket =
      "connection to server on socket \"" + dir + "/.s.PGSQL.5432\" failed: ";
  const std::string refused =
      socket + "FATAL: password authentication failed for user \"" + role.name() + "\"";

  // The quoted password contains a space, so masking has to cover the value up to its closing
  // quote; stopping at the space would leave "secret'" in the output.
  const std::string keywords =
      "pg:host=" + dir + " user=" + role.name() + " password='Wr0ng secret' dbname=" + db.name();
  const run_result by_keywords = run_driver({keywords, "100"});
  EXPECT_TRUE(failed_with(
      by_keywords, "pg:host=" + dir + " user=" + role.name() + " password=*** dbname=" + db.name(),
      refused));

  // In a URI the password is percent-encoded, with %2D for a hyphen, and the shown text must hide
  // it in that form.
  const std::string uri =
      "postgresql://" + role.name() + ":Wr0ng%2Dsecret@/" + db.name() + "?host=" + dir;
  const run_result by_uri = run_driver({uri, "100"});
  EXPECT_TRUE(failed_with(
      by_uri, "postgresql://" + role.name() + ":***@/" + db.name() + "?host=" + dir, refused));

  run_options env;
  // Here the password reaches libpq through the environment only, so the MAP text has nothing to
  // mask and is shown unchanged.
  env.env = {"PGPASSWORD=Wr0ng-env"};
  const std::string plain = "pg:host=" + dir + " user=" + role.name() + " dbname=" + db.name();
  const run_result by_env = run_driver({plain, "100"}, env);
  EXPECT_TRUE(failed_with(by_env, plain, refused));

  // All three wrong passwords begin with "Wr0ng", so one search per run finds any of them in
  // either stream.
  for (const run_result* r : {&by_keywords, &by_uri, &by_env}) {
    EXPECT_EQ((r->out + r->err).find("Wr0ng"), std::string::npos) << r->err;
  }
  EXPECT_EQ(db.positions(), (std::vector<std::int64_t>{0, 100000}));

  const std::string no_db = "pg:host=" + dir + " user=mapprune dbname=no_such_map";
  EXPECT_TRUE(failed_with(run_driver({no_db, "100"}), no_db,
                          socket + "FATAL: database \"no_such_map\" does not exist"));
  // libpq spreads this message over two lines; the diagnostic joins them with "; " to stay on one.
  const std::string no_server = "pg:host=/nonexistent-mapprune dbname=x";
  EXPECT_TRUE(failed_with(run_driver({"--dry-run", no_server, "100"}), no_server,
                          "connection to server on socket \"/nonexistent-mapprune/.s.PGSQL.5432\" "
                          "failed: No such file or directory; Is the server running locally and "
                          "accepting connections on that socket?"));

  // The same role succeeds with the right password, which shows that the refusals above came from
  // the password and not from the role's rights.
  const run_result right = run_driver(
      {"pg:host=" + dir + " user=" + role.name() + " password='Right-pw_1' dbname=" + db.name(),
       "100"});
  EXPECT_EQ(right.exit_status, 0) << right.err;
  EXPECT_EQ(db.positions(), std::vector<std::int64_t>{0});
}

TEST(PgRefusalTest, ARoleThatMayNotCompactOrLockIsRefusedBeforeAnythingChanges) {
  const pg_role deleter(role_name("del"), "Pw-del_1");
  const pg_role owner(role_name("own"), "Pw-own_1");
  pg_database db;
  make_pg_map(db, {0, 100000});
  // The table stays owned by mapprune, who created it. The first role may read and delete rows but
  // owns neither table nor database; the second owns the database and gets no right on the table.
  db.exec("GRANT SELECT, DELETE ON blocks TO " + deleter.name() + "; ALTER DATABASE " + db.name() +
          " OWNER TO " + owner.name());
  const std::string before = db.content();
  db.wait_until_alone();
  const std::string dir = pg_socket_dir();
  const std::string as_deleter =
      "pg:host=" + dir + " user=" + deleter.name() + " password=Pw-del_1 dbname=" + db.name();
  const std::string shown_deleter =
      "pg:host=" + dir + " user=" + deleter.name() + " password=*** dbname=" + db.name();
  // Both runs below share this text: the real one fails with it as its diagnostic, while the dry
  // run prints it on a "refused:" line and exits with 0.
  const std::string refusal =
      "only the owner of the table blocks (mapprune), the owner of its "
      "database or a superuser may compact it with VACUUM, and " +
      deleter.name() + " is none of them";
  EXPECT_TRUE(failed_with(run_driver({as_deleter, "100"}), shown_deleter,
                          refusal + "; nothing was changed"));
  const run_result dry = run_driver({"--dry-run", as_deleter, "100"});
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_NE(dry.out.find("\nrefused: " + refusal + "\n"), std::string::npos) << dry.out;

  // The database's owner may compact the table but holds no right on it.
  const std::string as_owner =
      "pg:host=" + dir + " user=" + owner.name() + " password=Pw-own_1 dbname=" + db.name();
  // Getting as far as the lock shows that the ownership check let the database's owner through;
  // here it is the server that refuses, and its message is passed on.
  EXPECT_TRUE(failed_with(
      run_driver({as_owner, "100"}),
      "pg:host=" + dir + " user=" + owner.name() + " password=*** dbname=" + db.name(),
      "locking the table blocks; nothing was changed: permission denied for table blocks"));
  // One comparison covers all three runs, since none of them may have changed a row.
  EXPECT_EQ(db.content(), before);
}

}  // namespace
