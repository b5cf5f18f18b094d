/*
 * Runs the registry command-line tool with chosen arguments and input, then compares its exit
 * code, its output and the files it leaves with what is expected. State passes from one run to the
 * next through files in the scratch directory: the store below "data", and registry files and
 * other inputs beside it. Most tests build keys with the tool's own add command and look at them
 * with query. Where the tool cannot set up or judge a case by itself, the test edits the store
 * through SQLite or builds the expected bytes with the regfile library.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "regfile/RegFile.h"
#include "tests/regtool/run_tool.h"
#include "tests/support/scratch.h"

using kalmora::testing::Exists;
using kalmora::testing::ReadBytes;
using kalmora::testing::ScratchDir;
using kalmora::testing::WriteBytes;

namespace {

using namespace std::string_literals;
using Outcome = kalmora::testing::ToolOutcome;

// The tool with its store in the scratch directory.
class KalmoraReg : public ::testing::Test {
 protected:
  // With the default empty input a question meets the end of input at once, so a run that asks
  // unexpectedly ends in a cancel and a failed check. The "data" directory given here is the one
  // Store() looks under; the two have to change together.
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    return kalmora::testing::RunKalmoraReg(dir_, dir_ / "data", args, input);
  }
  // A step of a fixture: it must work and say nothing on stderr.
  void Ok(const std::vector<std::string>& args) {
    // ASSERT needs a function returning void, and a failure leaves this helper, not the test that
    // called it: the test is marked failed but goes on. The message reads args[0], so the list
    // must not be empty.
    const Outcome o = Run(args);
    ASSERT_EQ(o.code, 0) << args[0] << ": " << o.err;
    ASSERT_EQ(o.err, "");
  }
  // Spells out where the tool puts its store below "data". If the tool's layout changed and this
  // did not, the checks that no store exists would pass without proving anything.
  std::string Store() { return dir_ / "data/kalmora/registry.sqlite3"; }
  // These files lie beside "data", not in it, so a test can remove the whole data directory and
  // still import a file exported before.
  std::string File(const std::string& name) { return dir_ / name; }

  // GoogleTest builds a new fixture object for every test, so keys added in one test are not there
  // for another, and a test starts without a store.
  ScratchDir dir_;
};

const std::string kV5 = "Windows Registry Editor Version 5.00\r\n\r\n";

TEST_F(KalmoraReg, HelpAndUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"/?"}, {"query", "/?"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("Usage: kalmora-reg"), std::string::npos);
    EXPECT_EQ(o.err, "");
  }
  // Asking for help must not create the store as a side effect.
  EXPECT_FALSE(Exists(Store()));
}

// Every failure: exit 1, one line on stderr naming the fault, and a store that only a command that
// changes it may create.
TEST_F(KalmoraReg, EachFailureExitsOneWithOneLine) {
  WriteBytes(File("bad.reg"), kV5 + "[HKEY_CURRENT_USER\\Software\\T]\r\n\"a\"=dword:zz\r\n");
  WriteBytes(File("badroot.reg"), kV5 + "[HKEY_CURRENT_USER\\Software\\New]\r\n\r\n[HKEY_NOWHERE\\x]\r\n");
  WriteBytes(File("rootgone.reg"), kV5 + "[-HKEY_LOCAL_MACHINE]\r\n");
  WriteBytes(File("text.txt"), "hello\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is a fragment to be found in stderr. Several arguments sit just past a limit:
  // 4294967296 is 2^32, one more than a REG_DWORD holds, and 0x10000000000000000 is 2^64, one more
  // than a REG_QWORD holds. For REG_MULTI_SZ the two characters \0 separate items, so "\0a" begins
  // with an empty item and "a\0\0b" has one in the middle. REG_BINARY takes bare hex digits, which
  // is why "0x12" is refused. "HKCU\a" and "hkcu\A" count as one key because case is ignored.
  const std::vector<Case> without_store = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"query", "HKXX\\Software"}, "unknown root \"HKXX\""},
      {{"query", "HKCU\\Software"}, "the key HKEY_CURRENT_USER\\Software does not exist"},
      {{"export", "HKCU\\Software", File("out.reg"), "/y"},
       "the key HKEY_CURRENT_USER\\Software does not exist"},
      {{"delete", "HKCU\\Software", "/f"}, "does not exist"},
      {{"query", "\\\\host\\HKCU\\Software"}, "remote registry"},
      {{"query", "HKCU\\a\\\\b"}, "empty part"},
      {{"query"}, "too few arguments"},
      {{"query", "HKCU\\a", "extra"}, "unexpected argument \"extra\""},
      {{"query", "HKCU\\a", "/x"}, "unexpected argument \"/x\""},
      {{"query", "HKCU\\a", "/y"}, "unknown switch /y for this command"},
      {{"query", "HKCU\\a", "/f"}, "the switch /f needs a value"},
      {{"query", "HKCU\\a", "/reg:32", "/reg:64"}, "only one of /reg:32 and /reg:64"},
      {{"query", "HKCU\\a", "/k"}, "need /f PATTERN"},
      {{"query", "HKCU\\a", "/se", "ab"}, "/se takes one character"},
      {{"query", "HKCU\\a", "/t", "REG_SZ,REG_FOO"}, "unknown value type \"REG_FOO\""},
      {{"add", "HKCU\\a", "/v"}, "needs a value"},
      {{"add", "HKCU\\a", "/v", "x", "/ve"}, "only one of /v and /ve"},
      {{"add", "HKCU\\a", "/v", "x", "/v", "y"}, "given twice"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_FOO"}, "unknown value type \"REG_FOO\""},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_DWORD", "/d", "12ab"}, "bad data \"12ab\" for REG_DWORD"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"}, "bad data"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_QWORD", "/d", "0x10000000000000000"}, "bad data"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_BINARY", "/d", "0x12"}, "hex digits"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_DWORD"}, "bad data \"\" for REG_DWORD"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_DWORD", "/d", "-1"}, "bad data"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_RESOURCE_LIST", "/d", "00"}, "cannot be added"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_MULTI_SZ", "/d", "\\0a"}, "an empty item"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_MULTI_SZ", "/d", "a##b", "/s", "#"}, "an empty item"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_MULTI_SZ", "/d", "a", "/s", "##"}, "/s takes one character"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_BINARY", "/d", "zz"}, "hex digits"},
      {{"add", "HKCU\\a", "/v", "x", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, "an empty item"},
      {{"add", "HKCU\\a", "/v", "x", "/s", "#"}, "only for REG_MULTI_SZ"},
      {{"delete", "HKCU\\Software\\X\\", "/f"}, "has an empty part"},
      {{"query", "HKCU\\"}, "has an empty part"},
      {{"copy", "HKCU\\a", "hkcu\\A"}, "the source and destination keys are the same"},
      {{"copy", "HKCU\\a", "HKCU\\b"}, "the key HKEY_CURRENT_USER\\a does not exist"},
      {{"export", "HKCU", dir_.path().string(), "/y"}, "a directory"},
      {{"delete", "HKCU", "/f"}, "a root itself cannot be deleted"},
      {{"import", File("missing.reg")}, "cannot open " + File("missing.reg")},
      {{"import", dir_.path().string()}, "cannot read"},
      {{"import", File("text.txt")}, File("text.txt") + ":1: not a registry file"},
      {{"import", File("bad.reg")}, File("bad.reg") + ":4: dword data"},
      {{"import", File("badroot.reg")}, File("badroot.reg") + ":5: unknown root \"HKEY_NOWHERE\""},
      {{"import", File("rootgone.reg")}, File("rootgone.reg") + ":3: a root itself cannot be removed"},
  };
  for (const auto& c : without_store) {
    // The first case has no arguments and others have just one, so both elements are guarded
    // before they are read.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.starts_with("kalmora-reg: ")) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // The first newline must be the last character, which means exactly one line. Empty text would
    // pass this check too, since both sides would then be the largest size_t; the prefix check
    // above rules that out.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    // Checked inside the loop, so that the trace names the command that created the store.
    EXPECT_FALSE(Exists(Store())) << "a failed command created the store";
  }
  // An export that fails because its key is missing must not leave an output file behind.
  EXPECT_FALSE(Exists(File("out.reg")));

  // With a store: the missing pieces are keys and values, not the store.
  Ok({"add", "HKCU\\Software\\T", "/v", "x", "/d", "1"});
  const std::string before = ReadBytes(Store());
  // The key T and its value x now exist, so a delete gets as far as the value's name. The unnamed
  // value is reported as "(Default)".
  const std::vector<Case> with_store = {
      {{"query", "HKCU\\Software\\Missing"}, "the key HKEY_CURRENT_USER\\Software\\Missing does not exist"},
      {{"delete", "HKCU\\Software\\T", "/v", "nope", "/f"},
       "the value nope of HKEY_CURRENT_USER\\Software\\T does not exist"},
      {{"delete", "HKCU\\Software\\T", "/ve", "/f"}, "the value (Default) of"},
      {{"delete", "HKCU\\Software\\T", "/va", "/v", "x"}, "only one of /v, /ve and /va"},
      {{"import", File("badroot.reg")}, ":5: unknown root"},
  };
  for (const auto& c : with_store) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // The malformed import changed nothing, not even the key before the bad line.
  EXPECT_EQ(Run({"query", "HKCU\\Software\\New"}).code, 1);
}

TEST_F(KalmoraReg, RefusesAFileThatIsNotItsStoreANewerStoreAndAnUnreadableOne) {
  // Two commands that change the store and two that look at it, run against each of the three bad
  // stores below. Deletes and exports carry /f or /y, so a failure cannot be a cancelled question.
  const std::vector<std::vector<std::string>> commands = {
      {"query", "HKCU\\Software"},
      {"add", "HKCU\\Software\\X"},
      {"delete", "HKCU\\Software", "/f"},
      {"export", "HKCU\\Software", File("out.reg"), "/y"},
  };
  // A well-formed file, so when its import fails the cause is the store.
  WriteBytes(File("ok.reg"), kV5 + "[HKEY_CURRENT_USER\\Software\\X]\r\n");

  // No command has created the store yet, so its directory has to be made by hand.
  std::filesystem::create_directories(dir_ / "data/kalmora");
  WriteBytes(Store(), "a file of something else\n");
  for (auto args : commands) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.code, 1) << args[0];
    EXPECT_EQ(o.err, "kalmora-reg: " + Store() + " is not a Kalmora registry store\n") << args[0];
  }
  EXPECT_EQ(Run({"import", File("ok.reg")}).code, 1);
  EXPECT_EQ(ReadBytes(Store()), "a file of something else\n");

  // With the foreign file out of the way, the add below creates a real store whose version can
  // then be raised.
  std::filesystem::remove(Store());
  Ok({"add", "HKCU\\Software\\X"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Store().c_str(), &db), SQLITE_OK);
  // SQLite keeps user_version in the database header and leaves its meaning to the application.
  // Setting it to 1000 makes an otherwise sound store look newer than the tool knows.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 1000", nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the bytes are read: if a write-ahead log is in use, the last connection to close
  // moves its content into the database file. A snapshot taken earlier could differ from later
  // reads without any command having written.
  sqlite3_close(db);
  const std::string newer = ReadBytes(Store());
  for (auto args : commands) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.code, 1) << args[0];
    EXPECT_NE(o.err.find("written by a newer Kalmora"), std::string::npos) << o.err;
  }
  EXPECT_EQ(Run({"import", File("ok.reg")}).code, 1);
  EXPECT_EQ(ReadBytes(Store()), newer);
  // Covers the exports against both stores above, since each named this same file.
  EXPECT_FALSE(Exists(File("out.reg")));

  // A store that cannot even be looked at: its directory is a file.
  std::filesystem::remove_all(dir_ / "data");
  std::filesystem::create_directories(dir_ / "data");
  // With a plain file where the directory should be, the store's path cannot be followed. This
  // must be reported as unreadable and not taken for a store that does not exist yet, which query
  // would answer with a missing key.
  WriteBytes(dir_ / "data/kalmora", "not a directory");
  for (auto args : commands) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.code, 1) << args[0];
    EXPECT_EQ(o.err, "kalmora-reg: cannot read the registry store " + Store() + "\n") << args[0];
  }
}

// Without /f (or /y) the question is asked; the end of input or "no" cancels and changes nothing.
TEST_F(KalmoraReg, AsksBeforeADeleteOrAnOverwrite) {
  // The value has to exist beforehand, as does out.reg below: the add and the export ask only when
  // they would overwrite something.
  Ok({"add", "HKCU\\Software\\T\\Sub", "/v", "x", "/d", "old"});
  WriteBytes(File("out.reg"), "keep");
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int code;
  };
  // An empty answer is the end of input. In "maybe\nno\n" the first line is neither yes nor no,
  // and the refusal after it must still cancel.
  const std::vector<Case> refused = {
      {{"delete", "HKCU\\Software\\T"}, "", 1},
      {{"delete", "HKCU\\Software\\T"}, "n\n", 1},
      {{"delete", "HKCU\\Software\\T"}, "maybe\nno\n", 1},
      {{"delete", "HKCU\\Software\\T\\Sub", "/v", "x"}, "", 1},
      {{"delete", "HKCU\\Software\\T\\Sub", "/va"}, "", 1},
      {{"add", "HKCU\\Software\\T\\Sub", "/v", "x", "/d", "new"}, "", 1},
      {{"export", "HKCU\\Software\\T", File("out.reg")}, "", 1},
  };
  // The refusals share one store and run before the accepted answers, so the two checks after the
  // loop show that none of them took effect.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[0] + " " + c.answer);
    const Outcome o = Run(c.args, c.answer);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find("(Yes/No)? "), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("cancelled"), std::string::npos) << o.err;
  }
  EXPECT_EQ(ReadBytes(File("out.reg")), "keep");
  EXPECT_NE(Run({"query", "HKCU\\Software\\T\\Sub"}).out.find("x    REG_SZ    old"), std::string::npos);

  // The accepted answers go from add to export to delete; the delete comes last because the export
  // needs the key. Together they show that "yes", "Y" and "y" all count as consent.
  EXPECT_EQ(Run({"add", "HKCU\\Software\\T\\Sub", "/v", "x", "/d", "new"}, "yes\n").code, 0);
  EXPECT_NE(Run({"query", "HKCU\\Software\\T\\Sub"}).out.find("x    REG_SZ    new"), std::string::npos);
  EXPECT_EQ(Run({"export", "HKCU\\Software\\T", File("out.reg")}, "Y\n").code, 0);
  EXPECT_NE(ReadBytes(File("out.reg")), "keep");
  EXPECT_EQ(Run({"delete", "HKCU\\Software\\T"}, "y\n").code, 0);
  EXPECT_EQ(Run({"query", "HKCU\\Software\\T"}).code, 1);
}

TEST_F(KalmoraReg, QueryPrintsAsThePlatformsTool) {
  Ok({"add", "HKCU\\Software\\Q", "/ve", "/d", "top"});
  Ok({"add", "HKCU\\Software\\Q", "/v", "Name", "/d", "a b"});
  Ok({"add", "HKCU\\Software\\Q\\Beta"});
  // Typed in lower case, this must land in the existing Q and not make a second key; only "alpha"
  // is new.
  Ok({"add", "hkcu\\software\\q\\alpha", "/v", "x", "/d", "1"});

  // Names are found without regard to case, and shown as created.
  Outcome o = Run({"query", "HKEY_CURRENT_USER\\SOFTWARE\\q"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "\nHKEY_CURRENT_USER\\SOFTWARE\\q\n"
            "    (Default)    REG_SZ    top\n"
            "    Name    REG_SZ    a b\n\n"
            "HKEY_CURRENT_USER\\SOFTWARE\\q\\alpha\n"
            "HKEY_CURRENT_USER\\SOFTWARE\\q\\Beta\n");
  // With /s each key gets a block with its values and a closing blank line, in place of the plain
  // list of subkeys.
  o = Run({"query", "HKCU\\Software\\Q", "/s"});
  EXPECT_EQ(o.out,
            "\nHKEY_CURRENT_USER\\Software\\Q\n"
            "    (Default)    REG_SZ    top\n"
            "    Name    REG_SZ    a b\n\n"
            "HKEY_CURRENT_USER\\Software\\Q\\alpha\n"
            "    x    REG_SZ    1\n\n"
            "HKEY_CURRENT_USER\\Software\\Q\\Beta\n\n");
  // Each root by its short and long name.
  for (const auto& [short_name, long_name] :
       std::vector<std::pair<std::string, std::string>>{{"HKCR", "HKEY_CLASSES_ROOT"},
                                                        {"HKLM", "HKEY_LOCAL_MACHINE"},
                                                        {"HKU", "HKEY_USERS"},
                                                        {"HKCC", "HKEY_CURRENT_CONFIG"},
                                                        {"HKEY_DYN_DATA", "HKEY_DYN_DATA"}}) {
    // Added under one name and queried under the other, so both must lead to the same root. The
    // key K left under HKCC is used again at the end of this test.
    Ok({"add", short_name + "\\K"});
    EXPECT_EQ(Run({"query", long_name + "\\K"}).out, "\n" + long_name + "\\K\n\n") << short_name;
  }
  // Each type's data column.
  Ok({"add", "HKCU\\Software\\Types", "/v", "b", "/t", "REG_BINARY", "/d", "0102fF"});
  Ok({"add", "HKCU\\Software\\Types", "/v", "d", "/t", "REG_DWORD", "/d", "42"});
  Ok({"add", "HKCU\\Software\\Types", "/v", "e", "/t", "REG_EXPAND_SZ", "/d", "%HOME%"});
  Ok({"add", "HKCU\\Software\\Types", "/v", "m", "/t", "REG_MULTI_SZ", "/d", "a\\0b"});
  // Empty data does not give an empty column here: it shows as two zero bytes.
  Ok({"add", "HKCU\\Software\\Types", "/v", "n", "/t", "REG_NONE", "/d", ""});
  // 0x100000000 is 2^32, which needs more than 32 bits, so a value cut to a DWORD would show as 0.
  Ok({"add", "HKCU\\Software\\Types", "/v", "q", "/t", "REG_QWORD", "/d", "0x100000000"});
  // All four bytes differ, so a mistake in byte order would show. The number is printed without
  // its leading zero: 0x01020304 becomes 0x1020304.
  Ok({"add", "HKCU\\Software\\Types", "/v", "x", "/t", "REG_DWORD_BIG_ENDIAN", "/d", "0x01020304"});
  EXPECT_EQ(Run({"query", "HKCU\\Software\\Types"}).out,
            "\nHKEY_CURRENT_USER\\Software\\Types\n"
            "    b    REG_BINARY    0102FF\n"
            "    d    REG_DWORD    0x2a\n"
            "    e    REG_EXPAND_SZ    %HOME%\n"
            "    m    REG_MULTI_SZ    a\\0b\n"
            "    n    REG_NONE    0000\n"
            "    q    REG_QWORD    0x100000000\n"
            "    x    REG_DWORD_BIG_ENDIAN    0x1020304\n\n");
  // A root itself, without values of its own here: its subkeys listed.
  EXPECT_EQ(Run({"query", "HKCC"}).out, "\nHKEY_CURRENT_CONFIG\n\nHKEY_CURRENT_CONFIG\\K\n");
}

// The commands that only look (kalmora-reg's query and export, and kalmora-plan's look at the keys a
// script removes) leave the store byte for byte, its mode of logging included, and nothing beside it.
TEST_F(KalmoraReg, LookingCommandsWriteNothingToTheStore) {
  Ok({"add", "HKCU\\Software\\L\\Sub", "/v", "x", "/d", "1"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Store().c_str(), &db), SQLITE_OK);
  // SQLite records write-ahead logging in the database file itself. With the store put in DELETE
  // mode, a command that switched it to WAL on opening would change the file and fail the byte
  // comparison.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Names the key L, which has the single subkey Sub; that is the "1 key below it" expected from
  // kalmora-plan.
  WriteBytes(File("Kalmora.ini"), "[DeleteReg]\nroot=HKEY_CURRENT_USER\nkey=Software\\L\n");
  const std::string before = ReadBytes(Store());
  // The list of entries would reveal files that SQLite puts next to a database, such as a journal
  // or a write-ahead log. The exported file goes to the scratch directory, so it does not disturb
  // the comparison.
  const auto beside = kalmora::testing::DirectoryEntries(dir_ / "data/kalmora");
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string shows;
  } cases[] = {
      {KALMORA_REG_EXE, {"query", "HKCU\\Software\\L", "/s"}, "    x    REG_SZ    1"},
      {KALMORA_REG_EXE, {"export", "HKCU\\Software\\L", File("out.reg"), "/y"}, "completed successfully"},
      {KALMORA_PLAN_EXE, {File("Kalmora.ini")}, "present, 1 key below it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Calls RunTool directly because the program varies; the directories are those that Run()
    // passes.
    const Outcome o = kalmora::testing::RunTool(c.program, dir_, dir_ / "data", c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find(c.shows), std::string::npos) << o.out;
    EXPECT_EQ(ReadBytes(Store()), before);
    EXPECT_EQ(kalmora::testing::DirectoryEntries(dir_ / "data/kalmora"), beside);
  }
}

TEST_F(KalmoraReg, DeleteRemovesTheTreeAndKeepsItsSiblings) {
  // The tree is two levels deep on one side and has a second branch, so the delete has to reach
  // further than direct children.
  Ok({"add", "HKCU\\Software\\D\\Tree\\A\\Deep", "/v", "x", "/d", "1"});
  Ok({"add", "HKCU\\Software\\D\\Tree\\B"});
  Ok({"add", "HKCU\\Software\\D\\Keep", "/v", "y", "/d", "2"});
  Ok({"add", "HKCU\\Software\\D", "/v", "v1", "/d", "a"});
  Ok({"add", "HKCU\\Software\\D", "/v", "v2", "/d", "b"});

  Ok({"delete", "HKCU\\Software\\D\\Tree", "/f"});
  // The value was stored as "v1"; value names, like key names, are matched without regard to case.
  Ok({"delete", "HKCU\\Software\\D", "/v", "V1", "/f"});
  EXPECT_EQ(Run({"query", "HKCU\\Software\\D", "/s"}).out,
            "\nHKEY_CURRENT_USER\\Software\\D\n    v2    REG_SZ    b\n\n"
            "HKEY_CURRENT_USER\\Software\\D\\Keep\n    y    REG_SZ    2\n\n");
  // /va removes the values but leaves the key itself and its subkeys.
  Ok({"delete", "HKCU\\Software\\D", "/va", "/f"});
  EXPECT_EQ(
      Run({"query", "HKCU\\Software\\D", "/s"}).out,
      "\nHKEY_CURRENT_USER\\Software\\D\n\nHKEY_CURRENT_USER\\Software\\D\\Keep\n    y    REG_SZ    2\n\n");
}

// A file as the platform's export writes it, of every type: imported, exported, imported into a new
// store and exported again, the bytes come back unchanged.
TEST_F(KalmoraReg, ImportOfAnExportGivesBackTheSameStore) {
  // The s suffix keeps the NUL bytes inside the literals, which would otherwise end the string
  // early. The awkward cases are a string without its closing NUL, a multi-string with a non-ASCII
  // item, text with quotes and a backslash, bytes that are not UTF-8, and a key without values.
  // Since whole files are compared, keys and values must stand here in the order in which the tool
  // exports them.
  const std::vector<kalmora::regfile::ExportKey> keys = {
      {"HKEY_CURRENT_USER\\Software\\R",
       {{"", 1, "top\0"s},
        {"bin", 3, "\0\x01\xff"s},
        {"dw", 4, "\x2a\0\0\0"s},
        {"ex", 2, "%HOME%\0"s},
        {"multi", 7, "a\0\xc3\xbc\0\0"s},
        {"none", 0, ""},
        {"qw", 11, "\x01\0\0\0\0\0\0\x80"s},
        {"raw", 1, "no nul"},
        {"s", 1, "\"quoted\" \\ \xe2\x82\xac\0"s}}},
      {"HKEY_CURRENT_USER\\Software\\R\\Empty", {}},
      {"HKEY_CURRENT_USER\\Software\\R\\\xc3\xbc", {{"x", 1, "\xff\xfe not UTF-8\0"s}}},
  };
  const auto file = kalmora::regfile::Export(keys);
  ASSERT_TRUE(file.ok());
  WriteBytes(File("in.reg"), file.bytes);
  Ok({"import", File("in.reg")});
  // No /y is needed, as out1.reg does not exist yet and there is nothing to ask about.
  Ok({"export", "HKCU\\Software\\R", File("out1.reg")});
  // The decoded form is compared first, to give a readable difference; the comparison of raw bytes
  // after it is the stricter one.
  EXPECT_EQ(kalmora::testing::DecodedExport(ReadBytes(File("out1.reg"))),
            kalmora::testing::DecodedExport(file.bytes));
  EXPECT_EQ(ReadBytes(File("out1.reg")), file.bytes);

  // Removes the store but not out1.reg, so the second round starts from nothing except the tool's
  // own export.
  std::filesystem::remove_all(dir_ / "data");
  Ok({"import", File("out1.reg")});
  Ok({"export", "HKCU\\Software\\R", File("out2.reg"), "/y"});
  EXPECT_EQ(kalmora::testing::DecodedExport(ReadBytes(File("out2.reg"))),
            kalmora::testing::DecodedExport(file.bytes));
  EXPECT_EQ(ReadBytes(File("out2.reg")), file.bytes);
}

// A root always exists, as on the platform: without a store it is a key with nothing in it, and looking
// at it makes no store. With one, it holds values that export and import carry like any key's.
TEST_F(KalmoraReg, RootsExistWithoutAStoreAndHoldValues) {
  EXPECT_EQ(Run({"query", "HKCU"}).out, "\nHKEY_CURRENT_USER\n\n");
  EXPECT_EQ(Run({"query", "HKLM", "/s"}).out, "\nHKEY_LOCAL_MACHINE\n\n");
  Ok({"export", "HKCU", File("empty.reg")});
  const auto empty = kalmora::regfile::Export({{"HKEY_CURRENT_USER", {}}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ReadBytes(File("empty.reg")), empty.bytes);
  // Removing all values succeeds even where there are none, whereas naming one value that is
  // missing is an error. Neither may create the store.
  Ok({"delete", "HKCU", "/va", "/f"});
  const Outcome missing = Run({"delete", "HKCU", "/v", "x", "/f"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "kalmora-reg: the value x of HKEY_CURRENT_USER does not exist\n");
  EXPECT_FALSE(Exists(Store()));

  Ok({"add", "HKCU", "/v", "top", "/d", "1"});
  WriteBytes(File("root.reg"), kV5 +
                                   "[HKEY_CURRENT_USER]\r\n@=\"default\"\r\n\r\n"
                                   "[HKEY_CURRENT_USER\\Software\\K]\r\n\"x\"=dword:00000002\r\n");
  // An import merges into what is there: "top", added before, stays beside the default value from
  // the file.
  Ok({"import", File("root.reg")});
  EXPECT_EQ(Run({"query", "HKCU"}).out,
            "\nHKEY_CURRENT_USER\n    (Default)    REG_SZ    default\n    top    REG_SZ    1\n\n"
            "HKEY_CURRENT_USER\\Software\n");
  Ok({"export", "HKCU", File("out1.reg")});
  std::filesystem::remove_all(dir_ / "data");
  Ok({"import", File("out1.reg")});
  Ok({"export", "HKCU", File("out2.reg")});
  // Compares the tool's second export with its first, so a root's own values must survive the trip
  // through an empty store.
  EXPECT_EQ(ReadBytes(File("out2.reg")), ReadBytes(File("out1.reg")));
  // The root and its subkey Software outlive the removal of the root's values.
  Ok({"delete", "HKCU", "/va", "/f"});
  EXPECT_EQ(Run({"query", "HKCU"}).out, "\nHKEY_CURRENT_USER\n\nHKEY_CURRENT_USER\\Software\n");
}

TEST_F(KalmoraReg, ImportAppliesRemovalsAndHandWrittenFiles) {
  Ok({"add", "HKCU\\Software\\I\\Old\\Deep", "/v", "x", "/d", "1"});
  Ok({"add", "HKCU\\Software\\I", "/v", "gone", "/d", "1"});
  Ok({"add", "HKCU\\Software\\I", "/v", "stays", "/d", "1"});
  // A removal of something absent, here the key NeverWas and the value "missing", is not an error.
  // The file also has a comment line, LF line ends and no blank line after the header. The path
  // passes through two levels of escaping: the file holds C:\\x, which is stored as C:\x.
  WriteBytes(File("hand.reg"),
             "Windows Registry Editor Version 5.00\n; by hand, UTF-8, LF\n"
             "[-HKEY_CURRENT_USER\\Software\\I\\Old]\n[-HKEY_CURRENT_USER\\Software\\I\\NeverWas]\n"
             "[HKEY_CURRENT_USER\\Software\\I]\n\"gone\"=-\n\"missing\"=-\n\"new\"=\"C:\\\\x\"\n");
  Ok({"import", File("hand.reg")});
  EXPECT_EQ(Run({"query", "HKCU\\Software\\I", "/s"}).out,
            "\nHKEY_CURRENT_USER\\Software\\I\n    new    REG_SZ    C:\\x\n    stays    REG_SZ    1\n\n");
}

}  // namespace
