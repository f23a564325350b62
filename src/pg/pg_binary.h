// The binary forms in which a run's data crosses the connection: the rows of
// `COPY ... TO STDOUT (FORMAT binary)` coming in, and an array of row addresses
// (tid[]) going out as a statement's parameter. Pure; nothing here talks to a
// server, so every byte of both can be tested on made-up input.
#ifndef MAPPRUNE_PG_BINARY_H_
#define MAPPRUNE_PG_BINARY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One field of a row: its bytes, or null.
struct copy_field {
  const char* data = nullptr;
  std::int32_t length = -1;  // -1: NULL.
};

// Reads COPY's binary output fed in pieces of any size: the signature, then
// rows of a fixed number of fields, then the end mark.
class copy_binary_reader {
 public:
  // Every complete row goes to `row` with its `width` fields, valid during the
  // call only.
  using row_fn = std::function<void(const copy_field* fields)>;
  copy_binary_reader(int width, row_fn row);

  // Takes the next piece. Returns "" or what is wrong with the data (a bad
  // signature, a row of another width, data after the end mark); after an
  // error the reader takes nothing more.
  std::string feed(std::string_view piece);
  // Whether the end mark has come.
  bool finished() const { return finished_; }

 private:
  // Reads whole rows from `data`; returns the bytes used.
  std::size_t parse(std::string_view data);

  int width_;
  row_fn row_;
  std::vector<copy_field> fields_;
  std::string pending_;  // The start of a row whose end has not come yet.
  bool header_done_ = false, finished_ = false;
  std::string error_;
};

// A signed integer field of 2, 4 or 8 bytes (smallint, integer, bigint) in the
// server's byte order. False for any other length.
bool read_integer(const copy_field& field, std::int64_t& value);

// A tid field (block number, then line pointer) as one number, block * 65536 +
// line, which orders rows as the table stores them. False unless 6 bytes.
bool read_tid(const copy_field& field, std::uint64_t& tid);

// The binary form of a one-dimensional tid[] holding `count` row addresses
// (as read_tid gives them), ready to bind as a parameter of type tid[].
std::string tid_array(const std::uint64_t* tids, std::size_t count);

// The type numbers the server gives tid and tid[].
inline constexpr unsigned tid_oid = 27, tid_array_oid = 1010;

#endif  // MAPPRUNE_PG_BINARY_H_
