#include "pg/pg_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/block_geometry.h"
#include "gtest/gtest.h"

namespace {

std::string conninfo(const std::string& database) {
  return "host=" + pg_socket_dir() + " user=mapprune dbname=" + database;
}

}  // namespace

std::string pg_socket_dir() {
  const char* dir = std::getenv("MAPPRUNE_PG_SOCKET_DIR");
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << "MAPPRUNE_PG_SOCKET_DIR is not set: run the tests through ctest, whose "
                     "fixture starts the server";
    return "/nonexistent";
  }
  return dir;
}

pg_conn_handle pg_admin(const std::string& database) {
  pg_conn_handle conn(PQconnectdb(conninfo(database).c_str()));
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  return conn;
}

void pg_exec(PGconn* conn, const std::string& sql) {
  const pg_result_handle r(PQexec(conn, sql.c_str()));
  const ExecStatusType s = PQresultStatus(r.get());
  EXPECT_TRUE(s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)
      << sql.substr(0, 200) << ": " << PQerrorMessage(conn);
}

std::vector<std::int64_t> pg_ints(PGconn* conn, const std::string& sql) {
  const pg_result_handle r(PQexec(conn, sql.c_str()));
  std::vector<std::int64_t> values;
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    return values;
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    values.push_back(std::strtoll(PQgetvalue(r.get(), i, 0), nullptr, 10));
  }
  return values;
}

std::string pg_text(PGconn* conn, const std::string& sql) {
  const pg_result_handle r(PQexec(conn, sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    return "";
  }
  return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

pg_database::pg_database() {
  static std::atomic<int> made{0};
  name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(made++);
  const pg_conn_handle admin = pg_admin("postgres");
  pg_exec(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  pg_exec(admin.get(), "CREATE DATABASE " + name_);
}

pg_database::~pg_database() {
  const pg_conn_handle admin = pg_admin("postgres");
  pg_exec(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::string pg_database::map_text() const { return "pg:" + conninfo(name_); }

void pg_database::exec(const std::string& sql) const { pg_exec(connect().get(), sql); }

std::vector<std::int64_t> pg_database::ints(const std::string& sql) const {
  return pg_ints(connect().get(), sql);
}

std::string pg_database::content() const {
  const pg_conn_handle conn = connect();
  if (pg_text(conn.get(), "SELECT to_regclass('blocks') IS NOT NULL") != "t") return "";
  return pg_text(conn.get(),
                 "SELECT count(*) || ' ' || md5(coalesce(string_agg(t::text, ';' ORDER BY "
                 "t::text), '')) FROM blocks t");
}

std::vector<std::int64_t> pg_database::positions() const {
  std::vector<std::int64_t> p =
      ints("SELECT posx::bigint + 4096 * posy::bigint + 16777216 * posz::bigint FROM blocks");
  std::sort(p.begin(), p.end());
  return p;
}

void pg_database::wait_until_alone() const {
  const pg_conn_handle admin = pg_admin("postgres");
  const std::string sql =
      "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND datname = "
      "'" +
      name_ + "'";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pg_ints(admin.get(), sql) != std::vector<std::int64_t>{0}) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "sessions on " << name_ << " did not end";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void make_pg_map(const pg_database& db, const std::vector<std::int64_t>& positions,
                 int data_bytes) {
  std::ostringstream sql;
  sql << "CREATE TABLE blocks (posx integer NOT NULL, posy integer NOT NULL, "
         "posz integer NOT NULL, data bytea, PRIMARY KEY (posx, posy, posz));";
  for (const std::int64_t p : positions) {
    const block_coords c = decode_pos(p);
    sql << "INSERT INTO blocks VALUES (" << c.x << ", " << c.y << ", " << c.z
        << ", decode(repeat('ab', " << data_bytes << "), 'hex'));";
  }
  db.exec(sql.str());
}

std::vector<std::int64_t> make_generated_maps(const pg_database& db, const std::string& sqlite_path,
                                              const std::vector<std::string>& genmap_args) {
  unlink(sqlite_path.c_str());
  std::vector<std::string> args = genmap_args;
  args.push_back(sqlite_path);
  const run_result gen = run_program(GENMAP_PATH, args);
  EXPECT_EQ(gen.exit_status, 0) << gen.err;
  const run_result load = run_program(PG_LOAD_PATH, {sqlite_path, db.map_text()});
  EXPECT_EQ(load.exit_status, 0) << load.err;
  return stored_positions(sqlite_path);
}

std::string driver_path() { return PG_DRIVER_PATH; }

run_result run_driver(const std::vector<std::string>& args, const run_options& options) {
  return run_program(PG_DRIVER_PATH, args, options);
}

running_program start_driver(const std::vector<std::string>& args) {
  return start_program(PG_DRIVER_PATH, args);
}
