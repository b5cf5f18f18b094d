/*
 * Runs the program: Run picks a command by the first word and hands it the rest, and RegMain wraps
 * that with the streams, the store path and the exit status. Commands report trouble by throwing
 * Failure, which RegMain turns into one line on err and status 1; other exceptions pass through.
 * Help and the version are answered before a command is looked up, so they need no store.
 */
#include "tools/kalmora-reg/Program.h"

#include <ostream>

#include "app/version.h"
#include "base/AsciiCase.h"
#include "tools/kalmora-reg/Command.h"

namespace kalmora::regtool {

namespace {

// The text repeats by hand what the commands accept. A new switch also has to go into its
// command's list and into kAllSwitches; without the latter it is read as a positional argument.
constexpr char kUsage[] =
    "Usage: kalmora-reg COMMAND ARGUMENTS\n"
    "The registry store of Kalmora's Linux build, with the commands of the platform's reg tool.\n"
    "\n"
    "  query KEY [/v NAME | /ve] [/s] [/se C] [/f PATTERN [/k | /d] [/c] [/e]] [/t TYPES] [/z]\n"
    "                                  list a key's values and subkeys (/s: the whole tree), or search\n"
    "  add KEY [/v NAME | /ve] [/t TYPE] [/s C] [/d DATA] [/f]\n"
    "                                  create a key, or set one of its values\n"
    "  delete KEY [/v NAME | /ve | /va] [/f]   remove a key tree, a value, or all values\n"
    "  copy KEY1 KEY2 [/s] [/f]        copy a key's values (/s: and its subkeys) to another key\n"
    "  import FILE                     apply a .reg file\n"
    "  export KEY FILE [/y]            write a key tree to a .reg file\n"
    "\n"
    "KEY is ROOT\\PATH; ROOT is HKEY_CLASSES_ROOT (HKCR), HKEY_CURRENT_USER (HKCU), HKEY_LOCAL_MACHINE "
    "(HKLM),\n"
    "HKEY_USERS (HKU), HKEY_CURRENT_CONFIG (HKCC) or HKEY_DYN_DATA. /ve names the default value. TYPE is\n"
    "REG_SZ (the default), REG_EXPAND_SZ, REG_LINK, REG_MULTI_SZ (items separated by \\0 or /s C),\n"
    "REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD (decimal or 0x hex), REG_BINARY, "
    "REG_FULL_RESOURCE_DESCRIPTOR\n"
    "(hex digits) or REG_NONE (text). Switches may start with / or -. /reg:32 and /reg:64 are accepted and\n"
    "name the store's one view. Without /f (or /y), a delete or an overwrite asks first; no answer is no.\n"
    "\n"
    "The store is $XDG_DATA_HOME/kalmora/registry.sqlite3, else ~/.local/share/kalmora/registry.sqlite3.\n"
    "Exit status: 0 on success, 1 on any failure, with a one-line message on standard error.\n";

int Run(const std::vector<std::string>& args, Context& context) {
  if (args.empty()) throw Failure{"no command (see --help)"};
  const std::string& command = args[0];
  if (IsHelp(command)) {
    context.out << kUsage;
    return 0;
  }
  if (command == "--version") {
    context.out << "kalmora-reg " KALMORA_FILE_VERSION_STRING "\n";
    return 0;
  }
  const std::vector<std::string> words(args.begin() + 1, args.end());
  // A help word wins over whatever else was typed, even an unknown command: "nosuch /?" prints the
  // usage and returns 0.
  for (const std::string& w : words) {
    if (IsHelp(w)) {
      context.out << kUsage;
      return 0;
    }
  }
  const struct {
    const char* name;
    int (*run)(const std::vector<std::string>&, Context&);
  } commands[] = {{"query", Query}, {"add", Add},       {"delete", Delete},
                  {"copy", Copy},   {"import", Import}, {"export", Export}};
  for (const auto& c : commands) {
    // Command names match without case, so QUERY runs query; --version above must be typed
    // exactly.
    if (base::AsciiEqualNoCase(command, c.name)) return c.run(words, context);
  }
  throw Failure{"unknown command \"" + command + "\" (see --help)"};
}

}  // namespace

int RegMain(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
            const std::string& store) {
  Context context{in, out, store};
  try {
    const int status = Run(args, context);
    out.flush();
    // A write error may show only at the flush, so the stream is tested after it. A command that
    // did its work still returns 1 when its output was lost.
    if (!out) {
      err << "kalmora-reg: cannot write to standard output\n";
      return 1;
    }
    return status;
  } catch (const Failure& failure) {
    // Flushed first, so that a listing or question comes before the error when both streams go to
    // one terminal.
    out.flush();
    err << "kalmora-reg: " << failure.message << '\n';
    return 1;
  }
}

}  // namespace kalmora::regtool
