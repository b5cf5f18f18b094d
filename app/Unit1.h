#pragma once

#include "forms/Forms.h"
#include "reset/ResetRun.h"

// The main window: two buttons, a label for the outcome and a hidden memo whose lines are the run's key
// list.
class TForm1 : public kalmora::ui::TForm {
 public:
  TForm1(kalmora::ui::TApplication& application, const kalmora::reset::Seams& seams);

  // Declared in creation order.
  kalmora::ui::TLabel Label1;
  kalmora::ui::TButton Button1;
  kalmora::ui::TButton Button2;
  kalmora::ui::TMemo Memo1;

  void Button1Click();
  void Button2Click();

 private:
  kalmora::reset::Seams seams_;
};
