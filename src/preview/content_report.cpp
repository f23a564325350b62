/*
 * Words the outcome of the content rule and the node census, as text and as JSON keys. Two
 * independent flags steer it: without rule the block counts are left out, without census the names
 * are. The reasons for unreadable blocks come from by_fault, whose index is the numeric value of a
 * block_fault.
 */
#include "preview/content_report.h"

namespace {

std::string blocks_text(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " block" : " blocks");
}

nlohmann::ordered_json reasons_json(const content_figures& c) {
  // Starting from an object makes an empty result {} and not null. The reason's text is the key,
  // so two faults sharing a text would leave only the later count.
  nlohmann::ordered_json reasons = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < c.by_fault.size(); ++i) {
    if (c.by_fault[i] == 0) continue;
    reasons[std::string(block_fault_text(static_cast<block_fault>(i)))] = c.by_fault[i];
  }
  return reasons;
}

}  // namespace

std::string unreadable_reasons(const content_figures& c) {
  std::string text;
  for (std::size_t i = 0; i < c.by_fault.size(); ++i) {
    if (c.by_fault[i] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(c.by_fault[i]) + " " +
            std::string(block_fault_text(static_cast<block_fault>(i)));
  }
  return text;
}

std::string unreadable_line(const std::string& path, const content_figures& c) {
  if (!c.rule || c.unreadable == 0) return "";
  return path + ": kept " + std::to_string(c.unreadable) + " unreadable " +
         (c.unreadable == 1 ? "block" : "blocks") + " (" + unreadable_reasons(c) + ")\n";
}

std::string content_lines(const content_figures& c) {
  if (!c.rule) return "";
  std::string t = "built, kept:          " + blocks_text(c.built) + "\n";
  t += "natural, removed:     " + blocks_text(c.natural) + "\n";
  t += "unreadable, kept:     " + blocks_text(c.unreadable);
  // Left out at zero, where the parentheses would be empty; the line itself still appears, unlike
  // unreadable_line's.
  if (c.unreadable > 0) t += " (" + unreadable_reasons(c) + ")";
  return t + "\n";
}

std::string census_lines(const content_figures& c) {
  if (!c.census) return "";
  std::string t = "# census: " + std::to_string(c.census_entries.size()) +
                  (c.census_entries.size() == 1 ? " node name" : " node names") +
                  ", each with the blocks that use it, most first\n";
  // The entry is a copy because c is const and the mark may be cleared: without natural lists, air
  // and ignore would still carry one.
  for (census_entry e : c.census_entries) {
    if (!c.rule) e.mark = census_mark::none;
    t += census_line(e) + "\n";
  }
  if (c.census_unlisted > 0) {
    t += "# census incomplete: " + std::to_string(c.census_unlisted) +
         " uses of further names are past its bound and not listed\n";
  }
  return t;
}

void add_content_run_json(nlohmann::ordered_json& j, const content_figures& c) {
  if (!c.rule) return;
  j["built"] = c.built;
  j["unreadable"] = c.unreadable;
  j["unreadable_by_reason"] = reasons_json(c);
  j["natural_files"] = c.natural_files;
}

void add_content_dry_run_json(nlohmann::ordered_json& j, const content_figures& c) {
  if (c.rule) {
    add_content_run_json(j, c);
    j["natural_only"] = c.natural;
  }
  if (!c.census) return;
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const census_entry& e : c.census_entries) {
    // nlohmann reads a braced list made up of pairs that start with a string as an object, so each
    // entry becomes one with three keys.
    names.push_back({{"name", e.name}, {"blocks", e.blocks}, {"natural", e.mark == census_mark::natural}});
  }
  j["census"] = std::move(names);
  j["census_unlisted"] = c.census_unlisted;
}
