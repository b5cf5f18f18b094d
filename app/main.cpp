#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Unit1.h"
#include "app/version.h"
#include "forms/Forms.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/ui.h"

namespace {

#ifndef _WIN32
bool Given(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

// Without a display Qt aborts with a core dump's status and a text about plugins; this says what is
// missing. A platform named in the environment or on Qt's command line (offscreen, as the tests use) is
// Qt's to judge.
bool NoDisplay(int argc, char** argv) {
  if (Given("DISPLAY") || Given("WAYLAND_DISPLAY") || Given("QT_QPA_PLATFORM")) return false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return false;
  }
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  namespace platform = kalmora::platform;
#ifndef _WIN32
  if (NoDisplay(argc, argv)) {
    std::fputs("kalmora: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n", stderr);
    return 1;
  }
#endif
  kalmora::ui::TApplication application(kalmora::ui::CreateDefaultBackend(argc, argv));
  application.Initialize("MAINICON", {KALMORA_FILE_VERSION_STRING, KALMORA_PRODUCT_VERSION_STRING,
                                      KALMORA_LANGUAGE, KALMORA_CODE_PAGE});
  TForm1 form(application, {platform::DefaultProfile(), platform::DefaultFiles(), platform::DefaultRegistry(),
                            platform::DefaultScript()});
  application.SetMainForm(form);
  return application.Run();
}
