// The section names an INI file lists, as the plan reads them. The Windows build runs this file
// against the platform's own profile functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/profile_look.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

using testing::ScratchDir;
using testing::WriteBytes;

std::vector<std::string> SplitPacked(const std::vector<char>& buffer, std::uint32_t returned) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < std::min<std::size_t>(returned, buffer.size() - 1)) {
    const std::string name(buffer.data() + at);
    if (name.empty()) break;
    names.push_back(name);
    at += name.size() + 1;
  }
  return names;
}

TEST(ProfileLook, SectionNamesInFileOrderAsOftenAsTheyOccur) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"trimmed, duplicates kept",
       "[ DeleteDat ]\na=1\n[b]\n[deletedat]\nx=1\n",
       {"DeleteDat", "b", "deletedat"}},
      {"no header is no section", "a=1\n[S\n; [T]\n", {}},
      {"an empty header is not listed", "q=0\n[]\nq=1\n[S]\n", {"S"}},
      // Read in pieces on Linux: headers on both sides of a piece's end, one line across it.
      {"a long file",
       "[A]\n" + std::string(70'000, 'x') + "\n[B]\n" + std::string(70'000, ';') + "\n[C]",
       {"A", "B", "C"}},
      {"UTF-16 with its BOM", std::string("\xFF\xFE[\0A\0]\0\r\0\n\0[\0B\0]\0", 18), {"A", "B"}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "s.ini", c.text);
    std::vector<char> buffer(1024, 'X');
    const std::uint32_t returned =
        platform::DefaultProfileLook().ReadSectionNames(dir / "s.ini", buffer.data(), 1024);
    EXPECT_EQ(SplitPacked(buffer, returned), c.names);
  }
  std::vector<char> buffer(1024, 'X');
  EXPECT_EQ(platform::DefaultProfileLook().ReadSectionNames(dir / "none.ini", buffer.data(), 1024), 0u);
  // Cut as a key list is cut: size - 2 returned.
  WriteBytes(dir / "s.ini", "[abc]\n[def]\n[ghi]\n");
  std::vector<char> small(10, 'X');
  const std::uint32_t returned =
      platform::DefaultProfileLook().ReadSectionNames(dir / "s.ini", small.data(), 10);
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(std::string(small.data()), "abc");
}

}  // namespace
}  // namespace kalmora
