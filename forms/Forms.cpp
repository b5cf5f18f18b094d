/*
 * Keeps the state of the application, its forms and controls, and passes changes on to the
 * backend's peers: a setter stores the value first and then forwards it. The application must
 * exist before a form and a form before its controls, since each constructor reaches the backend
 * through its owner and keeps a reference to that owner. Controls enter their form's list when
 * built and leave it when destroyed, so a form has to outlive its controls.
 */
#include "forms/Forms.h"

#include <algorithm>
#include <utility>

namespace kalmora::ui {

namespace {

std::string ExecutableName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The directory is cut off first, so a dot in a folder name does no harm.
  // "C:\Tools.v1\DemoTool.v2.exe" gives "DemoTool", and a name without a dot is kept whole.
  return name.substr(0, name.find('.'));
}

}  // namespace

std::string TitleFromExecutable(const std::string& path, Backend& backend) {
  return backend.LowerCaseAfterFirst(ExecutableName(path));
}

std::string ErrorBoxText(const std::string& message) {
  // The unsigned comparison makes bytes from 0x80 up sort after ".", so a message ending in a
  // non-ASCII letter gets its period too. "Failed" becomes "Failed.", while "Failed!" stays, as
  // "!" sorts before ".".
  if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.')) {
    return message + ".";
  }
  return message;
}

TApplication::TApplication(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

TApplication::~TApplication() = default;

void TApplication::Initialize(const std::string& icon_resource, const TVersionInfo& version) {
  title_ = TitleFromExecutable(backend_->ExecutablePath(), *backend_);
  icon_resource_ = icon_resource;
  version_ = version;
  backend_->SetApplication(title_, icon_resource_, version_);
}

int TApplication::Run() {
  if (!main_form_ || main_form_->Closed()) return 0;
  return backend_->Run(main_form_->peer());
}

void TApplication::ShowException(const std::exception& error) {
  backend_->ShowErrorBox(ErrorBoxText(error.what()), title_);
}

TControl::TControl(TForm& owner, TControlKind kind, std::string name, EventHandler on_press)
    : owner_(owner), kind_(kind), name_(std::move(name)) {
  // The peer is created before the control joins the form's list: if creation throws, the
  // destructor does not run, and an entry made earlier would be left dangling.
  peer_ = owner.Application().backend().CreateControlPeer(kind, owner.peer(), std::move(on_press));
  owner.AddControl(*this);
}

TControl::~TControl() { owner_.RemoveControl(*this); }

void TControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  peer_->SetBounds(left, top, width, height);
}

void TControl::SetVisible(bool visible) {
  visible_ = visible;
  peer_->SetVisible(visible);
}

void TControl::SetTabOrder(int order) {
  tab_order_ = order;
  // The form rebuilds the whole order on each change, so tab orders can be assigned in any
  // sequence.
  owner_.ApplyTabOrder();
}

TButton::TButton(TForm& owner, std::string name)
    : TControl(owner, TControlKind::kButton, std::move(name), [this] { Click(); }) {}

void TButton::SetCaption(const std::string& caption) {
  caption_ = caption;
  peer().SetText(caption);
}

void TButton::Click() {
  // Only errors derived from std::exception end in the error box; others pass on to the caller. An
  // unset OnClick makes the press do nothing.
  try {
    if (OnClick) OnClick();
  } catch (const std::exception& error) {
    Owner().Application().ShowException(error);
  }
}

TLabel::TLabel(TForm& owner, std::string name) : TControl(owner, TControlKind::kLabel, std::move(name)) {}

void TLabel::SetCaption(const std::string& caption) {
  caption_ = caption;
  peer().SetText(caption);
  if (caption.empty()) return;
  int width = 0;
  int height = 0;
  peer().MeasureText(caption, width, height);
  SetBounds(Left(), Top(), width, height);
}

TMemo::TMemo(TForm& owner, std::string name) : TControl(owner, TControlKind::kMemo, std::move(name)) {}

void TMemo::SetLines(TStrings lines) {
  lines_ = std::move(lines);
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    // The break goes between lines and not after the last: {"a", "b"} becomes "a\r\nb".
    if (i) text += "\r\n";
    text += lines_[i];
  }
  peer().SetText(text);
}

// closed_ is declared before peer_ and so is initialised first, ready for the close handler handed
// over here.
TForm::TForm(TApplication& application)
    : application_(application), peer_(application.backend().CreateFormPeer([this] { closed_ = true; })) {}

TForm::~TForm() = default;

void TForm::SetCaption(const std::string& caption) {
  caption_ = caption;
  peer_->SetText(caption);
}

void TForm::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  peer_->SetBounds(left, top, width, height);
}

void TForm::SetFont(const TFont& font) {
  font_ = font;
  peer_->SetFont(font);
}

void TForm::SetStandardFrame() { peer_->SetStandardFrame(); }

void TForm::Close() {
  closed_ = true;
  peer_->Close();
}

void TForm::RemoveControl(TControl& control) { std::erase(controls_, &control); }

void TForm::ApplyTabOrder() {
  std::vector<TControl*> stops;
  for (TControl* control : controls_) {
    if (control->TabOrder() >= 0) stops.push_back(control);
  }
  // The sort is stable, so controls with equal tab orders keep the order in which they were
  // created. Orders 2, -1, 0 give the third control, then the first; the second is no stop.
  std::stable_sort(stops.begin(), stops.end(),
                   [](const TControl* a, const TControl* b) { return a->TabOrder() < b->TabOrder(); });
  std::vector<Peer*> order;
  for (TControl* control : stops) order.push_back(&control->peer());
  peer_->SetTabOrder(order);
}

}  // namespace kalmora::ui
