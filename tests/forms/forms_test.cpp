#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "forms/Forms.h"
#include "tests/fakes/RecordingBackend.h"

namespace kalmora {
namespace {

using testing::RecordedControlPeer;
using testing::RecordedFormPeer;
using testing::RecordingBackend;

// An application over the recording backend with one form; the backend stays reachable.
class FormsTest : public ::testing::Test {
 protected:
  FormsTest() : backend_(new RecordingBackend), application_(std::unique_ptr<ui::Backend>(backend_)) {
    backend_->executable_path = "C:\\Programme\\KALMORA.EXE";
    application_.Initialize("MAINICON", {"1.2.0.0", "1.0.0.0", 0x0407, 1252});
  }

  static RecordedFormPeer& Native(ui::TForm& form) { return static_cast<RecordedFormPeer&>(form.peer()); }
  template <class Control>
  static RecordedControlPeer& Native(Control& control) {
    return static_cast<RecordedControlPeer&>(control.peer());
  }

  RecordingBackend* backend_;
  ui::TApplication application_;
};

TEST_F(FormsTest, TitleComesFromTheExecutableThroughTheBackend) {
  EXPECT_EQ(application_.Title(), "Kalmora");
  EXPECT_EQ(backend_->title, "Kalmora");
}

// A press reaches OnClick through the handler the backend was given; an error that leaves OnClick
// becomes the error box, with the title as caption, and goes no further.
TEST_F(FormsTest, PressRunsOnClickAndAnErrorBecomesTheBox) {
  ui::TForm form(application_);
  ui::TButton button(form, "Button1");
  int clicks = 0;
  button.OnClick = [&] {
    if (++clicks == 2) throw std::runtime_error("In x.ini kann nicht geschrieben werden");
  };

  Native(button).Press();
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(backend_->boxes.empty());

  Native(button).Press();
  EXPECT_EQ(clicks, 2);
  ASSERT_EQ(backend_->boxes.size(), 1u);
  EXPECT_EQ(backend_->boxes[0].text, "In x.ini kann nicht geschrieben werden.");
  EXPECT_EQ(backend_->boxes[0].caption, "Kalmora");

  ui::TButton bare(form, "Button2");
  Native(bare).Press();  // no handler: nothing happens
  EXPECT_EQ(backend_->boxes.size(), 1u);
}

// Closed by Close() at once, or by the window's frame later; either way a closed main form is not run.
TEST_F(FormsTest, ClosedFormIsNotRunAgain) {
  {
    ui::TForm form(application_);
    application_.SetMainForm(form);
    EXPECT_EQ(application_.Run(), 0);
    EXPECT_EQ(backend_->runs, 1);
    Native(form).CloseByFrame();
    EXPECT_TRUE(form.Closed());
    EXPECT_EQ(application_.Run(), 0);
    EXPECT_EQ(backend_->runs, 1);
  }
  {
    ui::TForm form(application_);
    application_.SetMainForm(form);
    form.Close();
    EXPECT_TRUE(form.Closed());
    EXPECT_EQ(Native(form).close_calls, 1);
    EXPECT_EQ(application_.Run(), 0);
    EXPECT_EQ(backend_->runs, 1);
  }
}

// Stops in ascending order, equal orders in creation order; -1 is no stop.
TEST_F(FormsTest, TabOrderFollowsTheOrderNumbers) {
  ui::TForm form(application_);
  ui::TButton a(form, "a");
  ui::TButton b(form, "b");
  ui::TLabel c(form, "c");
  ui::TMemo d(form, "d");
  a.SetTabOrder(2);
  b.SetTabOrder(0);
  c.SetTabOrder(-1);
  d.SetTabOrder(0);
  EXPECT_EQ(Native(form).tab_order, (std::vector<ui::Peer*>{&b.peer(), &d.peer(), &a.peer()}));
}

TEST_F(FormsTest, LabelTakesTheSizeOfItsTextAndMemoJoinsItsLines) {
  ui::TForm form(application_);
  ui::TLabel label(form, "Label1");
  label.SetBounds(32, 16, 3, 13);
  label.SetCaption("");
  EXPECT_EQ(Native(label).bounds, (RecordedControlPeer::Bounds{32, 16, 3, 13}));
  label.SetCaption("Fertig");
  EXPECT_EQ(Native(label).bounds, (RecordedControlPeer::Bounds{32, 16, 42, 13}));
  EXPECT_EQ(label.Width(), 42);

  ui::TMemo memo(form, "Memo1");
  const struct {
    ui::TStrings lines;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "", "b"}, "a\r\n\r\nb"},
      {{"x\ny"}, "x\ny"},  // a line is whole, whatever it holds
  };
  for (const auto& c : cases) {
    memo.SetLines(c.lines);
    EXPECT_EQ(Native(memo).text, c.text);
    EXPECT_EQ(memo.Lines(), c.lines);
  }
}

TEST(ErrorBoxText, FullStopWhenTheLastCharacterSortsAfterIt) {
  struct Case {
    const char* message;
    const char* shown;
  } cases[] = {
      {"In x.ini kann nicht geschrieben werden", "In x.ini kann nicht geschrieben werden."},
      {"Fertig.", "Fertig."},
      {"Achtung!", "Achtung!"},
      {"Zeile 7", "Zeile 7."},  // a digit sorts after "."
      {"Pfad /", "Pfad /."},    // so does "/"
      {"Liste,", "Liste,"},     // "," and "-" sort before it
      {"Bindestrich-", "Bindestrich-"},
      {"Leer ", "Leer "},
      {"zur\xC3\xBC", "zur\xC3\xBC."},  // bytes above 127 compare as unsigned
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::ErrorBoxText(c.message), c.shown) << c.message;
}

}  // namespace
}  // namespace kalmora
