// The made-up figures that the report tests print: a summary of ten blocks, three
// of them removed, and scratch space with room for everything; and the keys of
// the objects they print.
#ifndef MAPPRUNE_TESTS_PREVIEW_REPORT_SAMPLES_H_
#define MAPPRUNE_TESTS_PREVIEW_REPORT_SAMPLES_H_

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "preview/preview_report.h"
#include "preview/preview_summary.h"

// Needs up to 150000 bytes of journal and 61440 of temporary copy.
inline preview_summary sample() {
  preview_summary s;
  s.total = 10;
  s.removed = 3;
  s.kept = 7;
  s.data_bytes_kept = 7000;
  s.data_bytes_removed = 3000;
  s.file_bytes = 81920;
  s.sizes = {61440, 150000, 61440};
  return s;
}

inline scratch_space roomy() {
  scratch_space r;
  r.beside_map = {1 << 30, 1};
  r.temp_dir = "/var/tmp";
  r.temp = {1 << 30, 2};
  return r;
}

// The keys of a JSON object, in order of name.
inline std::set<std::string> keys_of(const nlohmann::json& j) {
  std::set<std::string> keys;
  for (const auto& item : j.items()) keys.insert(item.key());
  return keys;
}

#endif  // MAPPRUNE_TESTS_PREVIEW_REPORT_SAMPLES_H_
