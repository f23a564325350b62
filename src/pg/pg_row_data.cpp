/*
 * Picks the extra COPY columns for a row's data once, in the constructor, then decodes the fields
 * they bring row by row. The form chosen there fixes both the SQL and how read() interprets the
 * fields, so the two must change together. read_asked() builds on read() and ends the run at a row
 * whose data was withheld.
 */
#include "pg/pg_row_data.h"

#include <utility>

namespace {

// A NULL field has a negative length, so it skips the parse and stays -1, the mark for NULL data.
std::int64_t data_length(const pg_connection& db, const copy_field& f) {
  std::int64_t length = -1;
  if (f.length >= 0 && !read_integer(f, length)) {
    db.fail("reading the blocks: a data length that is not an integer");
  }
  return length;
}

}  // namespace

row_data_fields::row_data_fields(bool lengths, bool bytes, std::string server_rule) {
  if (!bytes) {
    form_ = lengths ? form::lengths : form::none;
    columns_ = lengths ? ", length(data)" : "";
    width_ = lengths ? 1 : 0;
  } else if (server_rule.empty()) {
    // A field's length is the data's, so the data alone tells both.
    form_ = form::bytes;
    columns_ = ", data";
    width_ = 1;
  } else {
    // A NULL in place of the data is the server keeping the row only where the
    // length says the data is not NULL.
    form_ = form::filtered;
    // CASE without ELSE yields NULL, so a row with 500 bytes of data that the rule does not pick
    // arrives as 500 and NULL.
    columns_ = ", length(data), CASE WHEN " + std::move(server_rule) + " THEN data END";
    width_ = 2;
  }
}

row_data row_data_fields::read(const pg_connection& db, const copy_field* f) const {
  row_data d;
  switch (form_) {
    case form::none:
      break;
    case form::lengths:
      d.length = data_length(db, f[0]);
      break;
    case form::bytes:
      d.length = f[0].length;
      if (d.length >= 0) d.bytes = reinterpret_cast<const unsigned char*>(f[0].data);
      break;
    case form::filtered:
      d.length = data_length(db, f[0]);
      if (f[1].length >= 0) {
        // This also catches data that comes beside a NULL length, since d.length is then -1.
        if (f[1].length != d.length) {
          db.fail("reading the blocks: data of another length than its own");
        }
        d.bytes = reinterpret_cast<const unsigned char*>(f[1].data);
      }
      d.withheld = d.length >= 0 && f[1].length < 0;
      break;
  }
  return d;
}

row_data row_data_fields::read_asked(const pg_connection& db, const copy_field* f,
                                     const block_coords& block) const {
  const row_data d = read(db, f);
  // NULL data passes, with length -1 and no bytes, because read() marks a row withheld only when
  // its length is known.
  if (d.withheld) {
    db.fail("reading the blocks: the server's test of the areas keeps the block (" +
            std::to_string(block.x) + ", " + std::to_string(block.y) + ", " +
            std::to_string(block.z) + "), which the removal test removes");
  }
  return d;
}
