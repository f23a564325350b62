// libFuzzer target over the argument parser and the quoting of arguments in
// messages: no crash, no sanitizer report, and every accepted text names a value
// that reads back the same from its decimal, hexadecimal and octal spellings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/number_text.h"
#include "base/quote.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %s\n", what, quote_text(input).c_str());
  std::abort();
}

// The magnitude of v in the given base with its sign and prefix, as a user would
// type it.
std::string spelled(std::int64_t v, unsigned base) {
  std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[m % base]);
    m /= base;
  } while (m != 0);
  const char* prefix = base == 16 ? "0x" : base == 8 ? "0" : "";
  return (v < 0 ? "-" : "") + std::string(prefix) + digits;
}

void check_quote(std::string_view text) {
  const std::string q = quote_text(text);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') fail("unquoted", text);
  // No control character may reach the message raw, and every quote inside is
  // escaped, so the text can never end the quoted part early.
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7f) fail("raw control character", text);
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      fail("unescaped quote", text);
    }
  }
}

void check_round_trip(std::string_view text, parse_result r) {
  for (const unsigned base : {10u, 16u, 8u}) {
    const parse_result again = parse_int64(spelled(r.value, base));
    if (again.status != parse_status::ok || again.value != r.value) fail("round trip", text);
  }
  if (decimal_text(r.value) != spelled(r.value, 10)) fail("decimal text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_quote(text);
  const parse_result r = parse_int64(text);
  if (r.status == parse_status::ok) check_round_trip(text, r);
  const parse_result d = parse_decimal_int64(text);
  if (d.status == parse_status::ok) check_round_trip(text, d);
  return 0;
}
