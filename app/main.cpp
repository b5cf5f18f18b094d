#include "app/Unit1.h"
#include "app/version.h"
#include "forms/Forms.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/ui.h"

namespace {

// Kalmora.ini in the current directory, spelled as each platform's profile functions take it (a
// Windows profile name without a path would be looked up in the Windows folder).
#ifdef _WIN32
constexpr char kScriptFile[] = ".\\Kalmora.ini";
#else
constexpr char kScriptFile[] = "./Kalmora.ini";
#endif

}  // namespace

int main(int argc, char** argv) {
  namespace platform = kalmora::platform;
  kalmora::ui::TApplication application(kalmora::ui::CreateDefaultBackend(argc, argv));
  application.Initialize("MAINICON", {KALMORA_FILE_VERSION_STRING, KALMORA_PRODUCT_VERSION_STRING,
                                      KALMORA_LANGUAGE, KALMORA_CODE_PAGE});
  TForm1 form(application, {platform::DefaultProfile(), platform::DefaultFiles(), platform::DefaultRegistry(),
                            kScriptFile});
  application.SetMainForm(form);
  return application.Run();
}
