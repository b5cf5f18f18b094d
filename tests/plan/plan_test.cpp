// The plan over real scripts in a scratch directory, through the build's own backends: its lines and
// warnings, its agreement with a real run, and that making it changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plan/Plan.h"
#include "plan/Program.h"
#include "platform/file_look.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/profile_look.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "reset/IniFiles.h"
#include "reset/ResetRun.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/plan/plan_run.h"
#include "tests/support/ScratchKey.h"
#include "tests/support/scratch.h"

#ifndef _WIN32
#include "platform/posix/RegistryPosix.h"
#endif

namespace kalmora {
namespace {

using testing::ScratchDir;
using testing::ScratchKey;
using testing::WriteBytes;

#ifdef _WIN32
// Writes small scripts as Kalmora.ini into a scratch directory, hands them to plan::MakePlan,
// FormatPlan or PlanMain, and compares the text they give with exact expected lines. Scripts and
// expectations may hold marks that Expand replaces by the scratch key's path and the platform's
// separators, so that one table serves both builds. Two tests also carry the script out through
// testing::RunActs and compare its calls with the planned ones; the plan is made first there,
// because the run changes the very state the plan looks at. The last test compares directory and
// registry keys before and after planning.
const std::string kHere = ".\\";
const std::string kSep = "\\";
#else
const std::string kHere = "./";
const std::string kSep = "/";
#endif

using Lines = std::vector<std::string>;

// The members are given by position, so their order must follow plan::Sources: profile, file look,
// profile look, key lister, removal judge. missing_store is not set here and keeps its default;
// the test that needs it sets it on its own copy.
plan::Sources RealSources() {
  return {platform::LookingProfile(), platform::DefaultFileLook(), platform::DefaultProfileLook(),
          plan::AdminLister(platform::LookingRegistryAdmin()),
          plan::AdminJudge(platform::LookingRegistryAdmin())};
}

// $K is the scratch key's path, $H the current directory's prefix, $S the path separator.
std::string Expand(std::string text, const std::string& key) {
  // The map walks its marks in sorted order: $H, then $K, then $S. Text put in by an earlier mark
  // is searched again for the later ones, so a scratch key path must not itself hold the
  // characters $S.
  for (const auto& [mark, with] :
       std::map<std::string, std::string>{{"$K", key}, {"$H", kHere}, {"$S", kSep}}) {
    // The search goes on behind the inserted text, so a replacement that held its own mark could
    // not loop for ever. With $H as "./", "$Happ.ini" becomes "./app.ini" and the next search
    // starts at index 2.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
      text.replace(at, mark.size(), with);
  }
  return text;
}

Lines Expand(const Lines& lines, const std::string& key) {
  Lines out;
  for (const std::string& line : lines) out.push_back(Expand(line, key));
  return out;
}

// Files and keys that the cases share; each case names those it uses.
void Fixture(const ScratchKey& key) {
  // The expected lines quote these sizes: a.txt has 4 bytes, src.txt 5 and dst.txt 8. Changing a
  // text here means changing the lines in PlanCases as well.
  WriteBytes("a.txt", "data");
  WriteBytes("ro.txt", "x");
  testing::MarkReadOnly("ro.txt");
  std::filesystem::create_directory("d");
  WriteBytes("src.txt", "12345");
  WriteBytes("dst.txt", "old!!!!!");
  // A destination that exists but is read-only: the copy over it must be planned as refused,
  // unlike the delete of ro.txt, which clears the mark first.
  WriteBytes("rodst.txt", "r");
  testing::MarkReadOnly("rodst.txt");
  // 36 bytes in all, the number the copy case expects. Section Window counts 4 lines, since its
  // header, x, y and the blank line before the next header all belong to it; Other counts 2.
  WriteBytes("app.ini", "[Window]\r\nx=1\r\ny=2\r\n\r\n[Other]\r\nz=3\r\n");
  // The last line has no line end and must still be counted: header, z=3 and y=4 make the 3 lines
  // that the last case expects for section Other.
  WriteBytes("noend.ini", "[Window]\r\nx=1\r\n[Other]\r\nz=3\r\ny=4");
  // Five keys come of these four paths, because A is made as the parent of B and C. Hence "2 keys
  // below it" for A, 0 for T and X, and the 5 that the last test counts.
  key.Create({"A\\B", "A\\C", "T", "X"});
}

// One script with what its plan must say. Script, actions and warnings may all hold the marks of
// Expand. An empty list of actions demands a plan without actions, whereas no list at all means
// that only their number is compared.
struct PlanCase {
  const char* name;
  std::string script;
  std::optional<Lines> actions;  // nothing: only counted
  Lines warnings;
  // Read only when actions holds nothing, so a case with a list of actions can leave it out.
  std::size_t action_count = 0;
};

// Makes a key list too long for its 16384 byte buffer. Each name has 8 characters and a closing
// NUL, 9 bytes; 1820 names fill 16380 bytes and the 1821st falls into the last 4. So 1821 actions
// are expected and 2000 - 1821 = 179 names are reported lost.
std::string ManyNames() {
  std::string section = "[DeleteDat]\n";
  char name[16];
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(name, sizeof name, "k%07d", i);
    section += std::string(name) + "=\n";
  }
  return section;
}

// Longer than the 2047 characters a read value keeps, so that the case using it gets the warning
// about the cut.
const std::string kLong(3000, 'v');

// The lines of a case build on each other, as the plan has to carry the effect of its earlier
// actions along without performing them. In the first case the second delete of a.txt finds it
// missing, and dst.txt, 8 bytes on disk, counts as a source of 5 bytes once src.txt was copied
// over it. In the same way an erase in copy.ini works on the bytes an earlier pair would have put
// there.
std::vector<PlanCase> PlanCases() {
  // In the registry case 11 entries give five pairs and an odd [11]. Pair [3, 4] names no known
  // root and keeps the one that [1, 2] selected. In the case of traps the empty name after [A]
  // ends the list, so c.txt-like later entries are not reached: a and A give two deletes and
  // CopyDat one copy, the 3 actions counted. Section names match whatever their case, which makes
  // [deletedat] a second DeleteDat.
  return {
      {"file actions",
       "[DeleteDat]\n1=a.txt\n2=ro.txt\n3=missing.txt\n4=d\n5=a.txt\n"
       "[CopyDat]\n1=src.txt\n2=dst.txt\n3=src.txt\n4=src.txt\n5=nosrc.txt\n6=x.txt\n7=src.txt\n8=rodst.txt\n"
       "9=src.txt\n10=new.txt\n11=dst.txt\n12=new2.txt\n",
       Lines{
           "DeleteDat [1]: delete \"a.txt\": present, 4 bytes",
           "DeleteDat [2]: delete \"ro.txt\": present, 1 byte, read-only (the mark is cleared first)",
           "DeleteDat [3]: delete \"missing.txt\": missing, nothing to delete",
           "DeleteDat [4]: delete \"d\": a directory: its marks are cleared, it is not deleted",
           "DeleteDat [5]: delete \"a.txt\": missing, nothing to delete",
           "CopyDat [1, 2]: copy \"src.txt\" over \"dst.txt\": source 5 bytes; destination present, 8 bytes, "
           "replaced; 5 bytes copied",
           "CopyDat [3, 4]: copy \"src.txt\" over \"src.txt\": source 5 bytes; nothing copied: the "
           "destination is "
           "the same file as the source, which the copy holds",
           "CopyDat [5, 6]: copy \"nosrc.txt\" over \"x.txt\": nothing copied: the source is missing",
           "CopyDat [7, 8]: copy \"src.txt\" over \"rodst.txt\": source 5 bytes; nothing copied: the "
           "destination is "
           "read-only",
           "CopyDat [9, 10]: copy \"src.txt\" over \"new.txt\": source 5 bytes; destination missing, "
           "created; "
           "5 bytes copied",
           "CopyDat [11, 12]: copy \"dst.txt\" over \"new2.txt\": source 5 bytes; destination missing, "
           "created; "
           "5 bytes copied",
       },
       {}},
      {"registry pairs and their roots",
       "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=$K\\A\n3=HKEY_CURENT_USER\n4=$K\\T\n5=HKEY_CURRENT_USER\n"
       "6=$K\\Missing\n7=HKEY_CURRENT_USER\n8=\n9=HKEY_CURRENT_USER\n10=\\$K\\A\n11=HKEY_USERS\n",
       Lines{
           "DeleteReg [1, 2]: remove \"$K\\A\" under HKEY_CURRENT_USER: present, 2 keys below it",
           "DeleteReg [3, 4]: remove \"$K\\T\" under HKEY_CURRENT_USER: present, 0 keys below it",
           "DeleteReg [5, 6]: remove \"$K\\Missing\" under HKEY_CURRENT_USER: missing, nothing to remove",
           "DeleteReg [7, 8]: remove \"\" under HKEY_CURRENT_USER: skipped, empty key path",
           "DeleteReg [9, 10]: remove \"\\$K\\A\" under HKEY_CURRENT_USER: missing, nothing to remove",
       },
       {
           "DeleteReg: [11] is an odd last entry: it belongs to no pair and is never read",
           "DeleteReg [3, 4]: root \"HKEY_CURENT_USER\" is none of the six root names: the pair works under "
           "HKEY_CURRENT_USER, the root an earlier pair selected",
           "DeleteReg [7, 8]: an empty key path: the pair is skipped",
       }},
      {"a first root that is no root",
       "[DeleteReg]\nr=hkey_current_user\nk=$K\\X\n",
       Lines{"DeleteReg [r, k]: remove \"$K\\X\" under HKEY_CURRENT_USER: present, 0 keys below it"},
       {"DeleteReg [r, k]: root \"hkey_current_user\" is none of the six root names: the pair works under "
        "HKEY_CURRENT_USER, where the pass starts"}},
      {"section erases up to a refusal",
       "[DeleteIni]\n1=$Happ.ini\n2=Window\n3=$Happ.ini\n4=window\n5=$Happ.ini\n6=Nope\n7=$Hgone.ini\n8=S\n"
       "9=$Hnodir$Sx.ini\n10=S\n11=$Happ.ini\n12=Other\n",
       Lines{
           "DeleteIni [1, 2]: erase section \"Window\" in \"$Happ.ini\": file present, section present, 4 "
           "lines",
           "DeleteIni [3, 4]: erase section \"window\" in \"$Happ.ini\": file present, section already "
           "erased by an "
           "earlier pair",
           "DeleteIni [5, 6]: erase section \"Nope\" in \"$Happ.ini\": file present, section absent, nothing "
           "to erase",
           "DeleteIni [7, 8]: erase section \"S\" in \"$Hgone.ini\": file missing, nothing to erase",
           "DeleteIni [9, 10]: erase section \"S\" in \"$Hnodir$Sx.ini\": refused: in a folder that does not "
           "exist",
           "DeleteIni: the run stops: In $Hnodir$Sx.ini kann nicht geschrieben werden",
       },
       {"DeleteIni [9, 10]: the erase is refused; the run stops there, later pairs are not carried out"}},
      {"an empty section name",
       "[DeleteIni]\n1=$Happ.ini\n2=\n",
       Lines{"DeleteIni [1, 2]: erase section \"\" in \"$Happ.ini\": skipped, empty section name"},
       {"DeleteIni [1, 2]: an empty section name: the pair is skipped"}},
      {"an erase in a file an earlier copy wrote",
       "[CopyDat]\n1=app.ini\n2=$Hcopy.ini\n[DeleteIni]\n1=$Hcopy.ini\n2=Other\n",
       Lines{
           "CopyDat [1, 2]: copy \"app.ini\" over \"$Hcopy.ini\": source 36 bytes; destination missing, "
           "created; "
           "36 bytes copied",
           "DeleteIni [1, 2]: erase section \"Other\" in \"$Hcopy.ini\": file as copied from app.ini, "
           "section "
           "present, 2 lines",
       },
       {}},
      {"traps of names and values",
       "[DeleteDat]\na=one.txt\nA=two.txt\n=stop\nb=never.txt\n[DeleteDats]\nx=1\n[deletedat]\nc=later.txt\n"
       "[CopyDat]\nlong=" +
           kLong + "\nd=dest.txt\n",
       // The long value's own line depends on how long a path the platform takes.
       std::nullopt,
       {
           "DeleteDat: an empty key name after [A] ends the key list: 1 later entry never read",
           "DeleteDat: [A] is a duplicate key name: every entry of that name reads the value of the first",
           "CopyDat [long, d]: [long] has a value of 2047 characters or more: the run reads it cut to 2047",
           "[DeleteDats]: a section the run never reads",
           "[deletedat]: a second section of this name, which the run never reads",
       },
       3},
      {"an empty key name first",
       "[CopyDat]\n=a.txt\ns=src.txt\nd=new.txt\n",
       Lines{},
       {"CopyDat: an empty key name at its start ends the key list: 2 later entries never read"}},
      {"a key list cut at the buffer's end",
       ManyNames(),
       std::nullopt,
       {"DeleteDat: the key list is cut at 16384 bytes: 179 names lost, the last one read may be cut short"},
       1821},
      {"no section the run reads", "[Other]\nx=1\n", Lines{}, {"[Other]: a section the run never reads"}},
#ifndef _WIN32
      {"Windows paths on the Linux build",
       "[DeleteDat]\n1=C:\\App\\cache.dat\n2=c:/App/log.txt\n[DeleteIni]\n1=sub\\app.ini\n2=A\\B\n",
       std::nullopt,
       {
           "DeleteDat [1]: \"C:\\App\\cache.dat\" looks like a Windows path: Linux takes it as one file name "
           "in "
           "the current folder, backslashes and all",
           "DeleteDat [2]: \"c:/App/log.txt\" looks like a Windows path: Linux takes it as a path relative "
           "to the "
           "current folder (\"c:\" is a folder name there)",
           "DeleteIni [1, 2]: \"sub\\app.ini\" looks like a Windows path: Linux takes it as one file name in "
           "the "
           "current folder, backslashes and all",
       },
       3},
#endif
      {"a last line without a line end",
       "[DeleteIni]\n1=$Hnoend.ini\n2=Other\n",
       Lines{"DeleteIni [1, 2]: erase section \"Other\" in \"$Hnoend.ini\": file present, section present, 3 "
             "lines"},
       {}},
  };
}

// The tests write and plan by relative names such as Kalmora.ini, so the scratch directory must be
// the current one while a test runs.
class PlanTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the scratch key goes before the directory does.
  ScratchDir dir_{true};
  ScratchKey key_{platform::DefaultRegistry(), platform::DefaultRegistryAdmin()};
};

TEST_F(PlanTest, LinesAndWarningsOfScripts) {
  for (const PlanCase& c : PlanCases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory and a key of its own, hiding those of the fixture. In a shared
    // one Fixture would have to write again over ro.txt and rodst.txt, which the round before
    // marked read-only.
    ScratchDir dir(true);
    ScratchKey key(platform::DefaultRegistry(), platform::DefaultRegistryAdmin());
    Fixture(key);
    // The key's path is known only now, so the marks are replaced here, and again with the same
    // key in the expected lines below.
    WriteBytes("Kalmora.ini", Expand(c.script, key.path()));
    const plan::Plan plan = plan::MakePlan(testing::kScriptFile, RealSources());
    if (c.actions) {
      EXPECT_EQ(plan.actions, Expand(*c.actions, key.path()));
    } else {
      EXPECT_EQ(plan.actions.size(), c.action_count);
    }
    // Compared as a whole list, so that the order of the warnings counts and one too many fails as
    // well.
    EXPECT_EQ(plan.warnings, Expand(c.warnings, key.path()));
  }
}

// The section names are read into a list grown until they fit: every unread section is named, the last
// one whole, though the names need more than 64 KiB.
TEST_F(PlanTest, EveryUnreadSectionIsNamedHoweverLongTheirList) {
  std::string script;
  // A name has 28 fixed characters and 1 to 4 digits. The 3000 names come to 94890 characters,
  // 97890 with a NUL after each, well beyond 65536.
  for (int i = 0; i < 3000; ++i)
    script += "[Unread-" + std::string(20, 'n') + "-" + std::to_string(i) + "]\n";
  WriteBytes("Kalmora.ini", script + "[LastOfAll]\n");
  const plan::Plan plan = plan::MakePlan(testing::kScriptFile, RealSources());
  // 3000 numbered sections and [LastOfAll]. The assertion ends the test on a wrong count, since
  // back() on an empty list would be undefined.
  ASSERT_EQ(plan.warnings.size(), 3001u);
  EXPECT_EQ(plan.warnings.back(), "[LastOfAll]: a section the run never reads");
}

// Without a store every removal does nothing; the plan says where it looked. No removal, no warning.
TEST_F(PlanTest, MissingStoreIsNamedWhenTheScriptRemovesKeys) {
  plan::Sources sources = RealSources();
  // Only this text tells the plan that the store is missing; the other sources stay the real ones.
  // The path must come back unchanged in the warning.
  sources.missing_store = "/nowhere/registry.sqlite3";
  WriteBytes("Kalmora.ini", "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=Software\\X\n[DeleteDat]\n1=a.txt\n");
  EXPECT_EQ(plan::MakePlan(testing::kScriptFile, sources).warnings,
            Lines{"DeleteReg: there is no registry store at /nowhere/registry.sqlite3: every key removal "
                  "does nothing "
                  "(kalmora-reg add or import makes one)"});
  // A single entry makes no pair, so there is no removal that could come to nothing: the warning
  // about the store gives way to the one about the odd entry.
  WriteBytes("Kalmora.ini", "[DeleteReg]\n1=HKEY_CURRENT_USER\n[DeleteDat]\n1=a.txt\n");
  EXPECT_EQ(plan::MakePlan(testing::kScriptFile, sources).warnings,
            Lines{"DeleteReg: [1] is an odd last entry: it belongs to no pair and is never read"});
}

TEST_F(PlanTest, TextIsOneLinePerActionAndWarningWithCounts) {
  // The section name holds a quote and a tab. They must come out as \" and \x09, since a raw
  // control character or quote would blur where the name ends on its line.
  WriteBytes("Kalmora.ini", "[DeleteIni]\nf=" + kHere + "missing.ini\ns=x\"y\tz\n[Spare]\n");
  const std::string text = plan::FormatPlan(plan::MakePlan(testing::kScriptFile, RealSources()));
  EXPECT_EQ(text, "plan of \"" + testing::kScriptFile +
                      "\"\n"
                      "DeleteIni [f, s]: erase section \"x\\\"y\\x09z\" in \"" +
                      kHere +
                      "missing.ini\": file missing, nothing to erase\n"
                      "warning: [Spare]: a section the run never reads\n"
                      "1 action, 1 warning\n");
}

// One call of the program. Status 0 is a plan without warnings or an answer to an option, 1 a plan
// with warnings, 2 arguments or a script it cannot use. out_starts is only the beginning of the
// output, but when it is empty the output must be empty too; err is compared whole.
struct ProgramCase {
  const char* name;
  Lines args;
  std::string script;  // written as Kalmora.ini unless empty
  int status;
  std::string out_starts;
  std::string err;
};

TEST_F(PlanTest, ProgramArgumentsAndExitStatus) {
  // folder.ini and other.ini are made once and stay for all cases; only Kalmora.ini is replaced in
  // the loop.
  std::filesystem::create_directory("folder.ini");
  WriteBytes("other.ini", "[DeleteDat]\n1=a.txt\n");
  const std::vector<ProgramCase> cases = {
      {"help", {"--help"}, "", 0, "usage: kalmora-plan [FILE]\n", ""},
      {"no warning", {}, "[DeleteDat]\n1=a.txt\n", 0, "plan of \"" + testing::kScriptFile + "\"\n", ""},
      {"warnings", {}, "[DeleteDat]\n1=a.txt\n[DeleteDats]\n", 1, "plan of", ""},
      {"a bare name is the file here", {"other.ini"}, "", 0, "plan of \"" + kHere + "other.ini\"\n", ""},
      {"missing script",
       {},
       "",
       2,
       "",
       "kalmora-plan: cannot read " + testing::kScriptFile +
           ": no such file (run it in the script's folder, or name the script: kalmora-plan FILE)\n"},
      {"a named script that is missing",
       {"gone.ini"},
       "",
       2,
       "",
       "kalmora-plan: cannot read " + kHere + "gone.ini: no such file\n"},
      {"version", {"--version"}, "", 0, "kalmora-plan ", ""},
      {"a directory",
       {"folder.ini"},
       "",
       2,
       "",
       "kalmora-plan: cannot read " + kHere + "folder.ini: a directory\n"},
      {"unknown option", {"-x"}, "", 2, "", "kalmora-plan: unknown option -x (try --help)\n"},
      {"two files", {"a.ini", "b.ini"}, "", 2, "", "kalmora-plan: more than one FILE (try --help)\n"},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the script of the case before, without which "missing script" would still find
    // one. Removing a file that is not there is no error.
    std::filesystem::remove("Kalmora.ini");
    if (!c.script.empty()) WriteBytes("Kalmora.ini", c.script);
    std::string out;
    std::string err;
    EXPECT_EQ(plan::PlanMain(c.args, RealSources(), out, err), c.status);
    // An output shorter than the expected beginning gives a shorter substr and fails the
    // comparison, with no range error.
    EXPECT_EQ(out.substr(0, c.out_starts.size()), c.out_starts);
    // An empty beginning matches whatever was written, so silence has to be checked on its own.
    if (c.out_starts.empty()) {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(err, c.err);
  }
}

// --- the plan and the run agree

TEST_F(PlanTest, PlanMakesTheCallsTheRunMakes) {
  Fixture(key_);
  WriteBytes("big.bin", std::string(2500, 'b'));
  // Pair [9, 10] copies dst.txt after [1, 2] wrote over it, so the plan must reckon with the 5 new
  // bytes and not the 8 it sees on disk. The DeleteIni pairs erase one section twice and end in a
  // refusal at nodir; pair [11, 12] behind it must appear in neither list.
  WriteBytes(
      "Kalmora.ini",
      Expand(
          "[CopyDat]\n1=src.txt\n2=dst.txt\n3=src.txt\n4=src.txt\n5=a.txt\n6=x.txt\n7=big.bin\n8=big.copy\n"
          "9=dst.txt\n10=dst2.txt\n"
          "[DeleteDat]\n1=a.txt\n2=ro.txt\n3=missing.txt\n4=d\n"
          "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=$K\\A\n3=HKEY_CURENT_USER\n4=$K\\T\n5=x\n6=$K\\None\n7=x\n8=\n"
          "[DeleteIni]\n1=$Happ.ini\n2=Window\n3=$Happ.ini\n4=Window\n5=$Hgone.ini\n6=S\n7=$Happ.ini\n8=\n"
          "9=$Hnodir$Sx.ini\n10=S\n11=$Happ.ini\n12=Other\n",
          key_.path()));
  // Must come before RunActs, which really deletes, copies and erases: a plan made afterwards
  // would look at the finished state.
  const plan::Plan plan = plan::MakePlan(testing::kScriptFile, RealSources());
  const testing::ActLines planned = testing::PlannedActs(plan);
  const testing::ActLines done = testing::RunActs(testing::kScriptFile);
  EXPECT_EQ(planned, done);
  // Counts the calls of one kind by their first word. Two lists that both lacked key removals or
  // erases would also be equal, so the checks below demand at least one of each.
  const auto made = [&](const std::string& start) {
    return std::count_if(done.begin(), done.end(),
                         [&](const std::string& act) { return act.starts_with(start); });
  };
  EXPECT_GT(made("key "), 0);
  EXPECT_GT(made("erase "), 0);
}

// Once the script deletes itself every later read finds nothing, in the plan as in the run.
TEST_F(PlanTest, ScriptThatDeletesItselfReadsAsEmptyInThePlanToo) {
  Fixture(key_);
  const std::string script = "[DeleteDat]\n1=Kalmora.ini\n2=a.txt\n[CopyDat]\n1=src.txt\n2=new.txt\n";
  WriteBytes("Kalmora.ini", script);
  const plan::Plan plan = plan::MakePlan(testing::kScriptFile, RealSources());
  // Both entries were listed while the script still existed. The second value is read after the
  // planned delete and comes back empty, hence the delete of "". CopyDat, read later still, lists
  // nothing and adds no line.
  EXPECT_EQ(plan.actions, (Lines{"DeleteDat [1]: delete \"Kalmora.ini\": present, " +
                                     std::to_string(script.size()) + " bytes",
                                 "DeleteDat [2]: delete \"\": missing, nothing to delete"}));
  EXPECT_EQ(testing::PlannedActs(plan), testing::RunActs(testing::kScriptFile));
  // The run deleted the script before it read the second value, so the name a.txt never reached
  // it.
  EXPECT_TRUE(testing::Exists("a.txt"));
}

// A file look that stands a source of 5 GiB at one path and forwards every other look.
class HugeSourceLook final : public platform::FileLook {
 public:
  // 5368709120 bytes, more than 32 bits hold: a count cut to 32 bits would print 1073741824. The
  // cast comes before the shift because 5 << 30 does not fit a 32-bit int.
  static constexpr std::uint64_t kSize = std::uint64_t{5} << 30;
  // Matches this one spelling only; a path such as ./huge.bin would go to the real look and be
  // found missing.
  platform::FileFacts Inspect(const std::string& path) override {
    if (path != "huge.bin") return real_.Inspect(path);
    platform::FileFacts facts;
    facts.kind = platform::FileKind::kRegular;
    facts.size = kSize;
    return facts;
  }
  bool SameFile(const std::string& a, const std::string& b) override { return real_.SameFile(a, b); }
  bool ReadWhole(const std::string& path, std::string& bytes) override {
    // Marks the test as failed but goes on to the real look, so the plan still ends and its lines
    // can be compared.
    EXPECT_NE(path, "huge.bin") << "the plan read the copy's source";
    return real_.ReadWhole(path, bytes);
  }
  platform::Refusal WhyRemovalRefused(const std::string& path, bool clear,
                                      platform::Presumed presumed) override {
    return real_.WhyRemovalRefused(path, clear, presumed);
  }
  bool DeleteClearsMarks(const std::string& path) override { return real_.DeleteClearsMarks(path); }
  platform::Refusal WhyOpenRefused(const std::string& path, platform::Access access, std::uint32_t share_mode,
                                   platform::Disposition disposition,
                                   const std::vector<platform::HeldOpen>& held,
                                   platform::Presumed presumed) override {
    // huge.bin is not on disk, so the real look has no file to judge. Answering that nothing
    // refuses the open lets the planned copy go ahead.
    if (path == "huge.bin") return platform::Refusal::kNone;
    return real_.WhyOpenRefused(path, access, share_mode, disposition, held, presumed);
  }

 private:
  platform::FileLook& real_ = platform::DefaultFileLook();
};

// The copy is measured and counted in 64 bits without a byte of the source being read.
TEST_F(PlanTest, CopyOfAHugeSourceIsCountedNotRead) {
  WriteBytes("Kalmora.ini", "[CopyDat]\ns=huge.bin\nd=huge.copy\n");
  HugeSourceLook look;
  // The judge of removals is left out, as the script has no DeleteReg section. look is a local
  // object and has to live until MakePlan returns.
  const plan::Plan plan =
      plan::MakePlan(testing::kScriptFile, {platform::LookingProfile(), look, platform::DefaultProfileLook(),
                                            plan::AdminLister(platform::DefaultRegistryAdmin())});
  const std::string size = std::to_string(HugeSourceLook::kSize);
  EXPECT_EQ(plan.actions, (Lines{"CopyDat [s, d]: copy \"huge.bin\" over \"huge.copy\": source " + size +
                                 " bytes; destination missing, created; " + size + " bytes copied"}));
  EXPECT_FALSE(testing::Exists("huge.copy"));
}

// --- nothing changes

struct FileState {
  // Bytes alone would miss a file rewritten with the same content or a read-only mark cleared: the
  // time shows the first, the permissions the second.
  std::string bytes;
  std::filesystem::file_time_type time;
  std::filesystem::perms perms;
  bool operator==(const FileState&) const = default;
};

// Keyed by path, so two snapshots compare equal whatever order the directory is walked in, and a
// file added or removed makes them differ. Directories are entered too, with empty bytes.
std::map<std::string, FileState> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, FileState> state;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    FileState& file = state[entry.path().string()];
    file.time = entry.last_write_time();
    file.perms = entry.status().permissions();
    if (entry.is_regular_file()) file.bytes = testing::ReadBytes(entry.path().string());
  }
  return state;
}

// Every key below a key, with its depth-first path.
Lines KeyTree(const plan::SubKeyLister& lister, platform::KeyHandle root, const std::string& path) {
  Lines keys;
  const auto names = lister(root, path);
  // A key that cannot be listed counts as having nothing below it. If the plan removed the scratch
  // key, the second tree would be empty and differ from the first.
  if (!names) return keys;
  for (const std::string& name : *names) {
    keys.push_back(path + "\\" + name);
    // A key comes before those below it: A, A\B, A\C.
    for (const std::string& below : KeyTree(lister, root, path + "\\" + name)) keys.push_back(below);
  }
  return keys;
}

TEST_F(PlanTest, PlanChangesNothingOnDiskOrInTheRegistry) {
  Fixture(key_);
  WriteBytes(
      "Kalmora.ini",
      Expand(
          "[DeleteDat]\n1=a.txt\n2=ro.txt\n3=d\n[DeleteReg]\n1=HKEY_CURRENT_USER\n2=$K\\A\n3=HKEY_CURRENT_USER\n4=$K\n"
          "[CopyDat]\n1=src.txt\n2=dst.txt\n3=src.txt\n4=created.txt\n"
          "[DeleteIni]\n1=$Happ.ini\n2=Window\n3=$Happ.ini\n4=Other\n5=$Hnew.ini\n6=S\n",
          key_.path()));
  // Looks through the default registry admin and not through the looking one that RealSources
  // gives the plan.
  const plan::SubKeyLister lister = plan::AdminLister(platform::DefaultRegistryAdmin());
  // Taken after the script is written; otherwise Kalmora.ini itself would show up as a change.
  const auto files_before = Snapshot(dir_.path());
  const Lines keys_before = KeyTree(lister, key_.root(), key_.path());
#ifndef _WIN32
  const std::string store = platform::posix::DefaultRegistryPath();
  const std::string store_before = testing::ReadBytes(store);
#endif
  std::string out;
  std::string err;
  // Status 0 also says that this script gives no warning, though its second registry pair names
  // the whole scratch key.
  EXPECT_EQ(plan::PlanMain({}, RealSources(), out, err), 0) << out << err;
  EXPECT_EQ(Snapshot(dir_.path()), files_before);
  EXPECT_EQ(KeyTree(lister, key_.root(), key_.path()), keys_before);
  // Proves that the comparison above was not one of two empty trees.
  EXPECT_EQ(keys_before.size(), 5u);
#ifndef _WIN32
  EXPECT_EQ(testing::ReadBytes(store), store_before);
  // A store that is not there stays away, and so does its folder.
  const std::string missing = dir_ / "nostore" + "/registry.sqlite3";
  platform::posix::RegistryPosix absent(missing);
  // As in the copy of the huge source, the judge is left out; here the lister alone has to cope
  // with a store that does not exist.
  const plan::Sources sources{platform::LookingProfile(), platform::DefaultFileLook(),
                              platform::DefaultProfileLook(), plan::AdminLister(absent)};
  EXPECT_EQ(plan::PlanMain({}, sources, out, err), 0) << out << err;
  // The first plan found its keys present, so this text comes from the second one, whatever out
  // held before.
  EXPECT_NE(out.find("missing, nothing to remove"), std::string::npos) << out;
  EXPECT_FALSE(testing::Exists(dir_ / "nostore"));
#endif
}

}  // namespace
}  // namespace kalmora
