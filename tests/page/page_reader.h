// A page the areas program wrote, read back as the page's own code reads it:
// the two data elements found, the header parsed, the blocks' text decoded from
// base64, inflated as a zlib stream and split into its little-endian arrays.
#ifndef MAPPRUNE_TESTS_PAGE_READER_H_
#define MAPPRUNE_TESTS_PAGE_READER_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// One row of an exact page, its coordinates summed from the deltas.
struct read_row {
  std::int16_t x = 0, y = 0, z = 0;
  std::uint32_t bytes = 0;
  std::uint8_t kind = 0;
  bool operator==(const read_row& o) const {
    return x == o.x && y == o.y && z == o.z && bytes == o.bytes && kind == o.kind;
  }
};
void PrintTo(const read_row& r, std::ostream* os);

// One column of a page that is not exact.
struct read_column {
  std::int16_t x = 0, z = 0, ymin = 0, ymax = 0;
  std::uint32_t count = 0;
  double bytes = 0;
  std::uint32_t built = 0, unreadable = 0;
  bool operator==(const read_column& o) const {
    return x == o.x && z == o.z && ymin == o.ymin && ymax == o.ymax && count == o.count &&
           bytes == o.bytes && built == o.built && unreadable == o.unreadable;
  }
};
void PrintTo(const read_column& c, std::ostream* os);

// One cell of the side view of a page that is not exact.
struct read_side_cell {
  std::int16_t x = 0, y = 0;
  std::uint32_t count = 0;
  bool operator==(const read_side_cell& o) const {
    return x == o.x && y == o.y && count == o.count;
  }
};
void PrintTo(const read_side_cell& c, std::ostream* os);

struct read_page {
  std::string error;          // Why the page could not be read; "" when it was.
  std::string before, after;  // The page's text before the first element and after the second.
  std::string between;        // Between the two elements.
  std::string header_text;    // As written.
  nlohmann::ordered_json header;
  std::vector<read_row> rows;              // When exact.
  std::vector<read_column> columns;        // When not.
  std::vector<read_side_cell> side_cells;  // When not.
};

// Reads the text of a page. Each element must be there once, its text standard
// base64 of one zlib stream, which must hold exactly the arrays the header
// says.
read_page read_page_text(const std::string& text);

#endif  // MAPPRUNE_TESTS_PAGE_READER_H_
