/*
 * Reads from the server's catalog what the table `blocks` looks like, who may compact it and who
 * else is connected, and streams its rows out. Fetching is kept apart from judging:
 * read_table_facts() fills a plain struct, shape_problems() tests it without a connection, and
 * check_map_table() joins the two and ends the run on a problem. copy_blocks() passes the COPY
 * data through a copy_binary_reader to the caller's row function, which can turn three fields into
 * a block with row_block(). Failures end the process through the connection, so callers get no
 * error values to test.
 */
#include "pg/pg_map.h"

#include <algorithm>
#include <cstdlib>

namespace {

// In alphabetical order, which shape_problems() relies on when it compares them with a sorted key.
constexpr const char* coordinate_columns[] = {"posx", "posy", "posz"};

// The pointer leads into `facts.columns`, so it holds only as long as `facts` lives unchanged.
const table_facts::column* find_column(const table_facts& facts, const std::string& name) {
  for (const table_facts::column& c : facts.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// These are the spellings of format_type(); an alias such as "int4" would not match.
bool is_integer_type(const std::string& type) {
  return type == "smallint" || type == "integer" || type == "bigint";
}

const char* kind_name(char kind) {
  switch (kind) {
    case 'v':
      return "a view";
    case 'm':
      return "a materialized view";
    case 'f':
      return "a foreign table";
    case 'p':
      return "a partitioned table";
    default:
      return "not an ordinary table";
  }
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// The text of column `column` of row `row`; "" for NULL.
std::string value(const PGresult* r, int row, int column) { return PQgetvalue(r, row, column); }

}  // namespace

// A missing table is reported alone, since the checks after it would only add that each column and
// the key are missing too. A wrong kind does not stop the checks, so a view lacking posy yields
// both problems, and a third for its missing key.
std::vector<std::string> shape_problems(const table_facts& facts) {
  if (!facts.found) return {"there is no table blocks"};
  std::vector<std::string> problems;
  if (facts.kind != 'r') problems.push_back(std::string("blocks is ") + kind_name(facts.kind));
  for (const char* name : coordinate_columns) {
    const table_facts::column* c = find_column(facts, name);
    if (c == nullptr) {
      problems.push_back(std::string("no column ") + name);
    } else if (!is_integer_type(c->type)) {
      problems.push_back(c->name + " is of type " + c->type + ", not an integer type");
    }
  }
  const table_facts::column* data = find_column(facts, "data");
  if (data == nullptr) {
    problems.emplace_back("no column data");
  } else if (data->type != "bytea") {
    problems.push_back("data is of type " + data->type + ", not bytea");
  }
  // The copy is sorted so that the order of the key's columns does not matter: (posz, posx, posy)
  // passes, (posx, posy) does not. The message below uses the unsorted key, as the table declares
  // it.
  std::vector<std::string> key = facts.primary_key;
  std::sort(key.begin(), key.end());
  if (key !=
      std::vector<std::string>(std::begin(coordinate_columns), std::end(coordinate_columns))) {
    problems.push_back(facts.primary_key.empty()
                           ? "no primary key (posx, posy, posz)"
                           : "the primary key is (" + joined(facts.primary_key, ", ") +
                                 "), not (posx, posy, posz)");
  }
  return problems;
}

table_facts read_table_facts(const pg_connection& db) {
  constexpr const char* context = "reading the table's shape";
  table_facts facts;
  // to_regclass() gives NULL for a name it cannot find, where a cast to regclass would raise an
  // error and end the run. No row then matches, and the facts go back with `found` still false.
  const pg_result_handle table =
      db.exec("SELECT oid, relkind FROM pg_class WHERE oid = to_regclass('blocks')",
              PGRES_TUPLES_OK, context);
  if (PQntuples(table.get()) != 1) return facts;
  facts.found = true;
  facts.kind = value(table.get(), 0, 1)[0];
  // The oid is the catalog's own number, so it can stand in the text as is.
  const std::string oid = value(table.get(), 0, 0);
  // System columns such as ctid have negative numbers, and a dropped column keeps its entry in
  // pg_attribute, so both are filtered out.
  const pg_result_handle columns = db.exec(
      "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = " + oid +
          " AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
      PGRES_TUPLES_OK, context);
  for (int i = 0; i < PQntuples(columns.get()); ++i) {
    facts.columns.push_back({value(columns.get(), i, 0), value(columns.get(), i, 1)});
  }
  // indkey holds column numbers in index order. WITH ORDINALITY keeps each one's place through the
  // join, so the names come back in that order and not in the table's.
  const pg_result_handle key = db.exec(
      "SELECT a.attname FROM pg_index i CROSS JOIN unnest(i.indkey::int2[]) WITH ORDINALITY "
      "AS k(attnum, n) JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
      "WHERE i.indrelid = " +
          oid + " AND i.indisprimary ORDER BY k.n",
      PGRES_TUPLES_OK, context);
  for (int i = 0; i < PQntuples(key.get()); ++i)
    facts.primary_key.push_back(value(key.get(), i, 0));
  return facts;
}

table_facts check_map_table(const pg_connection& db) {
  table_facts facts = read_table_facts(db);
  const std::vector<std::string> problems = shape_problems(facts);
  if (problems.empty()) return facts;
  const table_facts none;
  // Default facts stand for a missing table, so equal problems mean there is none. That message
  // goes out by itself, without the words that call an existing table not a map.
  if (problems == shape_problems(none)) db.fail(problems.front());
  db.fail("the table blocks is not a map: " + joined(problems, "; "));
}

std::string compact_refusal(const pg_connection& db) {
  // The rule of VACUUM itself: the table's owner or the database's, a role
  // with their privileges, or a superuser.
  const pg_result_handle r = db.exec(
      "SELECT pg_has_role(c.relowner, 'USAGE') OR pg_has_role(d.datdba, 'USAGE') OR "
      "(SELECT rolsuper FROM pg_roles WHERE rolname = current_user), "
      "pg_get_userbyid(c.relowner), current_user FROM pg_class c, pg_database d "
      "WHERE c.oid = to_regclass('blocks') AND d.datname = current_database()",
      PGRES_TUPLES_OK, "reading the table's owner");
  // No row means that `blocks` was not found, which counts as no refusal here; check_map_table()
  // is what reports it, so it has to run first.
  if (PQntuples(r.get()) != 1 || value(r.get(), 0, 0) == "t") return {};
  return "only the owner of the table blocks (" + value(r.get(), 0, 1) +
         "), the owner of its database or a superuser may compact it with VACUUM, and " +
         value(r.get(), 0, 2) + " is none of them";
}

void check_may_compact(const pg_connection& db) {
  const std::string refusal = compact_refusal(db);
  if (!refusal.empty()) db.fail(refusal + "; nothing was changed");
}

// `columns` and `tail` go into the statement as they are, so `tail` must bring its own leading
// blank, and `width` must equal the number of columns selected.
std::uint64_t copy_blocks(const pg_connection& db, const std::string& columns, int width,
                          const copy_binary_reader::row_fn& row, const std::string& tail) {
  constexpr const char* context = "reading the blocks";
  copy_binary_reader reader(width, row);
  const std::uint64_t bytes =
      db.copy_out("COPY (SELECT " + columns + " FROM blocks" + tail + ") TO STDOUT (FORMAT binary)",
                  context, [&](std::string_view piece) {
                    const std::string error = reader.feed(piece);
                    if (!error.empty()) db.fail(std::string(context) + ": " + error);
                  });
  // feed() sees just the pieces that arrived. Without this last question, data cut short could
  // pass for a smaller table.
  if (!reader.finished()) db.fail(std::string(context) + ": the COPY data ended early");
  return bytes;
}

// `xyz` must point at three fields in a row; a caller that also selects ctid first passes the
// address of the second field.
block_coords row_block(const pg_connection& db, const copy_field* xyz) {
  std::int64_t c[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (!read_integer(xyz[i], c[i]))
      db.fail("reading the blocks: a coordinate that is not an integer");
  }
  return {c[0], c[1], c[2]};
}

// A client_port of -1 marks a Unix socket. With neither address nor port to go by, the client is
// left empty, which sessions_text() words as hidden.
std::vector<other_session> other_sessions(const pg_connection& db) {
  // Another role's sessions show no backend type to an ordinary role; of those,
  // the server's own processes are the ones without a user.
  const pg_result_handle r = db.exec(
      "SELECT pid, coalesce(application_name, ''), CASE WHEN client_addr IS NOT NULL "
      "THEN host(client_addr) WHEN client_port = -1 THEN 'local socket' ELSE '' END "
      "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
      "AND (backend_type = 'client backend' OR (backend_type IS NULL AND usesysid IS NOT NULL)) "
      "ORDER BY backend_start, pid",
      PGRES_TUPLES_OK, "reading the sessions on the database");
  std::vector<other_session> sessions;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    sessions.push_back(
        {std::atoi(PQgetvalue(r.get(), i, 0)), value(r.get(), i, 1), value(r.get(), i, 2)});
  }
  return sessions;
}

// A session without a name on a Unix socket becomes "no name (local socket)".
std::string sessions_text(const std::vector<other_session>& sessions) {
  std::vector<std::string> parts;
  for (const other_session& s : sessions) {
    parts.push_back((s.application_name.empty() ? "no name" : s.application_name) + " (" +
                    (s.client.empty() ? "address hidden" : s.client) + ")");
  }
  return joined(parts, ", ");
}
