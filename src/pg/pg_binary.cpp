/*
 * Turns COPY's binary stream into rows, and row addresses into the bytes of a tid[] parameter.
 * Each piece given to feed goes through parse, which checks the header once, hands whole rows to
 * the callback and tells feed how many bytes it used up; feed keeps the rest and puts the next
 * piece behind it. The callback can decode its fields with read_integer and read_tid, whose
 * addresses tid_array packs again in the same byte order.
 */
#include "pg/pg_binary.h"

#include <utility>

namespace {

// The length is spelled out because the signature ends in a zero byte, which a view made from the
// bare literal would drop.
constexpr std::string_view signature("PGCOPY\n\377\r\n\0", 11);
constexpr std::size_t header_bytes = 11 + 4 + 4;  // Signature, flags, extension length.
constexpr std::uint32_t flag_with_oids = 1u << 16;

// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bytes
// before it.
std::uint64_t big_endian(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// The two's-complement value of the low `bits` bits, without signed overflow.
std::int64_t as_signed(std::uint64_t v, int bits) {
  // The conversion keeps the bits, as the compiler defines it (and C++20 requires).
  if (bits == 64) return static_cast<std::int64_t>(v);
  const auto value = static_cast<std::int64_t>(v);
  // With 16 bits, 0xffff is 65535 with its top bit set, so 65535 - 65536 gives -1.
  return (v >> (bits - 1) & 1) != 0 ? value - (std::int64_t{1} << bits) : value;
}

void append_big_endian(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

copy_binary_reader::copy_binary_reader(int width, row_fn row)
    : width_(width), row_(std::move(row)), fields_(static_cast<std::size_t>(width)) {}

std::string copy_binary_reader::feed(std::string_view piece) {
  if (!error_.empty()) return error_;
  if (pending_.empty()) {
    // The usual case: the server sends each row as a message of its own, so
    // nothing is copied.
    pending_.assign(piece.substr(parse(piece)));
  } else {
    pending_.append(piece);
    // Only now may the used bytes go: the fields handed to the callback during parse point into
    // pending_.
    pending_.erase(0, parse(pending_));
  }
  return error_;
}

std::size_t copy_binary_reader::parse(std::string_view data) {
  const char* const d = data.data();
  const std::size_t size = data.size();
  std::size_t pos = 0;
  if (!header_done_) {
    if (size < header_bytes) return 0;
    if (data.substr(0, signature.size()) != signature) {
      error_ = "the COPY data does not begin with the binary signature";
      return 0;
    }
    if ((big_endian(d + 11, 4) & flag_with_oids) != 0) {
      error_ = "the COPY data carries row oids";
      return 0;
    }
    const std::uint64_t extension = big_endian(d + 15, 4);
    // The header counts as read only once its extension is here too; until then nothing is used up
    // and the next call checks it again from the start.
    if (size - header_bytes < extension) return 0;
    header_done_ = true;
    pos = header_bytes + static_cast<std::size_t>(extension);
  }
  while (pos < size) {
    if (finished_) {
      error_ = "the COPY data goes on after its end mark";
      return pos;
    }
    if (size - pos < 2) break;
    const std::int64_t count = as_signed(big_endian(d + pos, 2), 16);
    if (count == -1) {
      finished_ = true;
      pos += 2;
      continue;
    }
    if (count != width_) {
      error_ = "a COPY row of " + std::to_string(count) + " fields where " +
               std::to_string(width_) + " were expected";
      return pos;
    }
    std::size_t p = pos + 2;
    bool whole = true;
    for (copy_field& f : fields_) {
      if (size - p < 4) {
        whole = false;
        break;
      }
      const std::int64_t length = as_signed(big_endian(d + p, 4), 32);
      p += 4;
      if (length < -1) {
        error_ = "a COPY field of negative length";
        return pos;
      }
      // A NULL's -1 has to be ruled out first, since the cast would make it a huge unsigned
      // length.
      if (length >= 0 && size - p < static_cast<std::uint64_t>(length)) {
        whole = false;
        break;
      }
      f.data = d + p;
      f.length = static_cast<std::int32_t>(length);
      if (length > 0) p += static_cast<std::size_t>(length);
    }
    // pos still stands at the row's field count, so a cut row is kept whole and parsed anew when
    // more bytes come.
    if (!whole) break;
    row_(fields_.data());
    pos = p;
  }
  return pos;
}

bool read_integer(const copy_field& field, std::int64_t& value) {
  const int bytes = field.length;
  if (bytes != 2 && bytes != 4 && bytes != 8) return false;
  value = as_signed(big_endian(field.data, bytes), 8 * bytes);
  return true;
}

bool read_tid(const copy_field& field, std::uint64_t& tid) {
  if (field.length != 6) return false;
  tid = big_endian(field.data, 6);
  return true;
}

std::string tid_array(const std::uint64_t* tids, std::size_t count) {
  std::string out;
  // Five header words of 4 bytes, then a 4-byte length and 6 bytes of address for each element:
  // two addresses take 40 bytes.
  out.reserve(20 + count * 10);
  append_big_endian(out, 1, 4);        // Dimensions.
  append_big_endian(out, 0, 4);        // No nulls.
  append_big_endian(out, tid_oid, 4);  // The element type.
  append_big_endian(out, count, 4);    // Elements in the one dimension,
  append_big_endian(out, 1, 4);        // counted from 1.
  for (std::size_t i = 0; i < count; ++i) {
    append_big_endian(out, 6, 4);
    append_big_endian(out, tids[i], 6);
  }
  return out;
}
