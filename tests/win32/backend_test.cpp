#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "forms/Forms.h"
#include "platform/ui.h"

namespace kalmora {
namespace {

// Through the Win32 backend every letter after the first changes case as code page 1252 knows it, so
// the umlauts of a German file name do too.
TEST(TitleRule, Win32BackendLowersCodePage1252Letters) {
  int argc = 0;
  const std::unique_ptr<ui::Backend> backend = ui::CreateDefaultBackend(argc, nullptr);
  struct Case {
    const char* path;
    const char* title;
  } cases[] = {
      {"C:\\Programme\\KALMORA.EXE", "Kalmora"},
      {"C:\\Tools\\\xC4RGER\xD6.EXE", "\xC4rger\xF6"},
      {"\xC9T\xC9.exe", "\xC9t\xE9"},
      {"D:\\x.y\\DemoTool.v2.exe", "Demotool"},
      {"C:\\.hidden", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::TitleFromExecutable(c.path, *backend), c.title) << c.path;
}

}  // namespace
}  // namespace kalmora
