// kalmora-plan: prints what a reset run over a script would do on this machine now, changing nothing.

#include <cstdio>
#include <cstring>
#include <string>

#include "plan/Plan.h"
#include "platform/file_look.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace {

#ifdef _WIN32
constexpr char kScriptFile[] = ".\\Kalmora.ini";
constexpr char kHere[] = ".\\";
constexpr char kSeparators[] = "\\/:";
#else
constexpr char kScriptFile[] = "./Kalmora.ini";
constexpr char kHere[] = "./";
constexpr char kSeparators[] = "/";
#endif

constexpr char kUsage[] =
    "usage: kalmora-plan [FILE]\n"
    "Prints, one line per action and in the order a reset run would act, what the run over the script FILE\n"
    "(default: Kalmora.ini in the current directory) would do on this machine now, and a warning for each\n"
    "entry that does not do what it seems to. Nothing is changed.\n"
    "Exit status: 0 no warning, 1 warnings, 2 the script cannot be read or the arguments are wrong.\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "kalmora-plan: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kalmora;
  std::string script = kScriptFile;
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg.size() > 1 && arg[0] == '-' && arg != "--") return Fail("unknown option " + arg + " (try --help)");
    if (arg == "--") {
      if (i + 1 < argc) script = argv[++i], named = true;
      if (i + 1 < argc) return Fail("more than one FILE (try --help)");
      break;
    }
    if (named) return Fail("more than one FILE (try --help)");
    script = arg;
    named = true;
  }
  // The profile functions would look for a bare name elsewhere; FILE means the file here.
  if (script.find_first_of(kSeparators) == std::string::npos) script = kHere + script;

  platform::FileLook& look = platform::DefaultFileLook();
  const platform::FileFacts facts = look.Inspect(script);
  std::string bytes;
  if (facts.kind == platform::FileKind::kMissing) return Fail("cannot read " + script + ": no such file");
  if (facts.kind == platform::FileKind::kDirectory) return Fail("cannot read " + script + ": a directory");
  if (facts.kind != platform::FileKind::kRegular || !look.ReadWhole(script, bytes))
    return Fail("cannot read " + script);

  const plan::Plan plan = plan::MakePlan(
      script, plan::Sources{platform::DefaultProfile(), look, plan::SeamLister(platform::DefaultRegistry())});
  const std::string text = plan::FormatPlan(plan);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return Fail("cannot write the plan");
  return plan.warnings.empty() ? 0 : 1;
}
