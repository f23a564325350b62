// Copies the blocks of an SQLite map (as mapprune_genmap writes them) into a new
// table `blocks` on a PostgreSQL server, in the map's row order, made as the
// world's server makes it, so that the tests and the benchmark can run the same
// blocks on both kinds of map. A NULL `data` stays NULL.
//
//   mapprune_pg_load MAP.sqlite MAP_TEXT
//
// MAP_TEXT names the server as the programs take it (pg:... or postgresql://...).
// The table must not exist yet. Its key is there before the rows come, as on a
// world's server, whose key grows block by block; then VACUUM (ANALYZE), as a
// table some time in use would have had.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/block_geometry.h"
#include "pg/pg_db.h"
#include "pg/pg_target.h"

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "mapprune_pg_load: %s\n", message.c_str());
  std::exit(1);
}

void append_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A smallint field: its length, then its two bytes. decode_pos gives every
// coordinate in -2048..2047, well within a smallint.
void append_int2(std::string& out, std::int64_t v) {
  append_be(out, 2, 4);
  append_be(out, static_cast<std::uint64_t>(v), 2);
}

void send(PGconn* conn, std::string& buffer) {
  if (PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) != 1) {
    die(PQerrorMessage(conn));
  }
  buffer.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !names_server(argv[2])) die("usage: mapprune_pg_load MAP.sqlite MAP_TEXT");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(argv[1], &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> map(raw, &sqlite3_close);
  if (rc != SQLITE_OK) die(sqlite3_errmsg(map.get()));
  sqlite3_stmt* raw_scan = nullptr;
  if (sqlite3_prepare_v2(map.get(), "SELECT pos, data FROM blocks ORDER BY rowid", -1, &raw_scan,
                         nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(map.get()));
  }
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> scan(raw_scan,
                                                                        &sqlite3_finalize);

  const pg_connection db(argv[2]);
  db.exec(
      "CREATE TABLE blocks (posX smallint NOT NULL, posY smallint NOT NULL, posZ smallint NOT "
      "NULL, data BYTEA, PRIMARY KEY (posX, posY, posZ))",
      PGRES_COMMAND_OK, "creating the table");
  db.exec("COPY blocks FROM STDIN (FORMAT binary)", PGRES_COPY_IN, "starting the copy");
  std::string buffer("PGCOPY\n\377\r\n\0", 11);
  append_be(buffer, 0, 4);
  append_be(buffer, 0, 4);
  int step;
  while ((step = sqlite3_step(scan.get())) == SQLITE_ROW) {
    const block_coords c = decode_pos(sqlite3_column_int64(scan.get(), 0));
    append_be(buffer, 4, 2);
    append_int2(buffer, c.x);
    append_int2(buffer, c.y);
    append_int2(buffer, c.z);
    if (sqlite3_column_type(scan.get(), 1) == SQLITE_NULL) {
      append_be(buffer, 0xffffffff, 4);
    } else {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(scan.get(), 1));
      const int n = sqlite3_column_bytes(scan.get(), 1);
      append_be(buffer, static_cast<std::uint64_t>(n), 4);
      buffer.append(data, static_cast<std::size_t>(n));
    }
    if (buffer.size() >= (1u << 20)) send(db.get(), buffer);
  }
  if (step != SQLITE_DONE) die(sqlite3_errmsg(map.get()));
  append_be(buffer, 0xffff, 2);
  send(db.get(), buffer);
  if (PQputCopyEnd(db.get(), nullptr) != 1) die(PQerrorMessage(db.get()));
  const pg_result_handle done(PQgetResult(db.get()));
  if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) die(result_message(done.get()));
  while (const pg_result_handle more{PQgetResult(db.get())}) {
  }
  db.exec("VACUUM (ANALYZE) blocks", PGRES_COMMAND_OK, "vacuuming");
  return 0;
}
