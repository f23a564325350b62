/*
 * Puts the figures of a real run or a dry run into words or JSON, and gathers none of them itself.
 * The JSON functions start from opening(), which lays down the shared keys, and append their own
 * before json_text makes the string. The text functions join lines from the preview and content
 * reports, the dry runs adding one area_line per area. The content figures may come as a null
 * pointer, which or_none turns into an empty set.
 */
#include "preview/areas_report.h"

#include <nlohmann/json.hpp>

#include "preview/preview_json.h"

namespace {

const char* mode_word(area_mode mode) { return mode == area_mode::keep ? "keep" : "remove"; }

nlohmann::ordered_json corner(std::int64_t x, std::int64_t y, std::int64_t z) {
  return nlohmann::ordered_json::array({x, y, z});
}

// The areas as the JSON objects list them, with their figures or without.
nlohmann::ordered_json areas_json(const std::vector<area_figures>& areas, bool with_figures) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const area_figures& a : areas) {
    nlohmann::ordered_json item;
    item["name"] = a.name;
    item["min"] = corner(a.box.min_x, a.box.min_y, a.box.min_z);
    item["max"] = corner(a.box.max_x, a.box.max_y, a.box.max_z);
    // The real run passes false because these figures were not read for it; a written 0 would
    // claim that the area touches nothing.
    if (with_figures) {
      item["blocks"] = a.blocks;
      item["data_bytes"] = a.data_bytes;
    }
    list.push_back(std::move(item));
  }
  return list;
}

// The keys that open both of the areas program's objects.
nlohmann::ordered_json opening(const std::string& path, area_mode mode,
                               const std::vector<area_figures>& areas, bool with_figures) {
  // ordered_json keeps keys in the order they are added, so what a caller appends comes after
  // path, mode and areas.
  nlohmann::ordered_json j;
  j["path"] = path;
  j["mode"] = mode_word(mode);
  j["areas"] = areas_json(areas, with_figures);
  return j;
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The static default has rule and census off, so the content helpers given it return no text and
// add no keys. It outlives the call, so the reference stays valid; for a non-null pointer the
// reference is to the caller's own object.
const content_figures& or_none(const content_figures* content) {
  static const content_figures none;
  return content ? *content : none;
}

std::string rule_text(area_mode mode, std::size_t areas, const content_figures& c) {
  return areas_rule_text(mode, areas, c.rule);
}

}  // namespace

std::string areas_rule_text(area_mode mode, std::size_t areas, bool built_kept) {
  // Without areas the mode makes no difference to the text.
  if (areas == 0) return built_kept ? "kept what is built" : "kept every block";
  const std::string touched = " what touches " + counted(areas, "area", "areas");
  // Under keep, being built is a second ground for keeping, hence "or"; under remove it is an
  // exception, hence "unless".
  if (mode == area_mode::keep) return "kept" + touched + (built_kept ? " or is built" : "");
  return "removed" + touched + (built_kept ? " unless built" : "");
}

std::string areas_run_line(const std::string& path, area_mode mode, std::size_t areas,
                           const area_run_figures& run,
    const content_figures* content) {
  const content_figures& c = or_none(content);
  return path + ": removed " + std::to_string(run.removed) + " of " + std::to_string(run.total) +
         " blocks (" + rule_text(mode, areas, c) + ")\n" + unreadable_line(path, c);
}

std::string areas_run_json(const std::string& path, area_mode mode,
                           const std::vector<area_figures>& areas, const area_run_figures& run,
    const content_figures* content) {
  nlohmann::ordered_json j = opening(path, mode, areas, false);
  j["total"] = run.total;
  j["removed"] = run.removed;
  // The counts are unsigned, so removed must not exceed total or the difference wraps; 20 in total
  // with 5 removed give 15.
  j["kept"] = run.total - run.removed;
  j["file_bytes_before"] = run.file_bytes_before;
  j["file_bytes_after"] = run.file_bytes_after;
  add_content_run_json(j, or_none(content));
  return json_text(j);
}

// rfind at position 0 can match only at the very start, which makes it a prefix test: "area 3"
// stays as it is, while "town" becomes "area town".
std::string area_line(const area_figures& area) {
  // Names hold no blank, so "area 3" is an unnamed area's, and "area area 3"
  // would only stutter.
  const bool numbered = area.name.rfind("area ", 0) == 0;
  std::string line =
      (numbered ? area.name : "area " + area.name) + ": " + limits_text(area.box) + ": ";
  if (area.blocks == 0) return line + "touches no block (check its coordinates)";
  return line + "touched by " + counted(area.blocks, "block", "blocks") + ", " +
         bytes_text(area.data_bytes) + " of block data";
}

std::string areas_dry_run_text(const std::string& path, area_mode mode,
                               const std::vector<area_figures>& areas, const preview_summary& s,
                               const scratch_space& room,
    const content_figures* content) {
  const content_figures& c = or_none(content);
  std::string t = dry_run_first_line(path, s, rule_text(mode, areas.size(), c)) +
                  preview_detail_lines(s, room) + content_lines(c);
  for (const area_figures& a : areas) t += area_line(a) + "\n";
  // The census comes last because its lines can be read back as a natural list; an area line after
  // them would fall into that list.
  return t + census_lines(c);
}

std::string areas_dry_run_json(const std::string& path, area_mode mode,
                               const std::vector<area_figures>& areas, const preview_summary& s,
                               const scratch_space& room,
    const content_figures* content) {
  nlohmann::ordered_json j = opening(path, mode, areas, true);
  add_dry_run_figures(j, s, room);
  add_content_dry_run_json(j, or_none(content));
  return json_text(j);
}

std::string areas_server_dry_run_text(const std::string& path, area_mode mode,
                                      const std::vector<area_figures>& areas,
                                      const preview_summary& s, const server_figures& server,
    const content_figures* content) {
  const content_figures& c = or_none(content);
  std::string t =
      dry_run_first_line(path, s, rule_text(mode, areas.size(), c)) + preview_count_lines(s);
  // Labels here are padded to 22 characters, as in content_lines, so a new one needs the same
  // width to keep the values in one column.
  t += "table now:            " + bytes_text(server.table_bytes) + "\n";
  t += "table after, about:   " + bytes_text(server.table_bytes_after) + "\n";
  t += "VACUUM on the server: needs about " + human_bytes(server.vacuum_bytes) +
       " beside the table, and " + human_bytes(server.vacuum_wal_bytes) + " of write-ahead log\n";
  if (!server.other_clients.empty()) {
    t += "other clients:        " + server.other_clients +
         " (the run refuses beside them unless --allow-other-clients)\n";
  }
  if (!server.compact_refusal.empty())
    t += "cannot compact:       " + server.compact_refusal + "\n";
  t += content_lines(c);
  for (const area_figures& a : areas) t += area_line(a) + "\n";
  return t + census_lines(c);
}

std::string areas_server_dry_run_json(const std::string& path, area_mode mode,
                                      const std::vector<area_figures>& areas,
                                      const preview_summary& s, const server_figures& server,
    const content_figures* content) {
  nlohmann::ordered_json j = opening(path, mode, areas, true);
  add_count_figures(j, s);
  j["table_bytes"] = server.table_bytes;
  j["table_bytes_after"] = server.table_bytes_after;
  j["vacuum_bytes"] = server.vacuum_bytes;
  j["vacuum_wal_bytes"] = server.vacuum_wal_bytes;
  // Both texts are written even when empty, so the keys are in every object, whereas the text
  // report drops the line.
  j["other_clients"] = server.other_clients;
  j["compact_refusal"] = server.compact_refusal;
  add_content_dry_run_json(j, or_none(content));
  return json_text(j);
}
