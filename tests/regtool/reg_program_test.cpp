// kalmora-reg called in process: what it stores and prints against what the platform's reg does with the
// same arguments, and how its export replaces a file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/RegistryPosix.h"
#include "regfile/RegFile.h"
#include "tests/regtool/run_tool.h"
#include "tests/support/nobody.h"
#include "tests/support/scratch.h"
#include "tools/kalmora-reg/Program.h"

using kalmora::testing::Exists;
using kalmora::testing::kNobody;
using kalmora::testing::kNobodyGroup;
using kalmora::testing::ReadBytes;
using kalmora::testing::ScratchDir;
using kalmora::testing::WriteBytes;

namespace {

using namespace std::string_literals;
namespace posix = kalmora::platform::posix;

using Outcome = kalmora::testing::ToolOutcome;

class RegProgram : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    Outcome o;
    o.code = kalmora::regtool::RegMain(args, in, out, err, Store());
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  void Ok(const std::vector<std::string>& args) {
    const Outcome o = Run(args);
    ASSERT_EQ(o.code, 0) << args[0] << ": " << o.err;
    ASSERT_EQ(o.err, "");
  }
  // The values the store holds for the key, read as the store gives them.
  std::vector<kalmora::platform::RegistryValue> Stored(const std::string& path) {
    posix::RegistryPosix store(Store(), posix::RegistryPosix::Use::kLookOnly);
    return store.Values(kalmora::platform::kCurrentUser, path)
        .value_or(std::vector<kalmora::platform::RegistryValue>{});
  }
  std::string Store() { return dir_ / "data/kalmora/registry.sqlite3"; }
  std::string File(const std::string& name) { return dir_ / name; }

  ScratchDir dir_;
};

// The value a line of the platform's export stands for, as the store holds it.
kalmora::platform::RegistryValue FromExportLine(const std::string& line) {
  const auto parsed = kalmora::regfile::Parse(
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\T]\r\n" + line + "\r\n");
  EXPECT_TRUE(parsed.ok()) << line << ": " << parsed.error;
  if (!parsed.ok() || parsed.keys.empty() || parsed.keys[0].values.size() != 1) return {};
  return parsed.keys[0].values[0].value;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ',';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Each row: the arguments after "add KEY", and the line the platform's reg (Wine 8.0's reg.exe) exports
// for the value it stored, or "" where it refuses them. Where we store otherwise on purpose, ours is the
// line we export instead, and why says which rule we follow.
struct AddRow {
  std::vector<std::string> args;
  std::string platform;
  std::string ours = {};
  std::string why = {};
};

const std::vector<AddRow> kAddRows = {
    {{"/v", "sz", "/d", "hello"}, R"("sz"="hello")"},
    {{"/v", "sz_nod", "/t", "REG_SZ"}, R"("sz_nod"="")"},
    {{"/v", "sz_nul", "/d", "a\\0b"}, R"("sz_nul"="a\\0b")"},
    {{"/v", "exp", "/t", "REG_EXPAND_SZ", "/d", "%HOME%"},
     R"("exp"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00)"},
    {{"/v", "multi", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}, R"("multi"=hex(7):61,00,00,00,62,00,00,00,00,00)"},
    {{"/v", "multi_trail", "/t", "REG_MULTI_SZ", "/d", "fax\\0mail\\0"},
     "\"multi_trail\"=hex(7):66,00,61,00,78,00,00,00,6d,00,61,00,69,00,6c,00,00,00,00,\\\r\n  00"},
    {{"/v", "multi_sep", "/t", "REG_MULTI_SZ", "/d", "a#b", "/s", "#"},
     R"("multi_sep"=hex(7):61,00,00,00,62,00,00,00,00,00)"},
    {{"/v", "multi_nod", "/t", "REG_MULTI_SZ"}, R"("multi_nod"=hex(7):00,00)"},
    {{"/v", "multi_one", "/t", "REG_MULTI_SZ", "/d", "one"},
     R"("multi_one"=hex(7):6f,00,6e,00,65,00,00,00,00,00)"},
    {{"/v", "multi_empty_item", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, ""},
    {{"/v", "multi_lead", "/t", "REG_MULTI_SZ", "/d", "\\0a"}, ""},
    {{"/v", "dw", "/t", "REG_DWORD", "/d", "42"}, R"("dw"=dword:0000002a)"},
    {{"/v", "dw_hex", "/t", "REG_DWORD", "/d", "0x2a"}, R"("dw_hex"=dword:0000002a)"},
    {{"/v", "dw_HEX", "/t", "REG_DWORD", "/d", "0X2A"}, R"("dw_HEX"=dword:0000002a)"},
    {{"/v", "dw_max", "/t", "REG_DWORD", "/d", "4294967295"}, R"("dw_max"=dword:ffffffff)"},
    {{"/v", "dw_over", "/t", "REG_DWORD", "/d", "4294967296"}, ""},
    {{"/v", "dw_neg", "/t", "REG_DWORD", "/d", "-1"}, ""},
    {{"/v", "dw_nod", "/t", "REG_DWORD"}, ""},
    {{"/v", "dw_bad", "/t", "REG_DWORD", "/d", "12ab"}, ""},
    {{"/v", "dw_le", "/t", "REG_DWORD_LITTLE_ENDIAN", "/d", "5"}, R"("dw_le"=dword:00000005)"},
    {{"/v", "be", "/t", "REG_DWORD_BIG_ENDIAN", "/d", "10"},
     R"("be"=hex(5):0a,00,00,00)",
     R"("be"=hex(5):00,00,00,0a)",
     "the type's documented byte order: a 32-bit number, big-endian"},
    {{"/v", "be_hex", "/t", "REG_DWORD_BIG_ENDIAN", "/d", "0x2a000000"},
     R"("be_hex"=hex(5):00,00,00,2a)",
     R"("be_hex"=hex(5):2a,00,00,00)",
     "the type's documented byte order: a 32-bit number, big-endian"},
    {{"/v", "be_digits", "/t", "REG_DWORD_BIG_ENDIAN", "/d", "0000002A"}, ""},
    {{"/v", "qw", "/t", "REG_QWORD", "/d", "0x100000000"}, R"("qw"=hex(b):00,00,00,00,01,00,00,00)"},
    {{"/v", "qw_max", "/t", "REG_QWORD", "/d", "18446744073709551615"},
     R"("qw_max"=hex(b):ff,ff,ff,ff,ff,ff,ff,ff)"},
    {{"/v", "qw_nod", "/t", "REG_QWORD"}, R"("qw_nod"=hex(b):00,00,00,00,00,00,00,00)"},
    {{"/v", "bin", "/t", "REG_BINARY", "/d", "0102fF"}, R"("bin"=hex:01,02,ff)"},
    {{"/v", "bin_odd", "/t", "REG_BINARY", "/d", "abc"}, R"("bin_odd"=hex:0a,bc)"},
    {{"/v", "bin_nod", "/t", "REG_BINARY"}, R"("bin_nod"=hex:)"},
    {{"/v", "bin_bad", "/t", "REG_BINARY", "/d", "zz"}, ""},
    {{"/v", "none", "/t", "REG_NONE", "/d", "0102"}, R"("none"=hex(0):30,00,31,00,30,00,32,00,00,00)"},
    {{"/v", "none_nod", "/t", "REG_NONE"}, R"("none_nod"=hex(0):00,00)"},
    {{"/v", "link", "/t", "REG_LINK", "/d", "target"},
     "",
     R"("link"=hex(6):74,00,61,00,72,00,67,00,65,00,74,00,00,00)",
     "the platform's documentation lists REG_LINK for add /t; Wine refuses it"},
    {{"/v", "frd", "/t", "REG_FULL_RESOURCE_DESCRIPTOR", "/d", "0102"},
     "",
     R"("frd"=hex(9):01,02)",
     "the platform's documentation lists REG_FULL_RESOURCE_DESCRIPTOR for add /t; Wine refuses it"},
    {{"/v", "rl", "/t", "REG_RESOURCE_LIST", "/d", "0102"}, ""},
    {{"/v", "rrl", "/t", "REG_RESOURCE_REQUIREMENTS_LIST", "/d", "0102"}, ""},
    {{"/d", "X"}, R"(@="X")"},
    {{"/ve", "/d", "top"}, R"(@="top")"},
};

// The same arguments through kalmora-reg store the bytes the platform's reg stores: each key holds what
// add made of one row, compared byte for byte (the store's own text form: UTF-8 with its NULs).
TEST_F(RegProgram, AddStoresWhatThePlatformsRegStores) {
  for (const AddRow& row : kAddRows) {
    const std::string& expected_line = row.ours.empty() ? row.platform : row.ours;
    const std::string key = "Software\\Fix\\" + std::to_string(&row - kAddRows.data());
    std::vector<std::string> args = {"add", "HKCU\\" + key};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back("/f");
    SCOPED_TRACE(args[2] + " " + args[3] + (row.why.empty() ? "" : " (" + row.why + ")"));
    const Outcome o = Run(args);
    if (expected_line.empty()) {
      EXPECT_EQ(o.code, 1);
      EXPECT_TRUE(Stored(key).empty());
      continue;
    }
    ASSERT_EQ(o.code, 0) << o.err;
    const auto want = FromExportLine(expected_line);
    const auto got = Stored(key);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, want.name);
    EXPECT_EQ(got[0].type, want.type);
    EXPECT_EQ(Hex(got[0].data), Hex(want.data));
    // The export writes the very line, so the value travels to the platform unchanged.
    const auto exported = kalmora::regfile::Export({{"HKEY_CURRENT_USER\\T", got}});
    ASSERT_TRUE(exported.ok());
    const auto want_file = kalmora::regfile::Export({{"HKEY_CURRENT_USER\\T", {want}}});
    EXPECT_EQ(exported.bytes, want_file.bytes);
  }
}

// A REG_MULTI_SZ ends in two NULs whatever its items, as readers that look for the double NUL need; the
// query text drops them, so only the stored bytes show it.
TEST_F(RegProgram, MultiStringsEndInTwoNuls) {
  const struct {
    std::vector<std::string> data;
    std::string bytes;
  } cases[] = {
      {{"/d", "a\\0b"}, "a\0b\0\0"s}, {{"/d", "one"}, "one\0\0"s}, {{"/d", "a#b", "/s", "#"}, "a\0b\0\0"s},
      {{"/d", "x\\0"}, "x\0\0"s},     {{"/d", ""}, "\0"s},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add", "HKCU\\Software\\M", "/v", "m", "/t", "REG_MULTI_SZ", "/f"};
    args.insert(args.end(), c.data.begin(), c.data.end());
    Ok(args);
    const auto got = Stored("Software\\M");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Hex(got[0].data), Hex(c.bytes)) << c.data[1];
  }
}

// A query line's data fed back to add gives the same bytes, for every type whose text the platform's
// reg reads back (REG_NONE it stores as text and shows as hex, so its line does not come back).
TEST_F(RegProgram, AQueryLineFedBackToAddGivesTheSameBytes) {
  const std::vector<std::vector<std::string>> values = {
      {"REG_SZ", "a b"},
      {"REG_EXPAND_SZ", "%HOME%\\x"},
      {"REG_MULTI_SZ", "a\\0b c"},
      {"REG_DWORD", "0x2a"},
      {"REG_DWORD_BIG_ENDIAN", "10"},
      {"REG_QWORD", "0x1122334455667788"},
      {"REG_BINARY", "0102FF"},
      {"REG_LINK", "t"},
      {"REG_FULL_RESOURCE_DESCRIPTOR", "0A"},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v[0]);
    Ok({"add", "HKCU\\Software\\Q1", "/v", "x", "/t", v[0], "/d", v[1], "/f"});
    const Outcome q = Run({"query", "HKCU\\Software\\Q1", "/v", "x"});
    const std::string marker = "    " + v[0] + "    ";
    const std::size_t at = q.out.find(marker);
    ASSERT_NE(at, std::string::npos) << q.out;
    const std::size_t start = at + marker.size();
    const std::string shown = q.out.substr(start, q.out.find('\n', start) - start);
    Ok({"add", "HKCU\\Software\\Q2", "/v", "x", "/t", v[0], "/d", shown, "/f"});
    EXPECT_EQ(Hex(Stored("Software\\Q2").at(0).data), Hex(Stored("Software\\Q1").at(0).data)) << shown;
  }
}

TEST_F(RegProgram, QuerySwitches) {
  Ok({"add", "HKCU\\Software\\Q", "/ve", "/d", "top"});
  Ok({"add", "HKCU\\Software\\Q", "/v", "Name", "/d", "a b"});
  Ok({"add", "HKCU\\Software\\Q", "/v", "m", "/t", "REG_MULTI_SZ", "/d", "x\\0y"});
  Ok({"add", "HKCU\\Software\\Q", "/v", "d", "/t", "REG_DWORD", "/d", "15"});
  Ok({"add", "HKCU\\Software\\Q\\Sub", "/v", "Name", "/d", "inner Name"});
  Ok({"add", "HKCU\\Software\\Q\\Sub\\Deep", "/v", "other", "/t", "REG_BINARY", "/d", "0F10"});
  Ok({"add", "HKCU\\Software\\Q\\NameKey"});
  const std::string k = "HKEY_CURRENT_USER\\Software\\Q";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"/v", "Name"}, "\n" + k + "\n    Name    REG_SZ    a b\n\n"},
      {{"/ve"}, "\n" + k + "\n    (Default)    REG_SZ    top\n\n"},
      {{"/v", "name", "/s"},
       "\n" + k + "\n    Name    REG_SZ    a b\n\n" + k +
           "\\Sub\n    Name    REG_SZ    inner Name\n\n"
           "Search complete. Number of matches found: 2\n"},
      {{"/se", "#", "/reg:64"},
       "\n" + k +
           "\n    (Default)    REG_SZ    top\n    d    REG_DWORD    0xf\n"
           "    m    REG_MULTI_SZ    x#y\n    Name    REG_SZ    a b\n\n" +
           k + "\\NameKey\n" + k + "\\Sub\n"},
      {{"/t", "REG_DWORD,REG_MULTI_SZ", "/z", "/reg:32"},
       "\n" + k + "\n    d    REG_DWORD (4)    0xf\n    m    REG_MULTI_SZ (7)    x\\0y\n\n" + k +
           "\\NameKey\n" + k + "\\Sub\n"},
      // A search: key names, value names and data, without regard to case unless /c, parts unless /e.
      {{"/f", "name", "/s"},
       "\n" + k + "\n    Name    REG_SZ    a b\n\n" + k + "\\NameKey\n" + k +
           "\\Sub\n    Name    REG_SZ    inner Name\n\n"
           "Search complete. Number of matches found: 3\n"},
      {{"/f", "Name", "/s", "/k"}, "\n" + k + "\\NameKey\nSearch complete. Number of matches found: 1\n"},
      {{"/f", "Name", "/s", "/d"},
       "\n" + k + "\\Sub\n    Name    REG_SZ    inner Name\n\nSearch complete. Number of matches found: 1\n"},
      {{"/f", "name", "/s", "/d", "/c"}, "\nSearch complete. Number of matches found: 0\n"},
      {{"/f", "NameKey", "/s", "/e"}, "\n" + k + "\\NameKey\nSearch complete. Number of matches found: 1\n"},
      {{"/f", "Name", "/s", "/e", "/c"},
       "\n" + k + "\n    Name    REG_SZ    a b\n\n" + k +
           "\\Sub\n    Name    REG_SZ    inner Name\n\n"
           "Search complete. Number of matches found: 2\n"},
      {{"/f", "0F", "/s", "/d", "/t", "REG_BINARY"},
       "\n" + k +
           "\\Sub\\Deep\n    other    REG_BINARY    0F10\n\nSearch complete. Number of matches found: 1\n"},
      // Without /s a search looks at the key's values and its subkeys' names only.
      {{"/f", "Name"},
       "\n" + k + "\n    Name    REG_SZ    a b\n\n" + k +
           "\\NameKey\nSearch complete. Number of matches found: 2\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"query", "HKCU\\Software\\Q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Outcome o = Run(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
  EXPECT_EQ(Run({"query", "HKCU\\Software\\Q\\Sub", "/ve"}).out,
            "\n" + k + "\\Sub\n    (Default)    REG_SZ    (value not set)\n\n");
  const Outcome missing = Run({"query", "HKCU\\Software\\Q", "/v", "missing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "kalmora-reg: the value missing of " + k + " does not exist\n");
}

// Without a store a root is a key with nothing in it, also to a query of its default value or a search.
TEST_F(RegProgram, QueryOfARootWithoutAStore) {
  EXPECT_EQ(Run({"query", "HKCU", "/ve"}).out,
            "\nHKEY_CURRENT_USER\n    (Default)    REG_SZ    (value not set)\n\n");
  EXPECT_EQ(Run({"query", "HKCU", "/f", "x", "/s"}).out, "\nSearch complete. Number of matches found: 0\n");
  EXPECT_EQ(Run({"query", "HKCU", "/v", "x"}).code, 1);
  EXPECT_FALSE(Exists(Store()));
}

TEST_F(RegProgram, CopyTakesValuesAndWithSTheTree) {
  Ok({"add", "HKCU\\Software\\C", "/v", "a", "/d", "1"});
  Ok({"add", "HKCU\\Software\\C\\Sub\\Deep", "/v", "b", "/t", "REG_DWORD", "/d", "2"});
  Ok({"add", "HKCU\\Software\\C\\Empty"});
  Ok({"copy", "HKCU\\Software\\C", "HKCU\\Software\\Flat"});
  EXPECT_EQ(Run({"query", "HKCU\\Software\\Flat", "/s"}).out,
            "\nHKEY_CURRENT_USER\\Software\\Flat\n    a    REG_SZ    1\n\n");
  // Into its own tree: the tree as it was, once, and no value made where the source had none.
  Ok({"copy", "HKCU\\Software\\C", "HKCU\\Software\\C\\Sub\\Into", "/s", "/f"});
  EXPECT_EQ(Run({"query", "HKCU\\Software\\C\\Sub\\Into", "/s"}).out,
            "\nHKEY_CURRENT_USER\\Software\\C\\Sub\\Into\n    a    REG_SZ    1\n\n"
            "HKEY_CURRENT_USER\\Software\\C\\Sub\\Into\\Empty\n\n"
            "HKEY_CURRENT_USER\\Software\\C\\Sub\\Into\\Sub\n\n"
            "HKEY_CURRENT_USER\\Software\\C\\Sub\\Into\\Sub\\Deep\n    b    REG_DWORD    0x2\n\n");
  // An existing value is asked about; no is kept, the rest copied.
  Ok({"add", "HKCU\\Software\\D", "/v", "a", "/d", "mine"});
  const Outcome o = Run({"copy", "HKCU\\Software\\C", "HKCU\\Software\\D"}, "n\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("(Yes/No)? "), std::string::npos);
  EXPECT_EQ(Run({"query", "HKCU\\Software\\D"}).out,
            "\nHKEY_CURRENT_USER\\Software\\D\n    a    REG_SZ    mine\n\n");
}

TEST_F(RegProgram, VersionAndUsage) {
  const Outcome v = Run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "kalmora-reg " KALMORA_VERSION "\n");
  const Outcome h = Run({"copy", "/?"});
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.out.find("copy KEY1 KEY2 [/s] [/f]"), std::string::npos);
  EXPECT_FALSE(Exists(Store()));
}

// The export replaces what stands at its name, a link included, and writes through nothing.
class RegExport : public RegProgram {
 protected:
  void SetUp() override { Ok({"add", "HKCU\\Software\\E", "/v", "x", "/d", "new"}); }
  static std::vector<std::string> Export(const std::string& file, bool yes = false) {
    std::vector<std::string> args = {"export", "HKCU\\Software\\E", file};
    if (yes) args.push_back("/y");
    return args;
  }
  // The folder holds only these: no temporary is left.
  void ExpectOnly(const std::vector<std::string>& names) {
    std::vector<std::string> want = names;
    want.push_back("data");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kalmora::testing::DirectoryEntries(dir_.path()), want);
  }
  static bool IsLink(const std::string& path) { return std::filesystem::is_symlink(path); }
};

TEST_F(RegExport, ADanglingLinkIsAskedAboutAndReplacedItself) {
  std::filesystem::create_symlink(File("target.reg"), File("out.reg"));
  const Outcome refused = Run(Export(File("out.reg")));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("already exists. Overwrite (Yes/No)? "), std::string::npos);
  EXPECT_TRUE(IsLink(File("out.reg")));
  EXPECT_FALSE(Exists(File("target.reg")));

  const Outcome replaced = Run(Export(File("out.reg")), "yes\n");
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_FALSE(IsLink(File("out.reg")));
  EXPECT_FALSE(Exists(File("target.reg")));
  EXPECT_TRUE(kalmora::regfile::Parse(ReadBytes(File("out.reg"))).ok());
  ExpectOnly({"out.reg"});
}

TEST_F(RegExport, ALinkToAnotherOwnersPrivateFileIsReplacedNotWrittenThrough) {
  WriteBytes(File("secret"), "root only\n");
  ASSERT_EQ(::chmod(File("secret").c_str(), 0600), 0);
  // As root, the file is another user's, as in a shared folder; otherwise our own, which shows the same.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(File("secret").c_str(), kNobody, kNobodyGroup), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(File("secret").c_str(), &before), 0);
  std::filesystem::create_symlink(File("secret"), File("out.reg"));
  Ok(Export(File("out.reg"), true));
  EXPECT_FALSE(IsLink(File("out.reg")));
  EXPECT_EQ(ReadBytes(File("secret")), "root only\n");
  struct stat after {};
  ASSERT_EQ(::stat(File("secret").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  ExpectOnly({"out.reg", "secret"});
}

// A file at the name is replaced with its mode kept; one this user may not write is refused, as a write in
// place would be.
TEST_F(RegExport, AnExistingFileKeepsItsModeAndAReadOnlyOneIsRefused) {
  WriteBytes(File("private.reg"), "old\n");
  ASSERT_EQ(::chmod(File("private.reg").c_str(), 0600), 0);
  Ok(Export(File("private.reg"), true));
  struct stat st {};
  ASSERT_EQ(::stat(File("private.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(ReadBytes(File("private.reg")), "old\n");

  if (::geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  WriteBytes(File("readonly.reg"), "old\n");
  ASSERT_EQ(::chmod(File("readonly.reg").c_str(), 0444), 0);
  const Outcome o = Run(Export(File("readonly.reg"), true));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("cannot write"), std::string::npos) << o.err;
  EXPECT_EQ(ReadBytes(File("readonly.reg")), "old\n");
  ExpectOnly({"private.reg", "readonly.reg"});
}

// A name a .reg file cannot hold, met part way through the tree, fails the export: the old file stays and
// the temporary goes.
TEST_F(RegExport, ANameAFileCannotHoldLeavesTheOldFile) {
  Ok({"add", "HKCU\\Software\\E\\Z", "/v", "line\nbreak", "/d", "x"});
  WriteBytes(File("out.reg"), "the old export\n");
  const Outcome o = Run(Export(File("out.reg"), true));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("cannot hold"), std::string::npos) << o.err;
  EXPECT_EQ(ReadBytes(File("out.reg")), "the old export\n");
  ExpectOnly({"out.reg"});
}

// A write that fails part way (the file size limit, in a child) leaves the old file whole and no
// temporary beside it.
TEST_F(RegExport, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  std::string big(300000, 'x');
  Ok({"add", "HKCU\\Software\\E\\Big", "/v", "b", "/d", big});
  WriteBytes(File("out.reg"), "the old export\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::istringstream in;
    std::ostringstream out, err;
    const int code = kalmora::regtool::RegMain(Export(File("out.reg"), true), in, out, err, Store());
    ::_exit(code == 1 && err.str().find("cannot write") != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadBytes(File("out.reg")), "the old export\n");
  ExpectOnly({"out.reg"});
}

}  // namespace
