/*
 * Builds the application as a test needs it: a backend that records error boxes, an application
 * over it, the main form over the caller's seams, then shows the window. Tests click through Press
 * and read back the native widgets, so they check what is on screen and not the form's own record
 * of it. Errors collect in boxes in the order they were raised.
 */
#pragma once

// The real window over the given seams, shown on the offscreen platform, its error box intercepted.

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/Unit1.h"
#include "app/version.h"
#include "forms/Forms.h"
#include "platform/qt/UiQt.h"

namespace kalmora::uitest {

struct ErrorBox {
  std::string text;
  std::string caption;
};

// The build's backend with its error box kept instead of shown.
class ErrorBoxKeeper final : public kalmora::ui::BackendWrapper {
 public:
  ErrorBoxKeeper(std::unique_ptr<kalmora::ui::Backend> target, std::vector<ErrorBox>& boxes)
      : BackendWrapper(std::move(target)), boxes_(boxes) {}
  void ShowErrorBox(const std::string& text, const std::string& caption) override {
    boxes_.push_back({text, caption});
  }
  // The box itself, as the build's backend shows it.
  void ShowNativeErrorBox(const std::string& text, const std::string& caption) {
    BackendWrapper::ShowErrorBox(text, caption);
  }

 private:
  std::vector<ErrorBox>& boxes_;
};

class Window {
 public:
  explicit Window(const kalmora::reset::Seams& seams) {
    // Static, so the argument block outlives each Window that hands it to the backend.
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    auto backend = std::make_unique<ErrorBoxKeeper>(kalmora::ui::CreateDefaultBackend(argc, argv), boxes);
    // Taken before the move, since the application owns the backend afterwards; the raw pointer is
    // good only as long as application_ lives.
    keeper_ = backend.get();
    application_ = std::make_unique<kalmora::ui::TApplication>(std::move(backend));
    application_->Initialize("MAINICON", {KALMORA_FILE_VERSION_STRING, KALMORA_PRODUCT_VERSION_STRING,
                                          KALMORA_LANGUAGE, KALMORA_CODE_PAGE});
    form_ = std::make_unique<TForm1>(*application_, seams);
    application_->SetMainForm(*form_);
    window()->show();
  }

  kalmora::ui::TApplication& application() { return *application_; }
  ErrorBoxKeeper& backend() { return *keeper_; }
  TForm1& form() { return *form_; }
  QWidget* window() { return kalmora::ui::NativeWidget(form_->peer()); }
  template <class W = QWidget>
  W* widget(kalmora::ui::TControl& control) {
    // Null when the native widget is not a W; Press and the readers below dereference the result
    // unchecked, so they need the matching control kind.
    return qobject_cast<W*>(kalmora::ui::NativeWidget(control.peer()));
  }

  void Press(kalmora::ui::TButton& button) { QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton); }

  std::string Button1() { return widget<QPushButton>(form_->Button1)->text().toStdString(); }
  // Also false once the window itself is hidden, as Qt counts a child of a hidden parent as not
  // visible.
  bool Button2Shown() { return widget<QPushButton>(form_->Button2)->isVisible(); }
  std::string Label1() { return widget<QLabel>(form_->Label1)->text().toStdString(); }

  // Declared before application_ and so destroyed after it: the backend keeps a reference to this
  // vector.
  std::vector<ErrorBox> boxes;

 private:
  ErrorBoxKeeper* keeper_ = nullptr;
  std::unique_ptr<kalmora::ui::TApplication> application_;
  std::unique_ptr<TForm1> form_;
};

}  // namespace kalmora::uitest
