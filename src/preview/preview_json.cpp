#include "preview/preview_json.h"

void add_count_figures(nlohmann::ordered_json& j, const preview_summary& s) {
  j["total"] = s.total;
  j["removed"] = s.removed;
  j["kept"] = s.kept;
  j["data_bytes_kept"] = s.data_bytes_kept;
  j["data_bytes_removed"] = s.data_bytes_removed;
}

void add_dry_run_figures(nlohmann::ordered_json& j, const preview_summary& s,
                         const scratch_space& room) {
  add_count_figures(j, s);
  j["file_bytes"] = s.file_bytes;
  j["file_bytes_after"] = s.sizes.file_bytes_after;
  j["journal_bytes"] = s.sizes.journal_bytes;
  j["temp_dir"] = room.temp_dir;
  j["temp_bytes"] = s.sizes.temp_bytes;
  j["free_bytes_beside_map"] = room.beside_map.bytes;
  j["free_bytes_temp"] = room.temp.bytes;
}

std::string json_text(const nlohmann::ordered_json& j) {
  // A JSON string holds Unicode text, and a byte that is not part of UTF-8 has no
  // faithful place in it: the replacement character stands for it, which every
  // reader accepts, where the library would otherwise throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
