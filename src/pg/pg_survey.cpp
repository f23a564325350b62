#include "pg/pg_survey.h"

#include <array>
#include <cstdlib>

#include "pg/pg_binary.h"
#include "pg/pg_db.h"
#include "pg/pg_estimate.h"
#include "pg/pg_ranges.h"
#include "pg/pg_row_data.h"
#include "pg/pg_verdicts.h"

namespace {

std::int64_t number(const PGresult* r, int column) {
  return std::strtoll(PQgetvalue(r, 0, column), nullptr, 10);
}

// The bytes a row gives posx, posy and posz, from their integer types.
std::array<int, 3> coordinate_widths(const table_facts& facts) {
  std::array<int, 3> widths{4, 4, 4};
  const char* names[] = {"posx", "posy", "posz"};
  for (const table_facts::column& c : facts.columns) {
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (c.name != names[i]) continue;
      widths[i] = c.type == "smallint" ? 2 : c.type == "integer" ? 4 : 8;
    }
  }
  return widths;
}

// Reads every row with a binary COPY into the survey's counts and `after`, each
// row's final decision in table order; with a check, the data of the rows the
// rule removes (of every row, when the check reads every block) comes along, as
// little of the rest as the server's test of `areas` allows. Returns the
// COPY's bytes.
std::uint64_t read_rows(const pg_connection& db, const removal_test& removed,
                        const pg_row_observer& each_row, data_check* check, const pg_areas* areas,
                        rewrite_estimate& after, pg_survey_result& survey) {
  const bool every_block = check != nullptr && check->reads_every_block();
  const std::string server_rule =
      check != nullptr && !every_block ? areas_rule_sql(areas, removed, server_filtered_areas) : "";
  const row_data_fields data(true, check != nullptr, server_rule);
  row_verdict_queue verdicts(check, [&](const read_row& row) {
    const std::int64_t counted = row.data_bytes < 0 ? 0 : row.data_bytes;
    if (row.removed) {
      ++survey.removed;
      survey.data_bytes_removed += counted;
    } else {
      survey.data_bytes_kept += counted;
      after.add_row(row.data_bytes);
    }
    if (each_row) each_row(row.block, row.data_bytes, row.removed);
  });
  const std::uint64_t bytes = copy_blocks(
      db, "posx, posy, posz" + data.columns(), 3 + data.width(), [&](const copy_field* f) {
        read_row row;
        row.block = row_block(db, f);
        row.removed = removed(row.block);
        ++survey.total;
        if (check == nullptr || !(row.removed || every_block)) {
          row.data_bytes = data.read(db, f + 3).length;
          verdicts.add(row);
          return;
        }
        const row_data d = data.read_asked(db, f + 3, row.block);
        row.data_bytes = d.length;
        verdicts.ask(row, d.bytes, d.size());
      });
  verdicts.finish();
  return bytes;
}

}  // namespace

pg_survey_result pg_survey_map(const std::string& map_text, const removal_test& removed,
                               const pg_row_observer& each_row, data_check* check,
                               const pg_areas* areas) {
  const pg_connection db(map_text);
  const table_facts facts = check_map_table(db);
  pg_survey_result survey;
  survey.compact_refusal = compact_refusal(db);
  survey.other_clients = other_sessions(db);

  // One snapshot for the sizes and the rows, and a transaction that cannot
  // write. Its share lock waits for a VACUUM (FULL) of another session at most
  // as long as the run would.
  db.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", PGRES_COMMAND_OK,
          "beginning the transaction");
  db.exec("SET LOCAL lock_timeout = '5s'", PGRES_COMMAND_OK, "setting the lock timeout");
  const pg_result_handle sizes = db.exec(
      "SELECT pg_total_relation_size('blocks'), pg_relation_size('blocks'), "
      "current_setting('block_size'), current_setting('wal_level') <> 'minimal'",
      PGRES_TUPLES_OK, "measuring the table blocks");
  survey.table_bytes = number(sizes.get(), 0);
  survey.heap_bytes = number(sizes.get(), 1);
  const bool logs_rewrite = PQgetvalue(sizes.get(), 0, 3)[0] == 't';
  rewrite_estimate after(number(sizes.get(), 2), coordinate_widths(facts));

  survey.copy_bytes = read_rows(db, removed, each_row, check, areas, after, survey);
  db.exec("COMMIT", PGRES_COMMAND_OK, "ending the transaction");

  survey.table_bytes_after = after.total_bytes();
  survey.vacuum_bytes = survey.table_bytes_after;
  survey.vacuum_wal_bytes = logs_rewrite ? survey.table_bytes_after : 0;
  return survey;
}
