// The map as a PostgreSQL server holds it: the shape its table `blocks` must
// have, the right to compact it, and the other sessions on its database.
// Everything here only reads.
#ifndef MAPPRUNE_PG_MAP_H_
#define MAPPRUNE_PG_MAP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "pg/pg_binary.h"
#include "pg/pg_db.h"

// What the catalog says of the table `blocks` that the search path finds.
struct table_facts {
  struct column {
    std::string name, type;  // The type as format_type() writes it.
  };
  bool found = false;
  char kind = 'r';                       // pg_class.relkind: 'r' is an ordinary table.
  std::vector<column> columns;           // In the table's order.
  std::vector<std::string> primary_key;  // Its columns in key order; empty: none.
};

// Each thing that keeps `facts` from being a map's table, as a phrase such as
// "no column posy" or "data is of type text, not bytea"; empty when the table
// has integer columns posx, posy and posz, a bytea column data and the primary
// key (posx, posy, posz) in any order. Other columns may be there. Pure.
std::vector<std::string> shape_problems(const table_facts& facts);

// The facts of `blocks` on the connection's database.
table_facts read_table_facts(const pg_connection& db);

// Ends the process with "SHOWN: the table blocks is not a map: PROBLEM; ..."
// when shape_problems() finds any. Returns the facts otherwise.
table_facts check_map_table(const pg_connection& db);

// Why the session may not run VACUUM on `blocks`, naming the table's owner, or
// "" when it may. Only the table's owner, the database's owner and a superuser
// may; for anyone else the server would skip it with a mere warning, after the
// deletions were committed.
std::string compact_refusal(const pg_connection& db);

// Ends the process with compact_refusal() when there is one.
void check_may_compact(const pg_connection& db);

// Reads `SELECT columns FROM blocks tail` in the open transaction with a
// binary COPY, handing each row's `width` fields to `row` in table order. Ends
// the process on failure. Returns the bytes the server sent.
std::uint64_t copy_blocks(const pg_connection& db, const std::string& columns, int width,
                          const copy_binary_reader::row_fn& row, const std::string& tail = "");

// The block of a row from its three coordinate fields (posx, posy, posz), any
// integers the columns hold. Ends the process when one is not an integer.
block_coords row_block(const pg_connection& db, const copy_field* xyz);

// A session on the map's database other than this one.
struct other_session {
  int pid = 0;
  std::string application_name;  // Empty when it gave none.
  std::string client;            // "local socket", an address, or "" when the server does not say.
};

// The client sessions connected to the connection's database, this one left
// out, in the order they connected. Background work of the server (autovacuum,
// for one) is left out too.
std::vector<other_session> other_sessions(const pg_connection& db);

// "NAME (ADDRESS), ..." for a message, with "no name" and "address hidden"
// standing in for what is not known. Pure.
std::string sessions_text(const std::vector<other_session>& sessions);

#endif  // MAPPRUNE_PG_MAP_H_
