/*
 * Turns a written page back into values that a test can compare, and reports what is wrong with it
 * as text, not by throwing. read_page_text cuts the page at its two script elements, parses the
 * first as JSON, then passes the second through base64_decode, inflate_all and read_arrays, each
 * running only if the one before succeeded. The header has to come first, since the inflated bytes
 * carry no lengths: its counts alone say where one array ends and the next begins. A page with an
 * error may be partly filled, so check error before the rest.
 */
#include "page/page_reader.h"

#include <zlib.h>

#include <cstring>
#include <ostream>

namespace {

// Matched byte for byte: the same element with its attributes in another order or spacing is not
// found.
const std::string header_open = R"(<script id="mapprune-data" type="application/json">)";
const std::string blocks_open = R"(<script id="mapprune-blocks" type="text/plain">)";
const std::string element_close = "</script>";

// The text of the one element opened by `open`, with where it starts and ends.
bool element(const std::string& page, const std::string& open, std::size_t& from, std::size_t& to,
             std::string& text) {
  from = page.find(open);
  // A second opening anywhere later in the page fails too, so a page with a repeated element is
  // never read by its first copy.
  if (from == std::string::npos || page.find(open, from + 1) != std::string::npos) return false;
  const std::size_t start = from + open.size();
  // The first closing tag after the opening ends the text, so a "</script>" inside the data would
  // cut it short.
  const std::size_t end = page.find(element_close, start);
  if (end == std::string::npos) return false;
  text = page.substr(start, end - start);
  to = end + element_close.size();
  return true;
}

// Strict: a line break, a space or a length that is not a multiple of four fails. Empty text
// passes and gives no bytes.
bool base64_decode(const std::string& text, std::string& bytes) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool last_group = i + 4 == text.size();
      // Padding counts only in the last group, as its fourth character or as its third and fourth.
      // Any other '=' falls through to the alphabet search, which lacks it, and fails.
      if (c == '=' && last_group && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      const std::size_t at = alphabet.find(c);
      if (at == std::string::npos || pad > 0) return false;
      v = v << 6 | static_cast<std::uint32_t>(at);
    }
    // Four characters make 24 bits, and each pad drops one byte from the end. For "TQ==", 19 and
    // 16 give 0x4D0, the two pads shift it to 0x4D0000, and one byte, 0x4D, is kept.
    const char three[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    bytes.append(three, static_cast<std::size_t>(3 - pad));
  }
  return true;
}

bool inflate_all(const std::string& in, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Ends at the stream's end or at any error. Input that stops early cannot loop forever: with no
  // progress possible, inflate returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    char buffer[65536];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  // Input left over after the stream's end is a failure as well, so trailing bytes do not go
  // unnoticed.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

// Takes little-endian values off the front of the inflated arrays.
class array_cursor {
 public:
  // Holds a reference, so the bytes must outlive the cursor.
  explicit array_cursor(const std::string& bytes) : bytes_(bytes) {}

  // Once one take fails, later ones return empty vectors too. A caller can therefore take
  // everything and ask whole() once, but must do so before indexing.
  template <typename T>
  std::vector<T> take(std::size_t n) {
    std::vector<T> values;
    // Dividing what is left, not multiplying n, keeps a huge count from overflowing. at_ never
    // passes the size, so the subtraction cannot wrap.
    if (failed_ || (bytes_.size() - at_) / sizeof(T) < n) {
      failed_ = true;
      return values;
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = 0;
      for (std::size_t b = 0; b < sizeof(T); ++b) {
        // The lowest byte comes first: 2C 01 becomes 0x012C, or 300. A double's eight bytes are
        // gathered the same way and copied as bits.
        v |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + b])} << (8 * b);
      }
      at_ += sizeof(T);
      T t;
      std::memcpy(&t, &v, sizeof t);  // Little-endian machines alone run the tests.
      values.push_back(t);
    }
    return values;
  }
  bool whole() const { return !failed_ && at_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

void read_arrays(const std::string& bytes, read_page& page) {
  array_cursor in(bytes);
  const nlohmann::ordered_json& h = page.header;
  // at() and get() throw on a missing key or a wrong type; read_page_text catches that.
  if (h.at("exact").get<bool>()) {
    const auto n = h.at("blocks").get<std::size_t>();
    std::vector<std::uint16_t> axis[3];
    for (auto& a : axis) a = in.take<std::uint16_t>(n);  // x, z, y
    const auto bytes_of = in.take<std::uint32_t>(n);
    const auto kinds = in.take<std::uint8_t>(n);
    // Catches arrays that are too short and bytes left over: n rows take exactly 11n bytes.
    if (!in.whole()) {
      page.error = "the arrays are not those of " + std::to_string(n) + " rows";
      return;
    }
    // The sums wrap modulo 65536, so any step between two 16-bit coordinates fits a 16-bit delta:
    // 32767 plus 1 is 0x8000, read back as -32768. The first row's deltas count from 0.
    std::uint16_t x = 0, z = 0, y = 0;
    for (std::size_t i = 0; i < n; ++i) {
      x = static_cast<std::uint16_t>(x + axis[0][i]);
      z = static_cast<std::uint16_t>(z + axis[1][i]);
      y = static_cast<std::uint16_t>(y + axis[2][i]);
      page.rows.push_back({static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                           static_cast<std::int16_t>(z), bytes_of[i], kinds[i]});
    }
    return;
  }
  const auto c = h.at("columns").get<std::size_t>();
  const auto s = h.at("side_cells").get<std::size_t>();
  // The order of the takes is the layout. Each column needs 28 bytes over its eight arrays, each
  // side cell 8 over three.
  const auto x = in.take<std::int16_t>(c), z = in.take<std::int16_t>(c);
  const auto ymin = in.take<std::int16_t>(c), ymax = in.take<std::int16_t>(c);
  const auto count = in.take<std::uint32_t>(c);
  const auto bytes_of = in.take<double>(c);
  const auto built = in.take<std::uint32_t>(c);
  const auto unreadable = in.take<std::uint32_t>(c);
  const auto sx = in.take<std::int16_t>(s), sy = in.take<std::int16_t>(s);
  const auto scount = in.take<std::uint32_t>(s);
  if (!in.whole()) {
    page.error = "the arrays are not those of the columns and side cells";
    return;
  }
  for (std::size_t i = 0; i < c; ++i) {
    page.columns.push_back(
        {x[i], z[i], ymin[i], ymax[i], count[i], bytes_of[i], built[i], unreadable[i]});
  }
  for (std::size_t i = 0; i < s; ++i) page.side_cells.push_back({sx[i], sy[i], scount[i]});
}

}  // namespace

// GoogleTest finds these by their argument's type and uses them in failure messages. The kind goes
// through int, as a stream would write a uint8_t as a character.
void PrintTo(const read_row& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.z << ") " << r.bytes << " bytes, kind "
      << int{r.kind};
}

void PrintTo(const read_column& c, std::ostream* os) {
  *os << "column (" << c.x << ", " << c.z << ") y " << c.ymin << ".." << c.ymax << ": " << c.count
      << " blocks, " << c.bytes << " bytes, " << c.built << " built, " << c.unreadable
      << " unreadable";
}

void PrintTo(const read_side_cell& c, std::ostream* os) {
  *os << "side (" << c.x << ", " << c.y << "): " << c.count;
}

read_page read_page_text(const std::string& text) {
  read_page page;
  std::size_t header_from = 0, header_to = 0, blocks_from = 0, blocks_to = 0;
  std::string blocks_text;
  // The last test rejects blocks that start before the header ends, which also keeps the
  // subtraction for `between` from wrapping.
  if (!element(text, header_open, header_from, header_to, page.header_text) ||
      !element(text, blocks_open, blocks_from, blocks_to, blocks_text) || blocks_from < header_to) {
    page.error = "the page has not each data element once, the header first";
    return page;
  }
  page.before = text.substr(0, header_from);
  page.between = text.substr(header_to, blocks_from - header_to);
  page.after = text.substr(blocks_to);
  // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
  page.header = nlohmann::ordered_json::parse(page.header_text, nullptr, false);
  if (page.header.is_discarded() || !page.header.is_object()) {
    page.error = "the header is not a JSON object";
    return page;
  }
  std::string compressed, bytes;
  if (!base64_decode(blocks_text, compressed)) {
    page.error = "the blocks are not standard base64";
  } else if (!inflate_all(compressed, bytes)) {
    page.error = "the blocks are not one whole zlib stream";
  } else {
    try {
      read_arrays(bytes, page);
    } catch (const nlohmann::json::exception& e) {
      page.error = std::string("the header lacks a count: ") + e.what();
    }
  }
  return page;
}
