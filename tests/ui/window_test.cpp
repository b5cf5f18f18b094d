#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "app/version.h"
#include "forms/Forms.h"
#include "platform/qt/UiQt.h"
#include "tests/fakes/MemorySeams.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/ui/window.h"

namespace ui = kalmora::ui;
using kalmora::testing::EmptyRegistry;
using kalmora::testing::kScriptFile;
using kalmora::testing::MemoryProfile;
using kalmora::testing::NoDiskFiles;
using kalmora::uitest::Window;

namespace {

const std::string kDone = "Die Einstellungen wurden zurückgesetzt!";

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    profile_.Set(kScriptFile, "DeleteDat", {{"1", "old.dat"}, {"2", "cache/state.bin"}});
    profile_.Set(kScriptFile, "DeleteIni",
                 {{"a", "app.ini"}, {"b", "Recent"}, {"c", "other.ini"}, {"d", "Window"}});
    profile_.Set("app.ini", "Recent", {{"File1", "x"}});
    profile_.Set("other.ini", "Window", {{"Left", "1"}});
  }

  MemoryProfile profile_;
  NoDiskFiles files_;
  EmptyRegistry registry_;
  kalmora::reset::Seams seams_{profile_, files_, registry_, kScriptFile};
};

TEST_F(WindowTest, ReadyAsDesigned) {
  Window w(seams_);
  QWidget* window = w.window();
  EXPECT_EQ(window->windowTitle(), "Kalmora");
  EXPECT_EQ(window->pos(), QPoint(193, 107));
  // 268 x 99 outside, less a 4 px border on each side and a 19 px caption.
  EXPECT_EQ(window->size(), QSize(260, 72));
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
  EXPECT_EQ(window->minimumSize(), QSize(0, 0));
  EXPECT_EQ(window->palette().color(QPalette::Window), window->palette().color(QPalette::Button));
  EXPECT_TRUE(window->autoFillBackground());
  EXPECT_EQ(window->font().family(), "MS Sans Serif");
  EXPECT_EQ(window->font().pixelSize(), 11);
  EXPECT_EQ(QFontInfo(window->font()).pixelSize(), 11);  // also in the face fontconfig fell back to

  struct Expected {
    ui::TControl& control;
    QRect geometry;
    QString text;
    bool visible;
  };
  const Expected controls[] = {
      {w.form().Label1, {32, 16, 3, 13}, "", true},
      {w.form().Button1, {96, 40, 75, 25}, "Aktion", true},
      {w.form().Button2, {96, 8, 75, 25}, "abbrechen", true},
      {w.form().Memo1, {176, 40, 73, 25}, "Memo1", false},
  };
  for (const Expected& e : controls) {
    SCOPED_TRACE(e.control.Name());
    QWidget* native = w.widget(e.control);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->parentWidget(), window);
    EXPECT_EQ(native->geometry(), e.geometry);
    EXPECT_EQ(native->isVisible(), e.visible);
    EXPECT_EQ(native->font().pixelSize(), 11);
    QString text;
    if (auto* button = qobject_cast<QPushButton*>(native)) text = button->text();
    if (auto* label = qobject_cast<QLabel*>(native)) text = label->text();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(native)) text = memo->toPlainText();
    EXPECT_EQ(text, e.text);
  }
  EXPECT_EQ(w.form().Memo1.Lines(), std::vector<std::string>{"Memo1"});
  EXPECT_EQ(w.widget(w.form().Label1)->focusPolicy(), Qt::NoFocus);

  // Tab order 0, 1, 2: Button1, Button2, Memo1.
  QWidget* button1 = w.widget(w.form().Button1);
  QWidget* button2 = w.widget(w.form().Button2);
  QWidget* memo = w.widget(w.form().Memo1);
  EXPECT_EQ(button1->nextInFocusChain(), button2);
  EXPECT_EQ(button2->nextInFocusChain(), memo);
}

TEST_F(WindowTest, ApplicationTakesTitleIconAndVersion) {
  Window w(seams_);
  EXPECT_EQ(w.application().Title(), "ui_tests");
  EXPECT_EQ(QCoreApplication::applicationName(), "ui_tests");
  EXPECT_EQ(QCoreApplication::applicationVersion(), "1.2.0.0");
  EXPECT_EQ(w.application().Version().product_version, "1.0.0.0");
  EXPECT_EQ(w.application().Version().language, 0x0407);
  EXPECT_EQ(w.application().Version().code_page, 1252);
  const QIcon icon = QApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_TRUE(icon.availableSizes().contains(QSize(32, 32)));
  const QImage image = icon.pixmap(32, 32).toImage();
  EXPECT_EQ(image.pixelColor(16, 1), QColor(0, 0, 128));   // the disc's rim
  EXPECT_EQ(image.pixelColor(16, 16), QColor(0, 0, 255));  // its middle
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);            // the corner is transparent
}

TEST_F(WindowTest, ReadyPressRunsTheResetIntoDone) {
  Window w(seams_);
  w.Press(w.form().Button1);

  EXPECT_EQ(w.Button1(), "beenden");
  EXPECT_FALSE(w.Button2Shown());
  EXPECT_EQ(w.Label1(), kDone);
  EXPECT_TRUE(w.window()->isVisible());
  EXPECT_TRUE(w.boxes.empty());
  EXPECT_EQ(files_.removed, (std::vector<std::string>{"old.dat", "cache/state.bin"}));
  EXPECT_FALSE(profile_.Has("app.ini", "Recent"));
  EXPECT_FALSE(profile_.Has("other.ini", "Window"));
  // The run leaves the key names of "DeleteIni" in the memo.
  EXPECT_EQ(w.form().Memo1.Lines(), (std::vector<std::string>{"a", "b", "c", "d"}));

  // The label takes the size of its message, which fits inside the client area.
  auto* label = w.widget<QLabel>(w.form().Label1);
  const QFontMetrics metrics = label->fontMetrics();
  const int text_width = metrics.horizontalAdvance(QString::fromStdString(kDone));
  EXPECT_EQ(label->geometry(), QRect(32, 16, text_width, metrics.height()));
  EXPECT_LE(label->geometry().right(), w.window()->width() - 1);
  // What the label shows needs exactly that width: the whole message, in the window's font.
  EXPECT_GT(text_width, 0);
  EXPECT_EQ(label->sizeHint().width(), text_width);
}

TEST_F(WindowTest, DonePressClosesWithoutRunningAgain) {
  Window w(seams_);
  w.Press(w.form().Button1);
  ASSERT_EQ(w.Button1(), "beenden");
  const int reads = profile_.key_list_reads;
  const auto removed = files_.removed;

  w.Press(w.form().Button1);
  EXPECT_FALSE(w.window()->isVisible());
  EXPECT_TRUE(w.form().Closed());
  EXPECT_EQ(profile_.key_list_reads, reads);
  EXPECT_EQ(files_.removed, removed);
}

TEST_F(WindowTest, CancelClosesWithoutRunning) {
  Window w(seams_);
  w.Press(w.form().Button2);
  EXPECT_FALSE(w.window()->isVisible());
  EXPECT_TRUE(w.form().Closed());
  EXPECT_EQ(profile_.key_list_reads, 0);
  EXPECT_TRUE(files_.removed.empty());
}

TEST_F(WindowTest, MissingScriptStillReachesDone) {
  MemoryProfile empty;
  kalmora::reset::Seams seams{empty, files_, registry_, kScriptFile};
  Window w(seams);
  w.Press(w.form().Button1);
  EXPECT_EQ(w.Button1(), "beenden");
  EXPECT_EQ(w.Label1(), kDone);
  EXPECT_FALSE(w.Button2Shown());
  EXPECT_TRUE(w.form().Memo1.Lines().empty());
  EXPECT_TRUE(files_.removed.empty());
  EXPECT_TRUE(w.boxes.empty());
}

TEST_F(WindowTest, RefusedEraseShowsTheErrorAndLeavesFailed) {
  profile_.Refuse("other.ini");
  Window w(seams_);
  w.Press(w.form().Button1);

  ASSERT_EQ(w.boxes.size(), 1u);
  EXPECT_EQ(w.boxes[0].text, "In other.ini kann nicht geschrieben werden.");
  EXPECT_EQ(w.boxes[0].caption, w.application().Title());
  EXPECT_EQ(w.boxes[0].caption, "ui_tests");
  // Failed: still "Aktion", Button2 hidden, no message; the window stays open.
  EXPECT_EQ(w.Button1(), "Aktion");
  EXPECT_FALSE(w.Button2Shown());
  EXPECT_EQ(w.Label1(), "");
  EXPECT_EQ(w.widget<QLabel>(w.form().Label1)->geometry(), QRect(32, 16, 3, 13));
  EXPECT_TRUE(w.window()->isVisible());
  EXPECT_FALSE(profile_.Has("app.ini", "Recent"));  // done before the refusal, stays done

  // A second press runs the whole reset again from its start.
  files_.removed.clear();
  w.Press(w.form().Button1);
  ASSERT_EQ(w.boxes.size(), 2u);
  EXPECT_EQ(w.boxes[1].text, "In other.ini kann nicht geschrieben werden.");
  EXPECT_EQ(files_.removed, (std::vector<std::string>{"old.dat", "cache/state.bin"}));
  EXPECT_EQ(w.Button1(), "Aktion");

  // Once the erase goes through, the next press reaches Done.
  profile_.Allow("other.ini");
  w.Press(w.form().Button1);
  EXPECT_EQ(w.boxes.size(), 2u);
  EXPECT_EQ(w.Button1(), "beenden");
  EXPECT_EQ(w.Label1(), kDone);
  EXPECT_FALSE(profile_.Has("other.ini", "Window"));
}

// The native box itself: error icon, one OK button, modal to the application, title as caption.
TEST_F(WindowTest, ErrorBoxIsACriticalApplicationModalBox) {
  Window w(seams_);
  bool seen = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    seen = true;
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), "ui_tests");
    EXPECT_EQ(box->text(),
              "In b\xC3\xBC"
              "cher.ini kann nicht geschrieben werden.");
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    box->button(QMessageBox::Ok)->click();
  });
  w.backend().ShowNativeErrorBox(
      "In b\xC3\xBC"
      "cher.ini kann nicht geschrieben werden.",
      "ui_tests");
  EXPECT_TRUE(seen);
}

// A path from the script is shown as it is spelled, even where it looks like markup.
TEST_F(WindowTest, ErrorBoxShowsMarkupAsText) {
  Window w(seams_);
  const char* const texts[] = {
      "In <b>fett</b>.ini kann nicht geschrieben werden.",
      "In a<br>b.ini kann nicht geschrieben werden.",
      "In &lt;x&gt; &amp; <i>.ini kann nicht geschrieben werden.",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    QString shown;
    bool plain = false;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      // The label that draws the text, not only the box's record of it.
      for (auto* label : box->findChildren<QLabel*>()) {
        if (label->text() == box->text()) {
          shown = label->text();
          plain = label->textFormat() == Qt::PlainText;
        }
      }
      box->button(QMessageBox::Ok)->click();
    });
    w.backend().ShowNativeErrorBox(text, "ui_tests");
    EXPECT_EQ(shown.toStdString(), text);
    EXPECT_TRUE(plain);
  }
}

// The message loop ends when the main window closes, by a button or by its frame.
TEST_F(WindowTest, RunEndsWhenTheMainWindowCloses) {
  {
    Window w(seams_);
    QTimer::singleShot(0, [&] { w.Press(w.form().Button2); });
    EXPECT_EQ(w.application().Run(), 0);
    EXPECT_FALSE(w.window()->isVisible());
  }
  {
    Window w(seams_);
    w.Press(w.form().Button1);
    QTimer::singleShot(0, [&] { w.window()->close(); });
    EXPECT_EQ(w.application().Run(), 0);
    EXPECT_FALSE(w.window()->isVisible());
    // The form learns of a close it did not ask for; a later Run returns at once.
    EXPECT_TRUE(w.form().Closed());
    EXPECT_EQ(w.application().Run(), 0);
  }
}

// The file name without its directory, up to its first ".", every character after the first lowered by
// the backend in its character set (UTF-8 here); a first character of several bytes stays whole.
TEST(TitleRule, FromTheExecutableName) {
  int argc = 1;
  char name[] = "ui_tests";
  char* argv[] = {name, nullptr};
  const auto backend = ui::CreateDefaultBackend(argc, argv);
  struct Case {
    const char* path;
    const char* title;
  } cases[] = {
      {"DemoTool.exe", "Demotool"},
      {"/usr/local/bin/kalmora", "kalmora"},  // the first character stays as it is
      {"kALMORA", "kalmora"},
      {"C:\\Programme\\KALMORA.EXE", "Kalmora"},
      {"/opt/x.y/Tool.v2.bin", "Tool"},
      {"a", "a"},
      {"/opt/\xC3\x84RGER\xC3\x96.bin", "\xC3\x84rger\xC3\xB6"},
      {"/usr/bin/.hidden", ""},
      {"ui_tests", "ui_tests"},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::TitleFromExecutable(c.path, *backend), c.title) << c.path;
}

}  // namespace
