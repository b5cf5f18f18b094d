/*
 * Reduces the arguments to one script path, makes sure that script can be read, and only then
 * builds the plan and formats it as text. Each path through the code assigns either out or err and
 * returns the exit status; nothing is printed here. The checks ask the same look backend that is
 * handed on in sources, so they change nothing.
 */
#include "plan/Program.h"

#include "app/version.h"
#include "plan/Plan.h"
#include "platform/file_look.h"
#include "platform/profile.h"

namespace kalmora::plan {

namespace {

#ifdef _WIN32
constexpr char kHere[] = ".\\";
constexpr char kSeparators[] = "\\/:";
#else
constexpr char kHere[] = "./";
constexpr char kSeparators[] = "/";
#endif

constexpr char kUsage[] =
    "usage: kalmora-plan [FILE]\n"
    "       kalmora-plan --help | --version\n"
    "Prints, one line per action and in the order a reset run would act, what the run over the script FILE\n"
    "(default: Kalmora.ini in the current directory) would do on this machine now, and a warning for each\n"
    "entry that does not do what it seems to. Nothing is changed.\n"
    "Exit status: 0 no warning, 1 warnings, 2 the script cannot be read or the arguments are wrong.\n";

}  // namespace

// Arguments are handled strictly left to right and the first decisive one wins: "a.ini --help"
// prints the usage, but "a.ini b.ini --help" fails at b.ini.
int PlanMain(const std::vector<std::string>& args, const Sources& sources, std::string& out,
             std::string& err) {
  const auto Fail = [&err](const std::string& message) {
    err = "kalmora-plan: " + message + "\n";
    return 2;
  };
  std::string script = platform::DefaultScript();
  // Detects a second FILE, and later picks the longer hint when the default script is the one
  // missing.
  bool named = false;
  const int argc = static_cast<int>(args.size());
  for (int i = 0; i < argc; ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out = kUsage;
      return 0;
    }
    if (arg == "--version") {
      out = std::string("kalmora-plan ") + KALMORA_FILE_VERSION_STRING + "\n";
      return 0;
    }
    // A lone "-" passes this test and is taken as a file name.
    if (arg.size() > 1 && arg[0] == '-' && arg != "--")
      return Fail("unknown option " + arg + " (try --help)");
    if (arg == "--") {
      // Taken unchecked, so "-- -x.ini" can name a script that starts with a dash.
      if (i + 1 < argc) script = args[++i], named = true;
      if (i + 1 < argc) return Fail("more than one FILE (try --help)");
      break;
    }
    if (named) return Fail("more than one FILE (try --help)");
    script = arg;
    named = true;
  }
  // The profile functions would look for a bare name elsewhere; FILE means the file here.
  if (script.find_first_of(kSeparators) == std::string::npos) script = kHere + script;

  platform::FileLook& look = sources.look;
  const platform::FileFacts facts = look.Inspect(script);
  if (facts.kind == platform::FileKind::kMissing) {
    if (named) return Fail("cannot read " + script + ": no such file");
    return Fail("cannot read " + script +
                ": no such file (run it in the script's folder, or name the script: "
                "kalmora-plan FILE)");
  }
  if (facts.kind == platform::FileKind::kDirectory) return Fail("cannot read " + script + ": a directory");
  // Special files and paths that cannot be reached end here.
  if (facts.kind != platform::FileKind::kRegular) return Fail("cannot read " + script);
  // The read the run's profile makes, asked of the files' own decision: a large script is read once.
  if (look.WhyOpenRefused(script, platform::Access::kRead, platform::kReadSharing,
                          platform::Disposition::kOpenExisting, {},
                          platform::Presumed::kAsFound) != platform::Refusal::kNone)
    return Fail("cannot read " + script);

  const Plan plan = MakePlan(script, sources);
  out = FormatPlan(plan);
  // Only warnings raise the status; a plan with no actions still returns 0.
  return plan.warnings.empty() ? 0 : 1;
}

}  // namespace kalmora::plan
