#include "app/Unit1.h"
#include "app/version.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/ui.h"

int main(int argc, char** argv) {
  namespace platform = kalmora::platform;
  kalmora::ui::TApplication application(kalmora::ui::CreateDefaultBackend(argc, argv));
  application.Initialize("MAINICON", {KALMORA_FILE_VERSION_STRING, KALMORA_PRODUCT_VERSION_STRING,
                                      KALMORA_LANGUAGE, KALMORA_CODE_PAGE});
  TForm1 form(application, {platform::DefaultProfile(), platform::DefaultFiles(), platform::DefaultRegistry()});
  application.SetMainForm(form);
  return application.Run();
}
