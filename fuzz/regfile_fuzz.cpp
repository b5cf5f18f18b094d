// .reg files from outside: the parser never crashes, and whatever it reads survives an export and a
// second import value for value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "regfile/RegFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kalmora::regfile;
  const ParseResult parsed = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  std::vector<ExportKey> keys;
  for (const KeyChange& key : parsed.keys) {
    if (key.remove) continue;
    ExportKey& out = keys.emplace_back();
    out.path = key.path;
    for (const ValueChange& change : key.values) {
      if (!change.remove) out.values.push_back(change.value);
    }
  }
  const ExportResult exported = Export(keys);
  if (!exported.ok()) return 0;  // a name a file cannot hold
  const ParseResult again = Parse(exported.bytes);
  if (!again.ok() || again.keys.size() != keys.size()) std::abort();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (again.keys[k].path != keys[k].path || again.keys[k].values.size() != keys[k].values.size())
      std::abort();
    for (std::size_t v = 0; v < keys[k].values.size(); ++v) {
      if (!(again.keys[k].values[v].value == keys[k].values[v])) std::abort();
    }
  }
  return 0;
}
