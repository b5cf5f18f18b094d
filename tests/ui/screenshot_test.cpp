#include <gtest/gtest.h>

#include <QDir>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include "tests/fakes/MemorySeams.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/ui/window.h"

namespace {

// Grabs the real window in Ready and in Done into the build tree, for a person to look at; asserts only
// that each picture has the client size and that no control or text is cut.
TEST(Screenshots, ReadyAndDone) {
  kalmora::testing::MemoryProfile profile;
  kalmora::testing::NoDiskFiles files;
  kalmora::testing::EmptyRegistry registry;
  kalmora::uitest::Window w({profile, files, registry, kalmora::testing::kScriptFile});
  QWidget* window = w.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  const QString directory = QStringLiteral(KALMORA_SCREENSHOT_DIR);
  ASSERT_TRUE(QDir().mkpath(directory));

  auto fits = [&](kalmora::ui::TControl& control, const QString& text) {
    QWidget* native = w.widget(control);
    EXPECT_TRUE(window->rect().contains(native->geometry())) << control.Name();
    EXPECT_GE(native->width(), native->fontMetrics().horizontalAdvance(text)) << control.Name();
  };

  const QPixmap ready = window->grab();
  EXPECT_EQ(ready.size(), QSize(260, 72));
  EXPECT_TRUE(ready.save(directory + "/ready.png"));
  fits(w.form().Button1, "Aktion");
  fits(w.form().Button2, "abbrechen");

  w.Press(w.form().Button1);
  ASSERT_EQ(w.Button1(), "beenden");
  const QPixmap done = window->grab();
  EXPECT_EQ(done.size(), QSize(260, 72));
  EXPECT_TRUE(done.save(directory + "/done.png"));
  fits(w.form().Button1, "beenden");
  fits(w.form().Label1, QString::fromUtf8("Die Einstellungen wurden zurückgesetzt!"));
}

}  // namespace
