#pragma once

// The companion programs run as a user runs them, for their tests and those of a real run over the store.

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "regfile/RegFile.h"
#include "tests/support/scratch.h"

namespace kalmora::testing {

struct ToolOutcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the program with the store under data_home and stdin from input (never a terminal), so a
// question sees exactly the answer given or the end of input. Scratch files go to dir.
inline ToolOutcome RunTool(const std::string& program, const ScratchDir& dir, const std::string& data_home,
                           const std::vector<std::string>& args, const std::string& input = "") {
  WriteBytes(dir / "tool-stdin", input);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string&&.
  std::string command = "env XDG_DATA_HOME=";
  const auto word = [&](const std::string& prefix, const std::string& text) {
    command += prefix;
    command += ShellQuote(text);
  };
  word("", data_home);
  word(" ", program);
  for (const auto& a : args) word(" ", a);
  word(" <", dir / "tool-stdin");
  word(" >", dir / "tool-stdout");
  word(" 2>", dir / "tool-stderr");
  const int status = std::system(command.c_str());
  ToolOutcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadBytes(dir / "tool-stdout");
  o.err = ReadBytes(dir / "tool-stderr");
  return o;
}

inline ToolOutcome RunKalmoraReg(const ScratchDir& dir, const std::string& data_home,
                                 const std::vector<std::string>& args, const std::string& input = "") {
  return RunTool(KALMORA_REG_EXE, dir, data_home, args, input);
}

// An exported file's text: UTF-16LE after its BOM, decoded to UTF-8, CRLF turned into LF.
inline std::string DecodedExport(const std::string& bytes) {
  std::u16string units;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  std::string text;
  for (char c : kalmora::regfile::Utf16ToUtf8(units)) {
    if (c != '\r') text += c;
  }
  return text;
}

}  // namespace kalmora::testing
