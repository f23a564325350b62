/*
 * Tallies how many blocks use each node name, within a byte budget, and turns the tally into
 * sorted text lines. Single blocks and merged censuses both go through count(), which alone adds
 * names and charges for them.
 */
#include "block_data/node_census.h"

#include <algorithm>

#include "base/quote.h"

void node_census::add_block(const name_list& names) {
  for (const std::string_view name : names) count(name, 1);
}

void node_census::merge(const node_census& other) {
  // Names are charged again here, so one listed in `other` may still land in unlisted_, with its
  // whole count.
  other.counts_.for_each([&](std::string_view name, std::uint64_t blocks) { count(name, blocks); });
  unlisted_ += other.unlisted_;
}

void node_census::count(std::string_view name, std::uint64_t blocks) {
  if (std::uint64_t* c = counts_.find(name)) {
    *c += blocks;
    return;
  }
  const std::size_t charge = name.size() + census_entry_charge;
  // bytes_ never passes max_bytes_, so the subtraction cannot wrap. With a bound of 200, "air"
  // costs 99 and leaves room for a name of at most 5 bytes.
  if (charge > max_bytes_ - bytes_) {
    unlisted_ += blocks;
    return;
  }
  bytes_ += charge;
  *counts_.insert(name).first = blocks;
}

std::vector<census_entry> node_census::entries(const natural_names* natural) const {
  std::vector<census_entry> out;
  out.reserve(counts_.size());
  counts_.for_each([&](std::string_view name, std::uint64_t blocks) {
    census_mark mark = census_mark::none;
    if (natural != nullptr)
      mark = natural->is_natural(name) ? census_mark::natural : census_mark::built;
    out.push_back({std::string(name), blocks, mark});
  });
  std::sort(out.begin(), out.end(), [](const census_entry& a, const census_entry& b) {
    // Names are distinct, so the tie-break makes the order independent of the table's.
    return a.blocks != b.blocks ? a.blocks > b.blocks : a.name < b.name;
  });
  return out;
}

namespace {

bool stands_bare(std::string_view name) {
  if (name.empty() || name.front() == '#' || name.front() == '"') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && c != '*';
  });
}

}  // namespace

std::string census_name(std::string_view name) {
  if (stands_bare(name)) return std::string(name);
  std::string out;
  // Escaping follows quoting, so the backslashes added here are not themselves quoted.
  for (const char c : quote_text(name)) {
    if (c == ' ') {
      out += "\\x20";
    } else if (c == '*') {
      out += "\\x2A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string census_line(const census_entry& entry) {
  std::string line = census_name(entry.name) + " " + std::to_string(entry.blocks);
  if (entry.mark == census_mark::natural) line += " natural";
  if (entry.mark == census_mark::built) line += " built";
  return line;
}
