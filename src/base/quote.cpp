#include "base/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += hex_digits[(value >> shift) & 0xf];
  }
}

bool is_printable(UChar32 c) {
  if (c == 0x20) return true;
  constexpr std::uint32_t printable_mask =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & printable_mask) != 0;
}

void append_code_point(std::string& out, UChar32 c, std::string_view encoded) {
  static constexpr char control_escapes[] = "abtnvfr";  // 0x07 .. 0x0d
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (is_printable(c)) {
    out += encoded;
  } else if (c >= 0x07 && c <= 0x0d) {
    out += '\\';
    out += control_escapes[c - 0x07];
  } else if (c < 0x20) {
    append_hex(out, 'x', static_cast<std::uint32_t>(c), 2);
  } else if (c < 0x10000) {
    append_hex(out, 'u', static_cast<std::uint32_t>(c), 4);
  } else {
    append_hex(out, 'U', static_cast<std::uint32_t>(c), 8);
  }
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t start = 0;
  while (start < text.size()) {
    // ICU's offsets are 32-bit; a UTF-8 sequence is at most 4 bytes, so decoding a
    // window from the current offset is enough and keeps huge inputs correct.
    const std::size_t left = text.size() - start;
    const std::int32_t window = left < 4 ? static_cast<std::int32_t>(left) : 4;
    std::int32_t next = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + start, next, window, c);
    if (c < 0) {
      // ICU consumes a whole broken sequence as one unit; the rule here is that
      // each byte that does not begin a well-formed sequence is escaped alone and
      // decoding resumes at the very next byte.
      append_hex(out, 'x', bytes[start], 2);
      ++start;
      continue;
    }
    append_code_point(out, c, text.substr(start, static_cast<std::size_t>(next)));
    start += static_cast<std::size_t>(next);
  }
  out += '"';
  return out;
}
