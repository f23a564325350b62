#include "pg/pg_prune.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pg/pg_binary.h"
#include "pg/pg_db.h"
#include "pg/pg_map.h"
#include "pg/pg_progress.h"
#include "pg/pg_ranges.h"
#include "pg/pg_row_data.h"
#include "pg/pg_verdicts.h"

namespace {

// Row addresses per DELETE: enough that the round trips cost nothing beside the
// deletions, few enough that the status line moves and the array stays small.
constexpr std::size_t delete_chunk = 1 << 16;

// Pages per DELETE when the server tests the areas: 64 MiB of table at a time.
constexpr std::int64_t delete_pages = 8192;

// Up to this many areas the server tests them; beyond, testing each row against
// all of them costs the server more than reading the rows out costs here.
constexpr std::size_t server_tested_areas = 4;

std::int64_t table_bytes(const pg_connection& db) {
  const pg_result_handle r = db.exec("SELECT pg_total_relation_size('blocks')", PGRES_TUPLES_OK,
                                     "measuring the table blocks");
  return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
}

// Waits, up to `limit`, until no transaction that began before `xid` (this
// run's, committed) can still see the rows it deleted: none with an older
// transaction id anywhere on the server, no snapshot as old on this database,
// no replication slot holding them. Returns whether that came true.
bool wait_for_older_transactions(const pg_connection& db, const std::string& xid,
                                 std::chrono::milliseconds limit, const pg_tick& tick) {
  const std::string older = "age(xmin_of) >= age('" + xid + "'::xid8::xid)";
  const std::string sql =
      "SELECT pg_snapshot_xmin(pg_current_snapshot()) > '" + xid +
      "'::xid8 AND NOT EXISTS (SELECT 1 FROM (SELECT backend_xmin AS xmin_of FROM "
      "pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
      "UNION ALL SELECT xmin FROM pg_replication_slots) AS s WHERE xmin_of IS NOT NULL AND " +
      older + ")";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pg_result_handle r =
        db.exec(sql, PGRES_TUPLES_OK, "waiting for older transactions to end");
    if (PQgetvalue(r.get(), 0, 0)[0] == 't') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (tick) tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void refuse_other_clients(const pg_connection& db) {
  const std::vector<other_session> others = other_sessions(db);
  if (others.empty()) return;
  db.fail("other clients are connected to the map's database: " + sessions_text(others) +
          "; a world server still running would write its blocks back after the cut, so stop "
          "it first, or pass --allow-other-clients; nothing was changed");
}

// The run's choice when the server tests the areas: one scan counts the rows
// and those due to go, then the deletions go through the table in ranges of
// pages, each a scan of its own part, and must add up to the count.
void delete_on_server(const pg_connection& db, const std::string& doomed, pg_progress& progress,
                      const pg_tick& tick, pg_prune_outcome& outcome) {
  const pg_result_handle counts =
      db.exec("SELECT count(*), count(*) FILTER (WHERE " + doomed +
                  "), pg_relation_size('blocks') / current_setting('block_size')::bigint "
                  "FROM blocks",
              PGRES_TUPLES_OK, "counting the blocks; nothing was changed", tick);
  outcome.total = std::strtoull(PQgetvalue(counts.get(), 0, 0), nullptr, 10);
  const std::uint64_t due = std::strtoull(PQgetvalue(counts.get(), 0, 1), nullptr, 10);
  const std::int64_t pages = std::strtoll(PQgetvalue(counts.get(), 0, 2), nullptr, 10);
  progress.deleting(due);
  for (std::int64_t from = 0; from < pages || from == 0; from += delete_pages) {
    // The last range is open at its end, so that no row can be left out.
    std::string sql = "DELETE FROM blocks WHERE ctid >= '(" + std::to_string(from) + ",0)'";
    if (from + delete_pages < pages) {
      sql += " AND ctid < '(" + std::to_string(from + delete_pages) + ",0)'";
    }
    const pg_result_handle r = db.exec(sql + " AND " + doomed, PGRES_COMMAND_OK,
                                       "deleting the blocks; nothing was changed", tick);
    outcome.removed += std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
    progress.deleted(outcome.removed);
  }
  if (outcome.removed != due) {
    db.fail("deleting the blocks: " + std::to_string(outcome.removed) + " rows went where " +
            std::to_string(due) + " were counted; nothing was changed");
  }
}

// The run's choice otherwise: every row's address and coordinates read with a
// binary COPY and each block asked of the caller's test once; with a check, the
// data of the blocks the test removes comes along, and those go only when the
// check agrees. Returns the addresses of the rows to delete, in table order.
std::vector<std::uint64_t> read_doomed(const pg_connection& db, const removal_test& removed,
                                       data_check* check, const std::string& server_rule,
                                       pg_progress& progress, pg_prune_outcome& outcome) {
  // Under the lock the addresses cannot move, and only the removed ones are
  // kept (8 bytes each).
  std::vector<std::uint64_t> doomed;
  row_verdict_queue verdicts(check, [&doomed](const read_row& row) {
    if (row.removed) doomed.push_back(row.tid);
  });
  const row_data_fields data(false, check != nullptr, server_rule);
  outcome.copy_bytes = copy_blocks(
      db, "ctid, posx, posy, posz" + data.columns(), 4 + data.width(), [&](const copy_field* f) {
        read_row row;
        if (!read_tid(f[0], row.tid)) {
          db.fail("reading the blocks: a row address that is not a tid");
        }
        row.block = row_block(db, f + 1);
        row.removed = removed(row.block);
        ++outcome.total;
        progress.read(outcome.total);
        if (!row.removed) return;
        if (check == nullptr) {
          verdicts.add(row);
          return;
        }
        const row_data d = data.read_asked(db, f + 4, row.block);
        verdicts.ask(row, d.bytes, d.size());
      });
  verdicts.finish();
  return doomed;
}

// Deletes the rows at `doomed` in chunks, each of which must delete exactly its rows.
void delete_by_address(const pg_connection& db, const std::vector<std::uint64_t>& doomed,
                       pg_progress& progress, const pg_tick& tick, pg_prune_outcome& outcome) {
  // A plan made for the addresses at hand would weigh each of them and may
  // choose to scan the whole table for every chunk; the generic plan fetches
  // exactly the rows named.
  progress.deleting(doomed.size());
  db.exec("SET LOCAL plan_cache_mode = force_generic_plan", PGRES_COMMAND_OK,
          "choosing the deletions' plan");
  db.prepare("delete_rows", "DELETE FROM blocks WHERE ctid = ANY ($1)", tid_array_oid,
             "preparing the deletions; nothing was changed");
  for (std::size_t from = 0; from < doomed.size(); from += delete_chunk) {
    const std::size_t n = std::min(delete_chunk, doomed.size() - from);
    const pg_result_handle r =
        db.exec_prepared("delete_rows", tid_array(doomed.data() + from, n), PGRES_COMMAND_OK,
                         "deleting the blocks; nothing was changed", tick);
    const std::uint64_t gone = std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
    if (gone != n) {
      db.fail("deleting the blocks: " + std::to_string(gone) + " rows went where " +
              std::to_string(n) + " were named; nothing was changed");
    }
    outcome.removed += n;
    progress.deleted(outcome.removed);
  }
}

}  // namespace

pg_prune_outcome pg_prune_map(const std::string& map_text, const removal_test& removed,
                              bool allow_other_clients, const pg_areas* areas, data_check* check) {
  pg_progress progress;
  const pg_connection db(map_text);
  check_map_table(db);
  check_may_compact(db);
  if (!allow_other_clients) refuse_other_clients(db);
  const pg_tick tick = progress.ticker();
  pg_prune_outcome outcome;
  // With a check the rows are read here, and the server's test of the areas
  // only spares the connection the data of the rows it keeps.
  const std::string server_rule =
      areas_rule_sql(areas, removed, check ? server_filtered_areas : server_tested_areas);
  outcome.tested_on_server = check == nullptr && !server_rule.empty();

  // The lock comes first and the rows are read under it, so the counts are the
  // table's as the deletions find it, and a reader (a backup, say) makes the run
  // fail here, before anything changes, instead of blocking VACUUM after the
  // commit. The same lock is what VACUUM (FULL) needs, so nothing can get in
  // between the deletions and the commit.
  progress.reading();
  db.exec("BEGIN", PGRES_COMMAND_OK, "beginning the transaction");
  db.exec("SET LOCAL lock_timeout = '5s'", PGRES_COMMAND_OK, "setting the lock timeout");
  db.exec("LOCK TABLE blocks IN ACCESS EXCLUSIVE MODE", PGRES_COMMAND_OK,
          "locking the table blocks; nothing was changed", tick);
  outcome.table_bytes_before = table_bytes(db);
  if (outcome.tested_on_server) {
    delete_on_server(db, server_rule, progress, tick, outcome);
  } else {
    const std::vector<std::uint64_t> doomed =
        read_doomed(db, removed, check, server_rule, progress, outcome);
    delete_by_address(db, doomed, progress, tick, outcome);
  }

  // The transaction's id, for the wait after the commit; a number, which can
  // stand in a statement's text as it is.
  const pg_result_handle id = db.exec("SELECT pg_current_xact_id()", PGRES_TUPLES_OK,
                                      "reading the transaction's id; nothing was changed");
  const std::string xid = PQgetvalue(id.get(), 0, 0);
  if (xid.empty() || xid.find_first_not_of("0123456789") != std::string::npos) {
    db.fail("reading the transaction's id: not a number; nothing was changed");
  }
  progress.committing();
  db.exec("COMMIT", PGRES_COMMAND_OK, "committing the deletions; nothing was changed", tick);

  // VACUUM cannot run in a transaction, so it follows the commit; if it fails,
  // the pruning stays and the table is merely not compacted.
  progress.compacting();
  outcome.space_held_back = !wait_for_older_transactions(db, xid, std::chrono::seconds(5), tick);
  db.exec("SET lock_timeout = '5s'", PGRES_COMMAND_OK, "setting the lock timeout");
  db.exec("VACUUM (FULL) blocks", PGRES_COMMAND_OK,
          "compacting the table blocks with VACUUM (FULL), after the deletions were committed",
          tick);
  outcome.table_bytes_after = table_bytes(db);
  progress.finish();
  return outcome;
}
