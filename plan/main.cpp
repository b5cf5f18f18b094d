// kalmora-plan: prints what a reset run over a script would do on this machine now, changing nothing.

#include <cstdio>
#include <string>
#include <vector>

#include "plan/Program.h"
#include "platform/file_look.h"
#include "platform/profile.h"
#include "platform/profile_look.h"
#include "platform/registry_admin.h"

#ifndef _WIN32
#include "platform/posix/RegistryPosix.h"
#endif

namespace {

// Where the Linux build looked for its registry store, when there is none.
std::string MissingStore() {
#ifdef _WIN32
  return "";
#else
  using namespace kalmora::platform::posix;
  const std::string path = DefaultRegistryPath();
  return InspectStore(path) == StoreState::kMissing ? path : "";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kalmora;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string out;
  std::string err;
  platform::RegistryAdmin& registry = platform::LookingRegistryAdmin();
  const plan::Sources sources{platform::LookingProfile(),     platform::DefaultFileLook(),
                              platform::DefaultProfileLook(), plan::AdminLister(registry),
                              plan::AdminJudge(registry),     MissingStore()};
  int status = plan::PlanMain(args, sources, out, err);
  if (!out.empty() &&
      (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)) {
    err = "kalmora-plan: cannot write the plan\n";
    status = 2;
  }
  std::fputs(err.c_str(), stderr);
  return status;
}
