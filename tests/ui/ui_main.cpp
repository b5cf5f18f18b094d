#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "tests/support/scratch.h"

// One application object for the whole run; each test makes its own TApplication over it. The
// registry store is pointed at a scratch tree so that no test touches the user's own.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  kalmora::testing::ScratchDir data_home;
  setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
  QApplication application(argc, argv);
  // Windows closed by one test must not post a quit that ends a later test's message loop.
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
