// What a reading of the rows brings of their data, as fields that follow the
// others in its COPY: nothing, every row's length, every row's data, or every
// row's length with the data of only those rows the server's own test of the
// areas removes, so that the data the run will not look at stays on the server.
#ifndef MAPPRUNE_PG_ROW_DATA_H_
#define MAPPRUNE_PG_ROW_DATA_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/block_geometry.h"
#include "pg/pg_binary.h"
#include "pg/pg_db.h"

// Up to this many areas the server, when a data check reads the data of the
// rows a rule removes, sends the data of only those its own test of the areas
// removes: a few integer comparisons a box cost it less than a block's data
// costs the connection.
inline constexpr std::size_t server_filtered_areas = 64;

// A row's data as its fields tell it.
struct row_data {
  std::int64_t length = -1;              // length(data); -1 for NULL, or when not read.
  const unsigned char* bytes = nullptr;  // The data, when it came; valid with the row.
  // The data is not NULL and did not come, since the server's test kept the row.
  bool withheld = false;

  // The bytes a check is given: 0 for NULL.
  std::size_t size() const { return length > 0 ? static_cast<std::size_t>(length) : 0; }
};

class row_data_fields {
 public:
  // `lengths`: every row's length; `bytes`: its data too, every row's when
  // `server_rule` is "", else only where that SQL is true (see areas_rule_sql).
  row_data_fields(bool lengths, bool bytes, std::string server_rule);

  // ", ..." to append to the COPY's other columns; "" for nothing.
  const std::string& columns() const { return columns_; }
  // The fields that adds.
  int width() const { return width_; }

  // What the fields, from the first of those columns() adds, tell of the row.
  // Ends the process when they are not what was asked for.
  row_data read(const pg_connection& db, const copy_field* f) const;
  // The same for a row a check is asked about, whose data must have come: ends
  // the process when the server withheld it, since its test of the areas then
  // keeps `block` where the run's own removes it, and a block whose data is not
  // known is neither judged nor deleted on a guess.
  row_data read_asked(const pg_connection& db, const copy_field* f,
                      const block_coords& block) const;

 private:
  enum class form { none, lengths, bytes, filtered };
  form form_;
  std::string columns_;
  int width_ = 0;
};

#endif  // MAPPRUNE_PG_ROW_DATA_H_
