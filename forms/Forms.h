#pragma once

// The small class library the main window is written against: the portable state of the application,
// its forms and their controls, and the title and error box rules. The native windows come from the
// build's backend through the window seam (platform/ui.h), which never calls back into this library
// except through the press and close handlers it was given.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace kalmora::ui {

using TNotifyEvent = std::function<void()>;
// A memo's lines: whole strings, one entry each, whatever they hold.
using TStrings = std::vector<std::string>;

class TForm;

// The title rule: the file name without its directory and from its first "." on, every character
// after the first in lower case as the backend's character set knows it ("DemoTool.exe" -> "Demotool").
std::string TitleFromExecutable(const std::string& path, Backend& backend);
// The error box text: a "." is added when the last character sorts after ".".
std::string ErrorBoxText(const std::string& message);

class TApplication {
 public:
  explicit TApplication(std::unique_ptr<Backend> backend);
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;
  ~TApplication();

  // Title from the executable, the icon resource and the version record.
  void Initialize(const std::string& icon_resource, const TVersionInfo& version);
  const std::string& Title() const { return title_; }
  const TVersionInfo& Version() const { return version_; }
  const std::string& IconResource() const { return icon_resource_; }

  void SetMainForm(TForm& form) { main_form_ = &form; }
  TForm* MainForm() const { return main_form_; }
  // Runs the message loop until the main form closes; 0 at once when there is none or it is closed.
  int Run();

  // The default error box for an error that left an event handler.
  void ShowException(const std::exception& error);

  Backend& backend() { return *backend_; }

 private:
  std::unique_ptr<Backend> backend_;
  std::string title_;
  std::string icon_resource_;
  TVersionInfo version_;
  TForm* main_form_ = nullptr;
};

class TControl {
 public:
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  virtual ~TControl();

  const std::string& Name() const { return name_; }
  TControlKind Kind() const { return kind_; }
  TForm& Owner() const { return owner_; }

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int left, int top, int width, int height);

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }

  // -1: not a tab stop.
  int TabOrder() const { return tab_order_; }
  void SetTabOrder(int order);

  Peer& peer() { return *peer_; }

 protected:
  TControl(TForm& owner, TControlKind kind, std::string name, EventHandler on_press = {});

 private:
  TForm& owner_;
  TControlKind kind_;
  std::string name_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true;
  int tab_order_ = -1;
  std::unique_ptr<Peer> peer_;
};

class TButton : public TControl {
 public:
  TButton(TForm& owner, std::string name);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  // What a press does: runs OnClick; an error that leaves it goes to the application's error box.
  void Click();

  TNotifyEvent OnClick;

 private:
  std::string caption_;
};

class TLabel : public TControl {
 public:
  TLabel(TForm& owner, std::string name);
  const std::string& Caption() const { return caption_; }
  // The label takes the size of its text; an empty caption keeps the designed size.
  void SetCaption(const std::string& caption);

 private:
  std::string caption_;
};

class TMemo : public TControl {
 public:
  TMemo(TForm& owner, std::string name);
  TStrings& Lines() { return lines_; }
  const TStrings& Lines() const { return lines_; }
  void SetLines(TStrings lines);

 private:
  TStrings lines_;
};

class TForm {
 public:
  explicit TForm(TApplication& application);
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;
  virtual ~TForm();

  TApplication& Application() const { return application_; }

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  // The outer frame, as designed.
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int left, int top, int width, int height);
  const TFont& Font() const { return font_; }
  void SetFont(const TFont& font);
  void SetStandardFrame();

  void Close();
  // Set by Close() at once (the backend may close the window later) and by any close of the window.
  bool Closed() const { return closed_; }

  const std::vector<TControl*>& Controls() const { return controls_; }
  FormPeer& peer() { return *peer_; }

 private:
  friend class TControl;
  void AddControl(TControl& control) { controls_.push_back(&control); }
  void RemoveControl(TControl& control);
  void ApplyTabOrder();

  TApplication& application_;
  bool closed_ = false;
  std::unique_ptr<FormPeer> peer_;
  std::vector<TControl*> controls_;
  std::string caption_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  TFont font_;
};

}  // namespace kalmora::ui
