#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/posix/RegistryPosix.h"
#include "platform/profile.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/regtool/run_tool.h"
#include "tests/support/scratch.h"
#include "tests/ui/window.h"

using kalmora::testing::ReadBytes;
using kalmora::testing::RunKalmoraReg;
using kalmora::testing::ScratchDir;
using kalmora::testing::WriteBytes;

namespace {

const char kDone[] = "Die Einstellungen wurden zurückgesetzt!";

// The fixture the Windows build's end-to-end test imports with the platform's reg: imported with
// kalmora-reg, two trees removed by a real run through the window, and what is left exported again
// and compared with the same expected file.
TEST(RegistryRun, FixtureImportedRemovedAndExportedAsOnWindows) {
  ScratchDir dir(/*enter=*/true);
  const std::string data = dir / "data";
  const auto imported = RunKalmoraReg(dir, data, {"import", KALMORA_FIXTURES "/e2e-registry.reg"});
  ASSERT_EQ(imported.code, 0) << imported.err;
  WriteBytes(dir / "Kalmora.ini",
             "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=Software\\KalmoraE2E\\Tree\n"
             "3=HKEY_LOCAL_MACHINE\n4=Software\\KalmoraE2E\\Machine\n");
  {
    kalmora::platform::posix::RegistryPosix registry(data + "/kalmora/registry.sqlite3");
    const kalmora::reset::Seams seams{kalmora::platform::DefaultProfile(), kalmora::platform::DefaultFiles(),
                                      registry, kalmora::testing::kScriptFile};
    kalmora::uitest::Window w(seams);
    w.Press(w.form().Button1);
    EXPECT_TRUE(w.boxes.empty());
    EXPECT_EQ(w.Label1(), kDone);
  }

  std::string text;
  for (const char* root : {"HKCU", "HKLM"}) {
    const std::string file = dir / (std::string(root) + ".reg");
    const auto exported =
        RunKalmoraReg(dir, data, {"export", std::string(root) + "\\Software\\KalmoraE2E", file});
    ASSERT_EQ(exported.code, 0) << exported.err;
    std::string part = kalmora::testing::DecodedExport(ReadBytes(file));
    // One file of both: the second header and its blank line dropped.
    if (!text.empty()) part.erase(0, part.find("\n\n") + 2);
    text += part;
  }
  EXPECT_EQ(text, ReadBytes(KALMORA_FIXTURES "/e2e-registry-after.reg"));
}

}  // namespace
