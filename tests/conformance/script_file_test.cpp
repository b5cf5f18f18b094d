#include <gtest/gtest.h>

#include <string>

#include "platform/profile.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

using testing::ScratchDir;
using testing::WriteBytes;

std::string ReadValue(const std::string& file, const std::string& section, const std::string& key) {
  char buffer[64];
  const std::uint32_t copied =
      platform::DefaultProfile().ReadValue(file, section, key, buffer, sizeof buffer);
  return std::string(buffer, copied);
}

// The script's name as the program spells it finds the script in the current directory of the run, not
// beside the executable or in the platform's default profile folder.
TEST(ScriptFile, NamesKalmoraIniInTheCurrentDirectory) {
  ScratchDir other;
  WriteBytes(other / "Kalmora.ini", "[DeleteDat]\r\nf=elsewhere\r\n");
  ScratchDir here(/*enter=*/true);
  WriteBytes(here / "Kalmora.ini", "[DeleteDat]\r\nf=here\r\n");

  EXPECT_EQ(ReadValue(testing::kScriptFile, "DeleteDat", "f"), "here");
}

TEST(ScriptFile, MissingScriptReadsEmpty) {
  ScratchDir here(/*enter=*/true);
  char buffer[16] = "untouched";
  EXPECT_EQ(platform::DefaultProfile().ReadKeyNames(testing::kScriptFile, "DeleteDat", buffer, sizeof buffer),
            0u);
  EXPECT_EQ(ReadValue(testing::kScriptFile, "DeleteDat", "f"), "");
}

}  // namespace
}  // namespace kalmora
