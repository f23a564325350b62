#include "block_data/node_names.h"

#include <algorithm>
#include <cstring>

block_fault node_names::read_mapping(byte_cursor& cursor, const block_limits& limits) {
  entries_.clear();
  std::uint8_t version = 0;
  std::uint16_t count = 0;
  block_fault f = cursor.u8(version);
  if (f != block_fault::none) return f;
  if (version != 0) return block_fault::bad_field;
  if ((f = cursor.u16(count)) != block_fault::none) return f;
  if (count > limits.max_mapping_entries) return block_fault::too_large;
  for (std::uint32_t i = 0; i < count; ++i) {
    entry e{0, 0, i, 0};
    if ((f = cursor.u16(e.id)) != block_fault::none) return f;
    if ((f = cursor.u16(e.length)) != block_fault::none) return f;
    if (e.length > limits.max_name_bytes) return block_fault::too_large;
    e.offset = cursor.offset();
    if ((f = cursor.skip(e.length)) != block_fault::none) return f;
    entries_.push_back(e);
  }
  return block_fault::none;
}

void node_names::collect_ids(const std::uint8_t* nodes, std::size_t content_width) {
  ids_.clear();
  auto meet = [this](unsigned id) {
    std::uint64_t& word = seen_[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if ((word & bit) == 0) {
      word |= bit;
      ids_.push_back(static_cast<std::uint16_t>(id));
    }
  };
  // Nodes come in long runs of one kind, so eight bytes at a time are compared
  // with the last id repeated, and only a word that differs is looked into.
  unsigned last = 0x10000;
  std::uint64_t run = 0;  // The bytes of `last` repeated over a word, once known.
  const auto run_of = [](unsigned id, std::size_t width) {
    std::uint8_t bytes[8];
    for (std::size_t k = 0; k < 8; ++k) {
      bytes[k] = static_cast<std::uint8_t>(width == 2 && k % 2 == 0 ? id >> 8 : id & 0xFF);
    }
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  };
  if (content_width == 2) {
    for (std::size_t i = 0; i < 4096; i += 4) {
      std::uint64_t word;
      std::memcpy(&word, nodes + 2 * i, sizeof word);
      if (word == run && last <= 0xFFFF) continue;
      for (std::size_t j = i; j < i + 4; ++j) {
        const unsigned id = static_cast<unsigned>(nodes[2 * j] << 8 | nodes[2 * j + 1]);
        if (id != last) {
          last = id;
          meet(id);
        }
      }
      run = run_of(last, 2);
    }
  } else {
    // A byte of 0x80 or more takes the high nibble of param2 as the id's low
    // bits, so only a run of an id below 0x80 is passed over whole.
    const std::uint8_t* param2 = nodes + 2 * 4096;
    for (std::size_t i = 0; i < 4096; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, nodes + i, sizeof word);
      if (word == run && last < 0x80) continue;
      for (std::size_t j = i; j < i + 8; ++j) {
        const unsigned b = nodes[j];
        const unsigned id = b < 0x80 ? b : (b << 4 | static_cast<unsigned>(param2[j] >> 4));
        if (id != last) {
          last = id;
          meet(id);
        }
      }
      run = run_of(last, 1);
    }
  }
  for (const std::uint16_t id : ids_) seen_[id >> 6] = 0;
}

block_fault node_names::resolve(const std::uint8_t* nodes, std::size_t content_width,
                                const std::uint8_t* names_base, name_list& names) {
  collect_ids(nodes, content_width);
  std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
    return a.id != b.id ? a.id < b.id : a.order < b.order;
  });
  views_.clear();
  std::size_t total = 0;
  for (const std::uint16_t id : ids_) {
    auto after = std::upper_bound(entries_.begin(), entries_.end(), id,
                                  [](std::uint16_t v, const entry& e) { return v < e.id; });
    if (after == entries_.begin() || (after - 1)->id != id) return block_fault::unnamed_id;
    const entry& e = *(after - 1);
    views_.emplace_back(reinterpret_cast<const char*>(names_base + e.offset), e.length);
    total += e.length;
  }
  std::sort(views_.begin(), views_.end());
  views_.erase(std::unique(views_.begin(), views_.end()), views_.end());
  // The names move into storage of the scratch's own, so that they outlive the
  // caller's blob and the payload buffer alike; reserving first keeps the views
  // made from it in place.
  text_.clear();
  text_.reserve(total);
  for (std::string_view& v : views_) {
    const std::size_t at = text_.size();
    text_.append(v);
    v = std::string_view(text_.data() + at, v.size());
  }
  names = name_list(views_.data(), views_.size());
  return block_fault::none;
}
