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

namespace {

// Row addresses per DELETE: enough that the round trips cost nothing beside the
// deletions, few enough that the status line moves and the array stays small.
constexpr std::size_t delete_chunk = 1 << 16;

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

}  // namespace

pg_prune_outcome pg_prune_map(const std::string& map_text, const removal_test& removed,
                              bool allow_other_clients) {
  pg_progress progress;
  const pg_connection db(map_text);
  check_map_table(db);
  check_may_compact(db);
  if (!allow_other_clients) refuse_other_clients(db);
  const pg_tick tick = progress.ticker();
  pg_prune_outcome outcome;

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

  // Every position is decided here, by the same test as for an SQLite map; the
  // server only hands out the rows and deletes those named by address. Under
  // the lock the addresses cannot move, and only the removed ones are kept
  // (8 bytes each), in table order.
  std::vector<std::uint64_t> doomed;
  copy_blocks(db, "ctid, posx, posy, posz", 4, [&](const copy_field* f) {
    std::uint64_t tid = 0;
    if (!read_tid(f[0], tid)) db.fail("reading the blocks: a row address that is not a tid");
    const std::int64_t pos = row_position(db, f + 1);
    ++outcome.total;
    if (removed(pos)) doomed.push_back(tid);
    progress.read(outcome.total);
  });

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
