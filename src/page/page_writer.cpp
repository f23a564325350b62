#include "page/page_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/number_text.h"
#include "base/quote.h"

namespace {

using json = nlohmann::ordered_json;

// The template around its data line: the line's leading blanks stay before the
// first element, and its line end after each.
struct template_parts {
  std::string_view before, indent, line_end, after;
};

// Splits the template at the one line holding the marker alone (blanks around
// it allowed). False when it has no such line, or more than one.
bool split_template(std::string_view text, template_parts& parts) {
  int found = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::string_view line_end = text.substr(end, next - end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      line_end = text.substr(end - 1, next - end + 1);
    }
    const std::size_t first = line.find_first_not_of(" \t");
    const std::size_t last = line.find_last_not_of(" \t");
    if (first != std::string_view::npos &&
        line.substr(first, last - first + 1) == page_data_marker) {
      parts = {text.substr(0, start), line.substr(0, first), line_end, text.substr(next)};
      ++found;
    }
    start = next;
  }
  if (parts.line_end.empty()) parts.line_end = "\n";
  return found == 1;
}

json corner(std::int64_t x, std::int64_t y, std::int64_t z) {
  return json::array({decimal_text(x), decimal_text(y), decimal_text(z)});
}

json block_corner(const block_coords& b) { return json::array({b.x, b.y, b.z}); }

// The page's own file while it is written: a new file beside the page, under a
// name of this process, buffered, and removed unless it is renamed onto the page
// whole. The first failure is kept, and everything after it does nothing.
class page_file {
 public:
  explicit page_file(const std::string& path) : path_(path) {
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
      temp_ = path + ".tmp-" + std::to_string(::getpid()) +
              (attempt == 0 ? "" : "-" + std::to_string(attempt));
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) error_ = errno;
    made_ = fd_ >= 0;
    buffer_.reserve(buffer_bytes);
  }
  page_file(const page_file&) = delete;
  page_file& operator=(const page_file&) = delete;
  ~page_file() {
    if (fd_ >= 0) ::close(fd_);
    if (made_ && !renamed_) ::unlink(temp_.c_str());
  }

  void write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > buffer_bytes) flush();
    if (bytes.size() >= buffer_bytes) {
      write_out(bytes);
    } else {
      buffer_.append(bytes);
    }
  }

  bool ok() const { return error_ == 0; }

  // Flushes, syncs and closes the file, then renames it onto the page, so that
  // the page is either the old file or the whole new one, also after a crash.
  // Returns "" or the message of the first failure.
  std::string commit() {
    flush();
    if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && error_ == 0) error_ = errno;
    if (error_ == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) error_ = errno;
    renamed_ = error_ == 0;
    if (error_ == 0) return {};
    return "cannot write the page " + quote_text(path_) + ": " + std::strerror(error_);
  }

 private:
  static constexpr std::size_t buffer_bytes = std::size_t{1} << 20;

  void flush() {
    write_out(buffer_);
    buffer_.clear();
  }

  void write_out(std::string_view bytes) {
    while (error_ == 0 && !bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
      } else {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  std::string path_, temp_;
  int fd_ = -1;
  int error_ = 0;  // The first failure's errno; 0 while there is none.
  bool made_ = false, renamed_ = false;
  std::string buffer_;
};

// Standard base64 of a stream of bytes, without line breaks, into the page.
class base64_writer {
 public:
  explicit base64_writer(page_file& out) : out_(out) { text_.reserve(chunk_bytes + 4); }

  void write(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (held_ > 0 && held_ < 3 && i < size) held_bytes_[held_++] = data[i++];
    if (held_ == 3) {
      encode(held_bytes_);
      held_ = 0;
    }
    for (; i + 3 <= size; i += 3) {
      encode(data + i);
      if (text_.size() >= chunk_bytes) drain();
    }
    while (i < size) held_bytes_[held_++] = data[i++];
  }

  // Writes what is held, padded, and the rest of the text.
  void finish() {
    if (held_ > 0) {
      const unsigned char last[3] = {held_bytes_[0], held_ > 1 ? held_bytes_[1] : std::uint8_t{0},
                                     0};
      encode(last);
      text_.resize(text_.size() - (3 - held_));
      text_.append(3 - held_, '=');
      held_ = 0;
    }
    drain();
  }

 private:
  static constexpr std::size_t chunk_bytes = std::size_t{1} << 16;
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  void encode(const unsigned char* three) {
    const std::uint32_t v = std::uint32_t{three[0]} << 16 | std::uint32_t{three[1]} << 8 | three[2];
    const char quad[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63],
                          alphabet[v & 63]};
    text_.append(quad, 4);
  }

  void drain() {
    out_.write(text_);
    text_.clear();
  }

  page_file& out_;
  std::string text_;
  unsigned char held_bytes_[3] = {};
  std::size_t held_ = 0;
};

// A zlib stream (RFC 1950, what the browser's DecompressionStream("deflate")
// reads) of the bytes put in, base64 into the page. The arrays are put in a
// buffer at a time.
class array_stream {
 public:
  explicit array_stream(base64_writer& out) : out_(out) {
    // Runs alone, no other matches: the arrays are mostly small deltas and
    // repeats, which this packs smaller than the fastest level does, and
    // faster (on a generated map of 1,200,000 blocks 3.69 MB in 0.08 s, where
    // level 1 gives 3.85 MB in 0.10 s and the default 3.46 MB in 0.87 s).
    ok_ = deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) == Z_OK;
    input_.reserve(buffer_bytes);
  }
  array_stream(const array_stream&) = delete;
  array_stream& operator=(const array_stream&) = delete;
  ~array_stream() {
    if (ok_) deflateEnd(&z_);
  }

  void put_u8(std::uint8_t v) {
    input_.push_back(v);
    if (input_.size() >= buffer_bytes) deflate_input(Z_NO_FLUSH);
  }
  void put_u16(std::uint16_t v) {
    put_u8(static_cast<std::uint8_t>(v));
    put_u8(static_cast<std::uint8_t>(v >> 8));
  }
  void put_u32(std::uint32_t v) {
    put_u16(static_cast<std::uint16_t>(v));
    put_u16(static_cast<std::uint16_t>(v >> 16));
  }
  void put_f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_u32(static_cast<std::uint32_t>(bits));
    put_u32(static_cast<std::uint32_t>(bits >> 32));
  }

  // Ends the stream. False when zlib failed, which only lack of memory makes it.
  bool finish() {
    deflate_input(Z_FINISH);
    return ok_;
  }

 private:
  static constexpr std::size_t buffer_bytes = std::size_t{1} << 16;

  void deflate_input(int flush) {
    if (!ok_) {
      input_.clear();
      return;
    }
    z_.next_in = input_.data();
    z_.avail_in = static_cast<uInt>(input_.size());
    for (;;) {
      unsigned char output[buffer_bytes];
      z_.next_out = output;
      z_.avail_out = sizeof output;
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) {
        ok_ = false;
        break;
      }
      out_.write(output, sizeof output - z_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) break;
    }
    input_.clear();
  }

  base64_writer& out_;
  z_stream z_{};
  bool ok_ = false;
  std::vector<unsigned char> input_;
};

// Each row's arrays, one after another: the coordinates as deltas from the row
// before, wrapping in 16 bits, then the data bytes and the kinds.
void put_rows(const std::vector<page_row>& rows, array_stream& out) {
  const auto deltas = [&](auto coordinate) {
    std::uint16_t previous = 0;
    for (const page_row& r : rows) {
      const auto v = static_cast<std::uint16_t>(coordinate(r));
      out.put_u16(static_cast<std::uint16_t>(v - previous));
      previous = v;
    }
  };
  deltas([](const page_row& r) { return r.x; });
  deltas([](const page_row& r) { return r.z; });
  deltas([](const page_row& r) { return r.y; });
  for (const page_row& r : rows) out.put_u32(r.bytes);
  for (const page_row& r : rows) out.put_u8(static_cast<std::uint8_t>(r.kind));
}

void put_columns(const page_data& data, array_stream& out) {
  const std::vector<page_column>& columns = data.columns();
  for (const page_column& c : columns) out.put_u16(static_cast<std::uint16_t>(c.x));
  for (const page_column& c : columns) out.put_u16(static_cast<std::uint16_t>(c.z));
  for (const page_column& c : columns) out.put_u16(static_cast<std::uint16_t>(c.ymin));
  for (const page_column& c : columns) out.put_u16(static_cast<std::uint16_t>(c.ymax));
  for (const page_column& c : columns) out.put_u32(c.count);
  for (const page_column& c : columns) out.put_f64(c.bytes);
  for (const page_column& c : columns) out.put_u32(c.built);
  for (const page_column& c : columns) out.put_u32(c.unreadable);
  const std::vector<page_side_cell>& cells = data.side_cells();
  for (const page_side_cell& s : cells) out.put_u16(static_cast<std::uint16_t>(s.x));
  for (const page_side_cell& s : cells) out.put_u16(static_cast<std::uint16_t>(s.y));
  for (const page_side_cell& s : cells) out.put_u32(s.count);
}

}  // namespace

std::string page_header_text(const page_header& facts, const page_data& data) {
  json j;
  j["format"] = 1;
  j["program"] = "mapprune-areas";
  j["map"] = facts.map;
  j["mode"] = facts.remove ? "remove" : "keep";
  j["natural_files"] = facts.natural_files;
  json areas = json::array();
  for (const area& a : facts.areas) {
    areas.push_back({{"name", a.name},
                     {"min", corner(a.box.min_x, a.box.min_y, a.box.min_z)},
                     {"max", corner(a.box.max_x, a.box.max_y, a.box.max_z)}});
  }
  j["areas"] = std::move(areas);
  j["blocks"] = data.blocks();
  j["bytes"] = data.bytes();
  if (data.blocks() > 0) {
    j["bounds"] = {{"min", block_corner(data.least())}, {"max", block_corner(data.greatest())}};
  }
  j["exact"] = data.exact();
  j["exact_limit"] = data.exact_limit();
  if (!data.exact()) {
    j["columns"] = data.columns().size();
    j["side_cells"] = data.side_cells().size();
  }
  if (facts.census) {
    json names = json::array();
    for (census_entry e : facts.census_entries) {
      const bool natural = e.mark == census_mark::natural;
      // The page shows the dry run's own census line, its quoting of a name no
      // list could spell and its mark (none without lists) included.
      if (facts.natural_files.empty()) e.mark = census_mark::none;
      names.push_back(
          {{"name", e.name}, {"blocks", e.blocks}, {"natural", natural}, {"line", census_line(e)}});
    }
    j["census"] = std::move(names);
    j["census_unlisted"] = facts.census_unlisted;
  }
  j["dry_run"] = json::parse(facts.dry_run_json, nullptr, false);
  if (j["dry_run"].is_discarded()) j["dry_run"] = nullptr;
  const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '<') {
      escaped += "\\u003c";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string write_page(const std::string& path, const page_header& facts, const page_data& data,
                       std::string_view template_text) {
  template_parts parts;
  if (!split_template(template_text, parts)) {
    return "cannot write the page " + quote_text(path) + ": the built-in template has no line " +
           std::string(page_data_marker);
  }
  const std::string header = page_header_text(facts, data);
  page_file out(path);
  // The arrays are not packed for a page that cannot be made.
  if (!out.ok()) return out.commit();
  out.write(parts.before);
  out.write(parts.indent);
  out.write(R"(<script id="mapprune-data" type="application/json">)");
  out.write(header);
  out.write("</script>");
  out.write(parts.line_end);
  out.write(parts.indent);
  out.write(R"(<script id="mapprune-blocks" type="text/plain">)");
  {
    base64_writer text(out);
    array_stream arrays(text);
    if (data.exact()) {
      put_rows(data.rows(), arrays);
    } else {
      put_columns(data, arrays);
    }
    if (!arrays.finish()) {
      return "cannot write the page " + quote_text(path) + ": " + std::strerror(ENOMEM);
    }
    text.finish();
  }
  out.write("</script>");
  out.write(parts.line_end);
  out.write(parts.after);
  return out.commit();
}
