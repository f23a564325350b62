#include "pg/pg_binary.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string header(std::uint32_t flags = 0, const std::string& extension = "") {
  std::string out("PGCOPY\n\377\r\n\0", 11);
  put(out, flags, 4);
  put(out, extension.size(), 4);
  return out + extension;
}

// A row of text fields; a field "\x01NULL" stands for NULL.
std::string row(const std::vector<std::string>& fields) {
  std::string out;
  put(out, fields.size(), 2);
  for (const std::string& f : fields) {
    if (f == "\x01NULL") {
      put(out, 0xffffffff, 4);
    } else {
      put(out, f.size(), 4);
      out += f;
    }
  }
  return out;
}

std::string end_mark() { return std::string("\xff\xff", 2); }

// Feeds `data` in pieces of `piece` bytes; returns the rows read, each field as
// text, and the first error.
std::vector<std::vector<std::string>> read_all(const std::string& data, std::size_t piece,
                                               std::string& error, bool& finished) {
  std::vector<std::vector<std::string>> rows;
  copy_binary_reader reader(2, [&rows](const copy_field* f) {
    std::vector<std::string> r;
    for (int i = 0; i < 2; ++i) {
      r.push_back(f[i].length < 0 ? "\x01NULL"
                                  : std::string(f[i].data, static_cast<std::size_t>(f[i].length)));
    }
    rows.push_back(r);
  });
  error.clear();
  for (std::size_t at = 0; at < data.size() && error.empty(); at += piece) {
    error = reader.feed(std::string_view(data).substr(at, piece));
  }
  finished = reader.finished();
  return rows;
}

TEST(CopyBinaryReaderTest, ReadsTheSameRowsWhateverThePieces) {
  const std::vector<std::vector<std::string>> want = {
      {"ab", "cde"}, {"", "\x01NULL"}, {std::string(70000, 'x'), "1"}};
  std::string data = header(0, "ext");
  for (const auto& r : want) data += row(r);
  data += end_mark();
  for (const std::size_t piece :
       {data.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
    std::string error;
    bool finished = false;
    EXPECT_EQ(read_all(data, piece, error, finished), want) << piece;
    EXPECT_EQ(error, "") << piece;
    EXPECT_TRUE(finished) << piece;
  }
}

struct bad_case {
  std::string data;
  const char* error;
};

TEST(CopyBinaryReaderTest, RefusesWhatIsNotItsFormat) {
  const bad_case cases[] = {
      {std::string("PGCOPY\n\377\r\n\1", 11) + std::string(8, '\0') + end_mark(),
       "the COPY data does not begin with the binary signature"},
      {header(1u << 16) + end_mark(), "the COPY data carries row oids"},
      {header() + row({"a", "b", "c"}), "a COPY row of 3 fields where 2 were expected"},
      {header() + end_mark() + row({"a", "b"}), "the COPY data goes on after its end mark"},
  };
  for (const bad_case& c : cases) {
    std::string error;
    bool finished = false;
    read_all(c.data, c.data.size(), error, finished);
    EXPECT_EQ(error, c.error);
  }
}

TEST(CopyBinaryReaderTest, DataCutShortIsNotFinished) {
  const std::string data = header() + row({"a", "b"}) + row({"c", "d"});
  std::string error;
  bool finished = true;
  const auto rows = read_all(data.substr(0, data.size() - 1), 3, error, finished);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(error, "");
  EXPECT_FALSE(finished);
}

struct integer_case {
  std::string bytes;
  bool ok;
  std::int64_t value;
};

TEST(ReadIntegerTest, ReadsEachWidthSigned) {
  const integer_case cases[] = {
      {std::string("\x7f\xff", 2), true, 32767},
      {std::string("\x80\x00", 2), true, -32768},
      {std::string("\xff\xff", 2), true, -1},
      {std::string("\x00\x00\x08\x00", 4), true, 2048},
      {std::string("\x80\x00\x00\x00", 4), true, INT32_MIN},
      {std::string("\xff\xff\xf8\x00", 4), true, -2048},
      {std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8), true, INT64_MAX},
      {std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8), true, INT64_MIN},
      {std::string("\x00\x00\x01", 3), false, 0},
      {std::string(), false, 0},
  };
  for (const integer_case& c : cases) {
    std::int64_t v = 0;
    const copy_field f{c.bytes.data(), static_cast<std::int32_t>(c.bytes.size())};
    EXPECT_EQ(read_integer(f, v), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  std::int64_t v = 0;
  EXPECT_FALSE(read_integer(copy_field{}, v));  // NULL
}

TEST(TidTest, ReadsAndWritesTheServersForm) {
  const std::string field("\x00\x01\x02\x03\x00\x2a", 6);
  std::uint64_t tid = 0;
  ASSERT_TRUE(read_tid({field.data(), 6}, tid));
  EXPECT_EQ(tid, (std::uint64_t{0x00010203} << 16) + 42);
  EXPECT_FALSE(read_tid({field.data(), 4}, tid));

  const std::uint64_t tids[] = {tid, 7};
  std::string want;
  put(want, 1, 4);   // one dimension
  put(want, 0, 4);   // no nulls
  put(want, 27, 4);  // tid
  put(want, 2, 4);   // two elements
  put(want, 1, 4);   // from 1
  put(want, 6, 4);
  want += field;
  put(want, 6, 4);
  put(want, 7, 6);
  EXPECT_EQ(tid_array(tids, 2), want);
}

}  // namespace
