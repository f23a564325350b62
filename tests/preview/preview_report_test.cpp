// The preview's printed forms: the first line, the readable lines, the warnings
// and the JSON object.
#include "preview/preview_report.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "preview/report_samples.h"

namespace {

// The y limits differ from those of x and z, so a printed form that mixed up y with another axis
// would fail the checks below.
const limit_box box{-100, -50, -100, 100, 50, 100};

TEST(PreviewReportTest, FirstLineHasTheReportsShapeAndThePathAsGiven) {
  EXPECT_EQ(
      preview_first_line("world/map.sqlite", sample(), box),
      "world/map.sqlite: would remove 3 of 10 blocks (limits: [-100, -50, -100]-[100, 50, 100])\n");
  const std::string text = preview_text("x", sample(), box, roomy());
  // rfind with start 0 can match only at the beginning, so this holds only if the readable text
  // opens with exactly the first line.
  EXPECT_EQ(text.rfind(preview_first_line("x", sample(), box), 0), 0u);
  // 7 of the sample's 10 blocks are kept, hence 70.0%.
  EXPECT_NE(text.find("blocks kept:          7 (70.0%)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("file after, about:    60.0 KiB (61440 bytes)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("warning"), std::string::npos) << text;
  // The match ends at "free ", which leaves the free figure itself unchecked.
  EXPECT_NE(text.find("VACUUM copy:          needs up to 60.0 KiB in /var/tmp, free "), std::string::npos)
      << text;
  preview_summary in_memory = sample();
  // A temporary copy of zero bytes switches the line to its in-memory wording; the directory and
  // its free space are still named.
  in_memory.sizes.temp_bytes = 0;
  const std::string none = preview_text("x", in_memory, box, roomy());
  EXPECT_NE(none.find("VACUUM copy:          in memory, none in /var/tmp, free "), std::string::npos)
      << none;
}

// The cases sit on both sides of the first unit change: 1023 stays in bytes, 1024 becomes 1.0 KiB.
// INT64_MAX is one below 2^63, which rounds to 8.0 EiB.
TEST(PreviewReportTest, HumanBytesUseBinaryUnits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 bytes"},         {1023, "1023 bytes"},  {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},      {1048576, "1.0 MiB"}, {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

struct warning_case {
  const char* what;
  // In bytes; -1 stands for unknown, which must give no warning.
  std::int64_t free_beside, free_temp;
  bool same_device;
  std::vector<std::string> starts;  // How each expected warning begins.
};

TEST(PreviewReportTest, WarnsOnceForEachShortage) {
  // The sample needs up to 150000 bytes of journal and 61440 of temporary copy.
  const warning_case cases[] = {
      {"room everywhere", 200000, 70000, false, {}},
      {"journal short", 100000, 70000, false, {"warning: the journal needs up to"}},
      {"copy short", 200000, 60000, false, {"warning: VACUUM's copy needs up to"}},
      {"both short", 100, 100, false,
       {"warning: the journal needs up to", "warning: VACUUM's copy needs up to"}},
      {"one file system holds both", 200000, 200000, true,
       {"warning: the journal and VACUUM's copy in /var/tmp share one file system"}},
      {"one file system with room", 211440, 211440, true, {}},
      {"free space unknown", -1, -1, false, {}},
  };
  for (const auto& c : cases) {
    scratch_space room = roomy();
    room.beside_map = {c.free_beside, 1};
    // The map's side is device 1, so an equal number here makes both needs draw on one free space:
    // 150000 + 61440 = 211440. With 200000 free each need fits alone but not together, while
    // exactly 211440 is enough.
    room.temp = {c.free_temp, c.same_device ? 1u : 2u};
    const std::vector<std::string> lines = space_warnings(sample(), room);
    // Must stop the test on a mismatch, since the loop indexes c.starts by the number of lines
    // returned.
    ASSERT_EQ(lines.size(), c.starts.size()) << c.what;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.starts[i], 0), 0u) << c.what << ": " << lines[i];
      // The readable text must carry each warning unchanged, as the end of a line.
      EXPECT_NE(preview_text("m", sample(), box, room).find(lines[i] + "\n"), std::string::npos);
    }
  }
}

TEST(PreviewJsonTest, HasExactlyTheKeysWithIntegerFigures) {
  const nlohmann::json j =
      nlohmann::json::parse(preview_json("world/map.sqlite", sample(), box, roomy()));
  std::set<std::string> keys;
  for (const auto& item : j.items()) keys.insert(item.key());
  const std::set<std::string> want = {
      "path",          "limits",           "total",           "removed",
      "kept",          "data_bytes_kept",  "data_bytes_removed", "file_bytes",
      "file_bytes_after", "journal_bytes", "temp_dir",        "temp_bytes",
      "free_bytes_beside_map", "free_bytes_temp"};
  // Comparing whole sets catches an extra key as well as a missing one.
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["path"], "world/map.sqlite");
  EXPECT_EQ(j["temp_dir"], "/var/tmp");
  const std::set<std::string> limit_keys = {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z"};
  std::set<std::string> got_limit_keys;
  for (const auto& item : j["limits"].items()) {
    got_limit_keys.insert(item.key());
    // False for a floating-point value even when it is whole, such as 3.0.
    EXPECT_TRUE(item.value().is_number_integer()) << item.key();
  }
  EXPECT_EQ(got_limit_keys, limit_keys);
  EXPECT_EQ(j["limits"]["min_y"], -50);
  for (const auto& key : want) {
    // These two strings and the nested object are checked separately.
    if (key == "path" || key == "temp_dir" || key == "limits") continue;
    EXPECT_TRUE(j[key].is_number_integer()) << key;
  }
  EXPECT_EQ(j["removed"], 3);
  EXPECT_EQ(j["journal_bytes"], 150000);
  EXPECT_EQ(j["free_bytes_temp"], 1 << 30);
}

TEST(PreviewJsonTest, IllFormedUtf8BecomesReplacementCharacters) {
  scratch_space room = roomy();
  // The length counts the five characters of "/tmp/" and the stray byte.
  room.temp_dir = std::string("/tmp/\xfe", 6);
  // A stray byte, a cut-off sequence, a well-formed one and characters JSON escapes.
  const std::string path = std::string("maps/\xff\xe2\x82 \xc3\xa9\"\\\n.sqlite");
  std::string out;
  // The JSON library's dump throws on ill-formed UTF-8 by default, so a path with such bytes must
  // not reach it in that mode.
  ASSERT_NO_THROW(out = preview_json(path, sample(), box, room));
  const nlohmann::json j = nlohmann::json::parse(out);
  // The stray byte gives one U+FFFD, and the cut-off two-byte sequence gives one for both its
  // bytes. The well-formed character, quote, backslash and newline come back unchanged after
  // parsing.
  EXPECT_EQ(j["path"], "maps/\xef\xbf\xbd\xef\xbf\xbd \xc3\xa9\"\\\n.sqlite");
  EXPECT_EQ(j["temp_dir"], "/tmp/\xef\xbf\xbd");
}

}  // namespace
