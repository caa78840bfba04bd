// The default board's firmware volume as the build makes it: the ACPI table file holds the board
// table at raw section instance 0 and the Super I/O table at instance 1, and the latter is a
// complete table that the ACPI disassembler reads.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "firmware/contract/sio_acpi_table_file.h"
#include "sim/fv/firmware_volume.h"
#include "sim/fv/fv_checksum.h"
#include "sim/fv/fv_layout.h"

namespace {

namespace fs = std::filesystem;
using namespace sim::fv;
using ::testing::HasSubstr;

// The name the driver looks the file up by, so that the build's volume and the driver agree.
const sim::Guid kSioAcpiTableFile = sim::Guid::fromBytes(&SIO_ACPI_TABLE_FILE_GUID);

std::vector<uint8_t> readAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 8-byte OEM table id field of an ACPI description header.
std::string oemTableId(std::span<const uint8_t> table) {
  return std::string(table.begin() + 16, table.begin() + 24);
}

class DefaultBoardVolume : public ::testing::Test {
protected:
  void SetUp() override {
    image = readAll(DEFAULT_BOARD_FV);
    ASSERT_FALSE(image.empty()) << "missing " << DEFAULT_BOARD_FV;
    auto parsed = FirmwareVolume::parse(image);
    ASSERT_TRUE(parsed) << parsed.error;
    volume.emplace(std::move(*parsed.volume));
  }

  std::vector<uint8_t> image;
  std::optional<FirmwareVolume> volume;
};

TEST_F(DefaultBoardVolume, HoldsTheBoardTableThenTheSioTable) {
  EXPECT_GT(volume->files().size(), 1u);
  const FileInfo *file = volume->findFile(kSioAcpiTableFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->type, kFileTypeFreeform);

  const auto misc = volume->readSection(kSioAcpiTableFile, kSectionRaw, 0);
  const auto sio = volume->readSection(kSioAcpiTableFile, kSectionRaw, 1);
  ASSERT_TRUE(misc && sio);
  EXPECT_FALSE(volume->readSection(kSioAcpiTableFile, kSectionRaw, 2));
  ASSERT_GE(misc->size(), 36u);
  ASSERT_GE(sio->size(), 36u);
  EXPECT_EQ(oemTableId(*misc), std::string("BRDMISC\0", 8));
  EXPECT_EQ(oemTableId(*sio), std::string("TOLMSIO\0", 8));
}

// Each raw section is exactly one table: its length field matches the section and its checksum
// holds, so the table can be installed as it is.
TEST_F(DefaultBoardVolume, EachSectionIsOneWholeTable) {
  for (size_t instance = 0; instance < 2; ++instance) {
    const auto table = volume->readSection(kSioAcpiTableFile, kSectionRaw, instance);
    ASSERT_TRUE(table);
    uint32_t length;
    std::memcpy(&length, table->data() + 4, 4);
    EXPECT_EQ(std::string(table->begin(), table->begin() + 4), "SSDT");
    EXPECT_EQ(length, table->size());
    EXPECT_EQ(sum8(*table), 0) << "instance " << instance;
  }
}

TEST_F(DefaultBoardVolume, SioTableDisassembles) {
  const auto sio = volume->readSection(kSioAcpiTableFile, kSectionRaw, 1);
  ASSERT_TRUE(sio);
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("fv_board_test_" + std::to_string(rd()));
  fs::create_directories(dir);
  std::ofstream(dir / "sio.aml", std::ios::binary)
      .write(reinterpret_cast<const char *>(sio->data()),
             static_cast<std::streamsize>(sio->size()));

  const std::string command =
      "cd '" + dir.string() + "' && '" IASL_PATH "' -d sio.aml >iasl.log 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream dsl(dir / "sio.dsl");
  std::stringstream text;
  text << dsl.rdbuf();
  fs::remove_all(dir);

  ASSERT_EQ(status, 0);
  const std::string source = text.str();
  EXPECT_THAT(source, HasSubstr("\"TOLMSIO\""));
  EXPECT_THAT(source, HasSubstr("EisaId (\"PNP0501\")"));
  EXPECT_THAT(source, HasSubstr("0x03F8"));
  EXPECT_THAT(source, HasSubstr("0x02F8"));
  EXPECT_TRUE(std::regex_search(source, std::regex(R"(IRQNoFlags \(\)\s*\{4\})")));
  EXPECT_TRUE(std::regex_search(source, std::regex(R"(IRQNoFlags \(\)\s*\{3\})")));
}

} // namespace
