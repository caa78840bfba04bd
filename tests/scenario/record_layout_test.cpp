// The configuration record's layout as boardsim and the documentation tell it: the field table
// taken from the record's definition covers every byte once, the table in docs/account.md agrees
// with it, and --decode-record shows a record file field by field.
#include "tests/support/boardsim_run.h"
#include "tools/boardsim/sio_config_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// The record's size in bytes; the layout must end at it, and the last slot's documented size is
// measured to it.
constexpr size_t kRecordSize = 159;

TEST(RecordLayout, CoversEveryByteOnceInOrder) {
  // next is where the following field must start, so a gap, an overlap or an out-of-order field
  // fails the check on its own offset.
  size_t next = 0;
  std::map<int, size_t> fieldsPerSlot;
  for (const auto &f : boardsim::recordLayout()) {
    EXPECT_EQ(f.offset, next) << "slot " << f.slot << " " << f.name;
    next = f.offset + f.size;
    ++fieldsPerSlot[f.slot];
  }
  EXPECT_EQ(next, kRecordSize);
  // Only the number of distinct slot keys is checked; the chip count has a slot key of its own,
  // which makes ten.
  EXPECT_EQ(fieldsPerSlot.size(), 10u) << "nine slots and the chip count";
}

// The offset of each slot's Present byte (slot -1: the chip count), from the layout.
std::map<int, size_t> slotStarts() {
  // Keyed by each field's slot value; a later field with the same name and slot would overwrite
  // the earlier offset.
  std::map<int, size_t> starts;
  for (const auto &f : boardsim::recordLayout())
    if (f.name == "present" || f.name == "chip_count")
      starts[f.slot] = f.offset;
  return starts;
}

// The table under "## Record files": offsets ("0, 17"), size ("17 each") and slots ("1 and 2",
// "3 to 5", "8", "" for the chip count) of each row.
std::map<int, std::pair<size_t, size_t>> documentedSlots() {
  std::ifstream in(std::string(BOARDFW_SOURCE_DIR) + "/docs/account.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  // Rows are searched only from this heading onwards, so tables earlier in the file are never
  // read.
  const size_t section = doc.find("## Record files");
  EXPECT_NE(section, std::string::npos);
  std::map<int, std::pair<size_t, size_t>> slots; // slot -> offset, size
  std::istringstream lines(doc.substr(section));
  // Group 1 is the offsets, group 2 the size without " each", group 3 the slot text up to the
  // first comma or bar; "| 0, 17 | 17 each | 1 and 2 |" gives "0, 17", "17" and "1 and 2 ".
  const std::regex row(R"(^\| ([0-9, ]+) \| (\d+)(?: each)? \| ([^|,]*)[^|]*\|)");
  const std::regex kNumber(R"(\d+)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row))
      continue;
    std::vector<size_t> offsets;
    std::istringstream o(m[1].str());
    // std::stoul skips leading spaces, so " 17" parses as 17.
    for (std::string n; std::getline(o, n, ',');)
      offsets.push_back(std::stoul(n));
    std::vector<int> numbers;
    std::smatch r;
    const std::string s = m[3].str();
    // A range such as "3 to 5" expands to 3, 4, 5; otherwise every number is taken, so "1 and 2"
    // gives 1 and 2.
    if (std::regex_search(s, r, std::regex(R"((\d+) to (\d+))")))
      for (int n = std::stoi(r[1]); n <= std::stoi(r[2]); ++n)
        numbers.push_back(n);
    else
      for (auto it = std::sregex_iterator(s.begin(), s.end(), kNumber);
           it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoi(it->str()));
    // A row that names no slot is the chip count, stored under -1 to match the decoder's keys.
    if (numbers.empty())
      numbers.push_back(-1);
    // Slots pair with offsets by position; a count mismatch fails here, but the shorter list is
    // still paired.
    EXPECT_EQ(numbers.size(), offsets.size()) << line;
    for (size_t i = 0; i < numbers.size() && i < offsets.size(); ++i)
      slots[numbers[i]] = {offsets[i], std::stoul(m[2].str())};
  }
  return slots;
}

TEST(RecordLayout, TheDocumentedTableMatchesTheRecordsDefinition) {
  const auto starts = slotStarts();
  const auto documented = documentedSlots();
  ASSERT_EQ(documented.size(), starts.size()) << "one documented place per slot and the count";
  std::vector<std::pair<size_t, int>> order; // offset, slot
  for (const auto &[slot, offset] : starts)
    order.push_back({offset, slot});
  std::sort(order.begin(), order.end());
  for (size_t i = 0; i < order.size(); ++i) {
    const auto [offset, slot] = order[i];
    // A slot's size is the distance to the next slot's start, and the last one runs to the
    // record's end: starts 0 and 17 give 17, and the chip count at 158 gives 1.
    const size_t size = (i + 1 < order.size() ? order[i + 1].first : kRecordSize) - offset;
    SCOPED_TRACE("slot " + std::to_string(slot));
    ASSERT_TRUE(documented.contains(slot));
    EXPECT_EQ(documented.at(slot).first, offset);
    EXPECT_EQ(documented.at(slot).second, size);
  }
}

class DecodeRecord : public testsupport::BoardsimRunTest {
protected:
  // A record whose every byte is its own offset, so a field read from the wrong place shows.
  void writeRecord(size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i)
      bytes += static_cast<char>(i);
    write("record.bin", bytes);
  }
};

TEST_F(DecodeRecord, ShowsEachFieldAtItsOffset) {
  writeRecord(kRecordSize);
  const auto r = boardsim("--decode-record record.bin --json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  std::map<std::pair<int, std::string>, std::pair<size_t, std::string>> fields;
  // The chip count's slot is null in the JSON and is mapped to -1, matching the layout's key.
  for (const auto &f : doc["fields"])
    fields[{f["slot"].is_null() ? -1 : f["slot"].get<int>(), f["field"].get<std::string>()}] = {
        f["offset"].get<size_t>(), f["value"].get<std::string>()};
  // Equal sizes mean every layout field appears under a distinct slot and name, since duplicates
  // would collapse into one map entry.
  EXPECT_EQ(fields.size(), boardsim::recordLayout().size());
  struct Case {
    int slot;
    const char *field;
    size_t offset;
    const char *value;
  };
  // Each one-byte value equals its offset, e.g. 34 gives 0x22. The two-byte field at 36 reads
  // 0x2524 from bytes 0x24 and 0x25, so the low byte comes first.
  const Case cases[] = {
      {1, "present", 0, "0x0"},          {2, "present", 17, "0x11"},
      {0, "present", 34, "0x22"},        {0, "uart 0 base", 36, "0x2524"},
      {0, "ldn7_enable", 43, "0x2b"},    {3, "present", 44, "0x2c"},
      {8, "global_reg_28", 157, "0x9d"}, {-1, "chip_count", 158, "0x9e"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " " + c.field);
    ASSERT_TRUE(fields.contains({c.slot, c.field}));
    EXPECT_EQ(fields.at({c.slot, c.field}), std::pair(c.offset, std::string(c.value)));
  }
  // The decoded view lists slot 0 first and gives its present byte as a number, though slot 0 sits
  // at offset 34, after slots 1 and 2.
  EXPECT_EQ(doc["decoded"]["slots"][0]["present"], 0x22) << "slot 0 in the decoded record";

  const auto text = boardsim("--decode-record record.bin");
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The plain-text form is checked on one exact row for the same field, spacing included.
  EXPECT_THAT(text.out, HasSubstr("    34    1  0    present          0x22\n"));
}

TEST_F(DecodeRecord, AFileOfAnotherSizeIsRefusedWithItsSize) {
  // The cases are empty, one byte short and one byte over the record size.
  for (size_t size : {0ul, 158ul, 160ul}) {
    SCOPED_TRACE(size);
    writeRecord(size);
    const auto r = boardsim("--decode-record record.bin");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err,
                HasSubstr("expected a 159-byte record file (" + std::to_string(size) + " bytes)"));
    // A refused file produces nothing on stdout.
    EXPECT_EQ(r.out, "");
  }
  // A file that cannot be read exits with 2 and names the option with its path.
  const auto missing = boardsim("--decode-record nothing.bin");
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_THAT(missing.err, HasSubstr("--decode-record nothing.bin"));
  // An option that does not apply alongside --decode-record is refused with exit 2 rather than
  // ignored.
  const auto mixed = boardsim("--decode-record record.bin --boots 2");
  EXPECT_EQ(mixed.exitCode, 2);
  EXPECT_THAT(mixed.err, HasSubstr("--boots would be ignored"));
}

} // namespace
