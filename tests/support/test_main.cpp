#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/scratch.h"

// On POSIX the default registry store lives under $XDG_DATA_HOME: point it at a scratch tree so that no
// test touches the user's own store.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef _WIN32
  // Plain line ends: ctest reads the test list through Wine's pipe, where text mode would add CRs.
  _setmode(_fileno(stdout), _O_BINARY);
#else
  kalmora::testing::ScratchDir data_home;
  setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
#endif
  return RUN_ALL_TESTS();
}
