// The run and the dry run on a map held by the throwaway server with a data
// check that decides late: what the check is asked, in table order, the rows
// each_row sees and the rows the run leaves, against a brute force of the rule
// and the check; what the server spares the connection; and checks that fail,
// or a rule the server's test parts from, leave the map as it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "gtest/gtest.h"
#include "pg/pg_fixture.h"
#include "support/late_check.h"
#include "pg/pg_prune.h"
#include "pg/pg_survey.h"

namespace {

// One row of a map for a check: its block and its data, or NULL.
struct data_row {
  block_coords block;
  bool null = false;
  std::string data;
  std::int64_t data_bytes() const { return null ? -1 : static_cast<std::int64_t>(data.size()); }
};

// A row as each_row sees it.
struct seen_row {
  block_coords block;
  std::int64_t data_bytes = 0;
  bool removed = false;
  bool operator==(const seen_row& o) const {
    return block.x == o.block.x && block.y == o.block.y && block.z == o.block.z &&
           data_bytes == o.data_bytes && removed == o.removed;
  }
};

void PrintTo(const seen_row& r, std::ostream* os) {
  *os << "(" << r.block.x << ", " << r.block.y << ", " << r.block.z << ") " << r.data_bytes
      << (r.removed ? " removed" : " kept");
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

void make_data_map(const pg_database& db, const std::vector<data_row>& rows, pg_columns columns) {
  std::string sql = pg_blocks_schema(columns) + "INSERT INTO blocks VALUES ";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const data_row& r = rows[i];
    sql += (i == 0 ? "(" : ", (") + std::to_string(r.block.x) + ", " + std::to_string(r.block.y) +
           ", " + std::to_string(r.block.z) + ", " +
           (r.null ? std::string("NULL") : "'\\x" + hex(r.data) + "'::bytea") + ")";
  }
  db.exec(sql + ";");
}

// Every row in the order the table holds them, which is the order a reading
// meets them.
std::vector<data_row> table_rows(const pg_database& db) {
  const pg_conn_handle conn = db.connect();
  const pg_result_handle r(PQexec(conn.get(),
                                  "SELECT posx, posy, posz, data IS NULL, "
                                  "encode(coalesce(data, ''), 'hex') FROM blocks ORDER BY ctid"));
  std::vector<data_row> rows;
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto number = [&](int column) {
      return std::strtoll(PQgetvalue(r.get(), i, column), nullptr, 10);
    };
    rows.push_back({{number(0), number(1), number(2)},
                    PQgetvalue(r.get(), i, 3)[0] == 't',
                    unhex(PQgetvalue(r.get(), i, 4))});
  }
  return rows;
}

// Blocks around zero, and at the far ends of what `columns` hold, in a
// shuffled order, so that the table's order is not the key's. Each row's data
// starts with a byte that decides the check (even: it may go) and goes on with
// its block, so that every row's data is its own; a few rows have NULL data and
// one has data of no bytes.
std::vector<data_row> check_rows(pg_columns columns) {
  std::vector<block_coords> blocks;
  for (std::int64_t x = -3; x <= 6; ++x) {
    for (std::int64_t y = -1; y <= 1; ++y) {
      for (std::int64_t z = -3; z <= 6; ++z) blocks.push_back({x, y, z});
    }
  }
  constexpr std::int64_t i32_min = INT32_MIN, i32_max = INT32_MAX;
  switch (columns) {
    case pg_columns::smallint:
      blocks.insert(blocks.end(), {{32767, 0, 0},
                                   {32767, 32767, 32767},
                                   {-32768, -32768, -32768},
                                   {5000, 0, -1},
                                   {5000, 3, -7},
                                   {2048, 0, 0},
                                   {-2049, 0, 0}});
      break;
    case pg_columns::integer:
      blocks.insert(blocks.end(), {{i32_max, 0, 0},
                                   {i32_max, -1, -1},
                                   {i32_min, i32_min, i32_min},
                                   {40000, 0, 0},
                                   {0, i32_max, 0},
                                   {i32_max / 16, 0, 0}});
      break;
    case pg_columns::bigint:
      blocks.insert(blocks.end(), {{INT64_MAX, 0, 0},
                                   {INT64_MIN, 0, 0},
                                   {INT64_MAX / 16, 0, 0},
                                   {INT64_MAX / 16 + 1, 0, 0},
                                   {INT64_MIN / 16 - 1, 0, 0},
                                   {0, INT64_MAX, INT64_MIN},
                                   {i32_max + 1, -1, 0}});
      break;
  }
  std::mt19937_64 rng(17);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  std::vector<data_row> rows;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const block_coords& b = blocks[i];
    data_row r{b, i % 7 == 3, ""};
    if (!r.null && i != 10) {
      r.data = std::string(1, static_cast<char>(i % 4)) + std::to_string(b.x) + "," +
               std::to_string(b.y) + "," + std::to_string(b.z) + std::string(i % 150, 'p');
    }
    rows.push_back(r);
  }
  return rows;
}

// Blocks x 0..4 and z -3..2 at any height, and blocks x 5000 and beyond with y
// and z -1..0: some of the near rows and some of the far ones.
pg_areas check_areas(bool remove) {
  return {{{0, INT64_MIN, -48, 79, INT64_MAX, 47}, {80000, -16, -16, INT64_MAX, 15, 15}}, remove};
}

removal_test rule_of(const pg_areas& areas) {
  return [areas](const block_coords& b) { return touches_any(areas.boxes, b) == areas.remove; };
}

// What a reading in table order should give: the check's questions, each
// row as each_row should see it, and the rows a run leaves.
struct expected_reading {
  std::vector<late_check::asked_block> asked, asked_every_block;
  std::vector<seen_row> seen;
  std::vector<pg_row> kept;
  std::uint64_t removed = 0;
  std::int64_t data_kept = 0, data_removed = 0, data_kept_by_rule = 0;
};

expected_reading brute_force(const std::vector<data_row>& rows, const removal_test& rule) {
  expected_reading e;
  for (const data_row& r : rows) {
    const bool by_rule = rule(r.block);
    const bool gone = by_rule && late_check::removes(r.data);
    if (by_rule) e.asked.push_back({r.data, true});
    e.asked_every_block.push_back({r.data, by_rule});
    e.seen.push_back({r.block, r.data_bytes(), gone});
    const std::int64_t bytes = r.null ? 0 : r.data_bytes();
    if (!by_rule) e.data_kept_by_rule += bytes;
    if (gone) {
      ++e.removed;
      e.data_removed += bytes;
    } else {
      e.kept.push_back({r.block, r.data_bytes()});
      e.data_kept += bytes;
    }
  }
  std::sort(e.kept.begin(), e.kept.end());
  return e;
}

// The survey with `check`, which it must have asked as expected, checked against
// the brute force.
pg_survey_result expect_survey(const pg_database& db, const removal_test& rule,
                               const pg_areas* areas, bool every_block,
                               const expected_reading& want) {
  late_check check(every_block);
  std::vector<seen_row> seen;
  const pg_survey_result s = pg_survey_map(
      db.map_text(), rule,
      [&seen](const block_coords& b, std::int64_t data_bytes, bool removed) {
        seen.push_back({b, data_bytes, removed});
      },
      &check, areas);
  EXPECT_EQ(check.asked, every_block ? want.asked_every_block : want.asked);
  EXPECT_EQ(seen, want.seen);
  EXPECT_EQ(s.total, want.seen.size());
  EXPECT_EQ(s.removed, want.removed);
  EXPECT_EQ(s.data_bytes_kept, want.data_kept);
  EXPECT_EQ(s.data_bytes_removed, want.data_removed);
  return s;
}

// The run with the check, checked against the brute force.
pg_prune_outcome expect_run(const pg_database& db, const removal_test& rule, const pg_areas* areas,
                            const expected_reading& want) {
  late_check check;
  const pg_prune_outcome o = pg_prune_map(db.map_text(), rule, true, areas, &check);
  EXPECT_EQ(check.asked, want.asked);
  EXPECT_FALSE(o.tested_on_server);
  EXPECT_EQ(o.total, want.seen.size());
  EXPECT_EQ(o.removed, want.removed);
  EXPECT_EQ(db.rows(), want.kept);
  return o;
}

// Withholding the data of the rows the rule keeps saves those bytes, less at
// most the 8 bytes a row that the row's length and the data's NULL cost.
void expect_spared(std::uint64_t filtered, std::uint64_t full, const expected_reading& want) {
  EXPECT_LE(filtered + static_cast<std::uint64_t>(want.data_kept_by_rule),
            full + 8 * want.seen.size());
}

TEST(PgCheckTest, TheCheckDecidesTheRuleRemovedBlocksInTableOrder) {
  for (const pg_columns columns : {pg_columns::smallint, pg_columns::integer, pg_columns::bigint}) {
    for (const bool remove : {false, true}) {
      SCOPED_TRACE(std::string(pg_columns_name(columns)) + (remove ? ", removing" : ", keeping"));
      const pg_areas areas = check_areas(remove);
      const removal_test rule = rule_of(areas);
      pg_database with_areas, without;
      make_data_map(with_areas, check_rows(columns), columns);
      make_data_map(without, check_rows(columns), columns);
      const expected_reading want = brute_force(table_rows(with_areas), rule);
      ASSERT_EQ(table_rows(without).size(), want.seen.size());
      // Both decisions and both verdicts occur.
      EXPECT_GT(want.removed, 0u);
      EXPECT_GT(want.asked.size(), want.removed);
      EXPECT_GT(want.seen.size(), want.asked.size());

      const pg_survey_result full = expect_survey(with_areas, rule, nullptr, false, want);
      const pg_survey_result filtered = expect_survey(with_areas, rule, &areas, false, want);
      expect_spared(filtered.copy_bytes, full.copy_bytes, want);
      // A check that reads every block gets every row's data, the areas or not.
      const pg_survey_result every = expect_survey(with_areas, rule, &areas, true, want);
      EXPECT_EQ(every.copy_bytes, full.copy_bytes);

      const pg_prune_outcome run = expect_run(with_areas, rule, &areas, want);
      const pg_prune_outcome run_reading_all = expect_run(without, rule, nullptr, want);
      expect_spared(run.copy_bytes, run_reading_all.copy_bytes, want);
      // The rows left, in the order the run left them, are those the survey
      // foresaw the size of.
      const pg_survey_result after =
          pg_survey_map(with_areas.map_text(), [](const block_coords&) { return false; }, {});
      EXPECT_EQ(after.table_bytes_after, full.table_bytes_after);
      EXPECT_EQ(filtered.table_bytes_after, full.table_bytes_after);
      // Short rows as these are foreseen to the page, unless transactions of
      // other tests kept the removed rows' space.
      if (!run.space_held_back) {
        EXPECT_EQ(run.table_bytes_after, full.table_bytes_after);
      }
    }
  }
}

struct failing_case {
  const char* what;
  late_check::fault fault;
  bool rule_parts_from_areas;  // The rule also removes a block in the areas.
  const char* message;
};

// Whatever the check does wrong, and wherever the rule and the server's test
// of the areas part, the process ends before anything is deleted.
TEST(PgCheckDeathTest, ACheckThatFailsOrARuleTheServerPartsFromLeavesTheMapAsItWas) {
  static const failing_case cases[] = {
      {"a check that gives up", late_check::fault::gives_up, false, " the check gave up\n$"},
      {"a check that answers out of order", late_check::fault::out_of_order, false,
       " a data check answered out of order\n$"},
      {"a check that leaves blocks unanswered", late_check::fault::leaves_unanswered, false,
       " a data check left blocks unanswered\n$"},
      {"a check that answers a block it was not asked", late_check::fault::answers_unasked, false,
       " a data check answered a block it was not asked about\n$"},
      {"a rule the server's test parts from", late_check::fault::none, true,
       ": reading the blocks: the server's test of the areas keeps the block \\(1, 0, 0\\), "
       "which the removal test removes\n$"},
  };
  const pg_areas areas = check_areas(false);
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.what);
    pg_database db;
    std::vector<data_row> rows = check_rows(pg_columns::smallint);
    // The block the rule alone removes, with data a check would let go.
    const auto parted = std::find_if(rows.begin(), rows.end(), [](const data_row& r) {
      return r.block.x == 1 && r.block.y == 0 && r.block.z == 0;
    });
    ASSERT_NE(parted, rows.end());
    *parted = {parted->block, false, "\x02 in the areas"};
    make_data_map(db, rows, pg_columns::smallint);
    const std::string before = db.content();
    const removal_test areas_rule = rule_of(areas);
    const removal_test rule = [&](const block_coords& b) {
      return areas_rule(b) || (c.rule_parts_from_areas && b.x == 1 && b.y == 0 && b.z == 0);
    };
    EXPECT_EXIT(
        {
          late_check check(false, c.fault);
          pg_prune_map(db.map_text(), rule, true, &areas, &check);
        },
        testing::ExitedWithCode(1), c.message);
    if (c.rule_parts_from_areas) {
      EXPECT_EXIT(
          {
            late_check check;
            pg_survey_map(db.map_text(), rule, {}, &check, &areas);
          },
          testing::ExitedWithCode(1), c.message);
    }
    EXPECT_EQ(db.content(), before);
  }
}

}  // namespace
