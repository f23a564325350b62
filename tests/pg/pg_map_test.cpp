/*
 * Checks shape_problems and sessions_text on values built by hand, without a server. The shape
 * cases mostly start from the facts of a good table and spoil some of them, then compare the whole
 * list of problems, so their order and wording count too.
 */
#include "pg/pg_map.h"

#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "gtest/gtest.h"

namespace {

table_facts map_table() {
  table_facts f;
  f.found = true;
  f.columns = {{"posx", "integer"}, {"posy", "integer"}, {"posz", "integer"}, {"data", "bytea"}};
  f.primary_key = {"posx", "posy", "posz"};
  return f;
}

struct shape_case {
  const char* what;
  table_facts facts;
  std::vector<std::string> problems;
};

TEST(ShapeProblemsTest, NamesEverythingAMapTableLacks) {
  std::vector<shape_case> cases;
  cases.push_back({"the map's table", map_table(), {}});
  {
    table_facts f = map_table();
    // None of this is a problem: the integer columns may differ in width, columns may come in any
    // order or be extra, and the key may list its three columns in any order.
    f.columns = {{"data", "bytea"},
                 {"posz", "bigint"},
                 {"posy", "smallint"},
                 {"posx", "integer"},
                 {"mtime", "timestamp"}};
    f.primary_key = {"posz", "posx", "posy"};
    cases.push_back({"other widths, orders and columns", f, {}});
  }
  // A missing table gives this one line, without the missing columns and key as further problems.
  cases.push_back({"no table", table_facts{}, {"there is no table blocks"}});
  {
    table_facts f = map_table();
    f.kind = 'v';
    f.primary_key.clear();
    cases.push_back({"a view", f, {"blocks is a view", "no primary key (posx, posy, posz)"}});
  }
  {
    table_facts f = map_table();
    f.columns = {{"posx", "text"}, {"posz", "integer"}, {"data", "text"}};
    f.primary_key = {"posx", "posz"};
    cases.push_back({"wrong types, a column and the key short",
                     f,
                     {"posx is of type text, not an integer type", "no column posy",
                      "data is of type text, not bytea",
                      "the primary key is (posx, posz), not (posx, posy, posz)"}});
  }
  {
    table_facts f = map_table();
    f.columns.pop_back();
    // Repeating posx keeps the set of names right, so only a check that also minds the key's
    // length reports it.
    f.primary_key = {"posx", "posy", "posz", "posx"};
    cases.push_back({"no data, a key of four",
                     f,
                     {"no column data",
                      "the primary key is (posx, posy, posz, posx), not (posx, posy, posz)"}});
  }
  for (const shape_case& c : cases) EXPECT_EQ(shape_problems(c.facts), c.problems) << c.what;
}

TEST(SessionsTextTest, StandsInForWhatIsNotKnown) {
  EXPECT_EQ(sessions_text({}), "");
  EXPECT_EQ(sessions_text(
                {{10, "world-server", "192.0.2.7"}, {11, "", "local socket"}, {12, "psql", ""}}),
            "world-server (192.0.2.7), no name (local socket), psql (address hidden)");
}

}  // namespace
