#include "app/Unit1.h"

#include <string>

namespace ui = kalmora::ui;

namespace {

const std::string kQuit = "beenden";
// The Windows build compiles this file to code page 1252, so the "ü" is one byte there.
const std::string kDone = "Die Einstellungen wurden zurückgesetzt!";

}  // namespace

TForm1::TForm1(ui::TApplication& application, const kalmora::reset::Seams& seams)
    : ui::TForm(application),
      Label1(*this, "Label1"),
      Button1(*this, "Button1"),
      Button2(*this, "Button2"),
      Memo1(*this, "Memo1"),
      seams_(seams) {
  // The form as designed at 96 dpi; the outer size includes the frame.
  SetCaption("Kalmora");
  SetFont({"MS Sans Serif", -11});
  SetStandardFrame();
  SetBounds(193, 107, 268, 99);

  Label1.SetBounds(32, 16, 3, 13);
  Label1.SetCaption("");

  Button1.SetBounds(96, 40, 75, 25);
  Button1.SetCaption("Aktion");
  Button1.SetTabOrder(0);
  Button1.OnClick = [this] { Button1Click(); };

  Button2.SetBounds(96, 8, 75, 25);
  Button2.SetCaption("abbrechen");
  Button2.SetTabOrder(1);
  Button2.OnClick = [this] { Button2Click(); };

  Memo1.SetBounds(176, 40, 73, 25);
  Memo1.SetLines({"Memo1"});
  Memo1.SetTabOrder(2);
  Memo1.Hide();
}

void TForm1::Button1Click() {
  Button2.Hide();
  if (Button1.Caption() == kQuit) {
    Close();
    return;
  }
  kalmora::reset::RunReset(seams_, Memo1.Lines());
  Button1.SetCaption(kQuit);
  Label1.SetCaption(kDone);
}

void TForm1::Button2Click() { Close(); }
