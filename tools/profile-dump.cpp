// profile-dump FILE: what the profile functions read from FILE, walked as the engine walks it, so that
// the dumps of both builds over one corpus can be compared line by line.

#include <cstdio>
#include <cstring>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <string>
#include <vector>

#include "platform/profile.h"
#include "reset/IniFiles.h"

namespace {

void PrintBytes(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte < 0x20 || byte > 0x7E || byte == '\\') {
      std::printf("\\x%02x", byte);
    } else {
      std::putchar(byte);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile-dump FILE\n");
    return 2;
  }
#ifdef _WIN32
  // Line ends as on Linux, so that the two builds' dumps compare byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string file = argv[1];
  auto& profile = kalmora::platform::DefaultProfile();
  using kalmora::reset::kKeyListBufferSize;
  using kalmora::reset::kValueBufferSize;
  std::vector<char> names(kKeyListBufferSize);
  std::vector<char> value(kValueBufferSize);

  for (const char* section : {"DeleteDat", "DeleteReg", "CopyDat", "DeleteIni"}) {
    const std::uint32_t returned = profile.ReadKeyNames(file, section, names.data(), kKeyListBufferSize);
    std::printf("SECTION %s n=%u\n", section, returned);
    const std::size_t limit = returned < kKeyListBufferSize ? returned : kKeyListBufferSize - 1;
    std::size_t at = 0;
    while (at < limit) {
      const std::size_t length = strnlen(names.data() + at, limit - at);
      if (length == 0) break;
      const std::string key(names.data() + at, length);
      std::printf("KEY len=%zu |", length);
      PrintBytes(key.data(), key.size());
      const std::uint32_t copied = profile.ReadValue(file, section, key, value.data(), kValueBufferSize);
      std::printf("|\nVAL n=%u |", copied);
      PrintBytes(value.data(), copied < kValueBufferSize ? copied : kValueBufferSize - 1);
      std::printf("|\n");
      at += length + 1;
    }
    std::printf("END at=%zu\n", at);
  }
  return 0;
}
