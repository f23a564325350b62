// libFuzzer target over the reading of a split map's stored coordinates: every
// value SQLite can hand back is either taken as exactly the integer it stands
// for or refused with one line naming it, and the reading never crashes.
//
// Input: a first byte choosing the value's type (integer, text, blob, real,
// NULL), then its bytes (eight big-endian ones for an integer or a real).
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "map/block_scan.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | (i < n ? p[i] : 0u);
  return v;
}

// What a base-10 text stands for, worked out apart from the tool's parser: a
// sign, then digits only, within the 64-bit range.
bool reference_decimal(std::string_view t, std::int64_t& value) {
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t.empty()) return false;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t m = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (m > (limit - d) / 10) return false;
    m = m * 10 + d;
  }
  value = negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
  return true;
}

struct memory_db {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  memory_db() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "select ?1", -1, &stmt, nullptr) != SQLITE_OK) {
      fail("setup", sqlite3_errmsg(db));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static memory_db m;
  if (size == 0) return 0;
  const unsigned kind = data[0] % 5;
  const std::uint8_t* body = data + 1;
  const std::size_t n = size - 1;
  const std::string bytes(reinterpret_cast<const char*>(body), n);
  sqlite3_reset(m.stmt);
  std::int64_t integer = 0;
  switch (kind) {
    case 0:
      integer = static_cast<std::int64_t>(big_endian(body, n));
      sqlite3_bind_int64(m.stmt, 1, integer);
      break;
    case 1:
      sqlite3_bind_text(m.stmt, 1, bytes.data(), static_cast<int>(n), SQLITE_TRANSIENT);
      break;
    case 2:
      sqlite3_bind_blob(m.stmt, 1, bytes.data(), static_cast<int>(n), SQLITE_TRANSIENT);
      break;
    case 3: {
      const std::uint64_t bits = big_endian(body, n);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      sqlite3_bind_double(m.stmt, 1, d);
      break;
    }
    default:
      sqlite3_bind_null(m.stmt, 1);
  }
  if (sqlite3_step(m.stmt) != SQLITE_ROW) fail("step", sqlite3_errmsg(m.db));

  constexpr std::int64_t untouched = 0x5eed;
  std::int64_t value = untouched;
  const std::string error = scan_coordinate(m.stmt, 0, value);
  std::int64_t expected = 0;
  const bool should_take = kind == 0 || (kind == 1 && reference_decimal(bytes, expected));
  if (kind == 0) expected = integer;
  if (should_take) {
    if (!error.empty()) fail("refused a coordinate", error);
    if (value != expected) fail("misread", bytes);
    return 0;
  }
  if (error.empty()) fail("took a value that is no coordinate", bytes);
  if (value != untouched) fail("changed the value on refusal", error);
  if (error.rfind("sql: Scan error on column index 0: converting ", 0) != 0) fail("form", error);
  // One line: whatever the value holds, no control character reaches the message.
  for (const char c : error) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail("control character", error);
  }
  return 0;
}
