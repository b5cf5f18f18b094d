#pragma once

// The window seam: the native windows behind the class library in forms/, used from the one thread that
// runs the message loop. A peer's owner destroys it, and with it its native window; a backend reports a
// press or a close only through the handlers it was given, never while a peer is being destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kalmora::ui {

struct TVersionInfo {
  std::string file_version;     // "1.2.0.0"
  std::string product_version;  // "1.0.0.0"
  std::uint16_t language = 0;   // 0x0407: German (Germany)
  std::uint16_t code_page = 0;  // 1252
};

struct TFont {
  std::string name;
  int height = 0;  // negative: character height in pixels, as the platform's font height
};

enum class TControlKind { kButton, kLabel, kMemo };

// What a press of a button, or the close of a form by any means, runs.
using EventHandler = std::function<void()>;

// The native side of one control or form.
class Peer {
 public:
  virtual ~Peer() = default;
  // For a form: the outer frame's position and size.
  virtual void SetBounds(int left, int top, int width, int height) = 0;
  virtual void SetVisible(bool visible) = 0;
  // Caption, or a memo's whole text with its lines joined.
  virtual void SetText(const std::string& text) = 0;
  // Width and height of the text in the control's font, for a label sized to its text.
  virtual void MeasureText(const std::string& text, int& width, int& height) = 0;
};

class FormPeer : public Peer {
 public:
  virtual void SetFont(const TFont& font) = 0;
  // Sizeable frame with system menu, minimise and maximise; button-face background.
  virtual void SetStandardFrame() = 0;
  // Focus moves through these controls in this order.
  virtual void SetTabOrder(const std::vector<Peer*>& order) = 0;
  // Closes the window; the message loop ends when it is the main window.
  virtual void Close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string ExecutablePath() = 0;
  // Every character after the first in lower case, in the platform's own character set.
  virtual std::string LowerCaseAfterFirst(const std::string& text) = 0;
  virtual void SetApplication(const std::string& title, const std::string& icon_resource,
                              const TVersionInfo& version) = 0;
  // on_close runs when the window closes, by Close() or by its frame.
  virtual std::unique_ptr<FormPeer> CreateFormPeer(EventHandler on_close) = 0;
  // A child of parent, which this backend made; on_press runs on a button's press.
  virtual std::unique_ptr<Peer> CreateControlPeer(TControlKind kind, FormPeer& parent,
                                                  EventHandler on_press) = 0;
  // Shows the form and runs the message loop until it closes; returns the exit code.
  virtual int Run(FormPeer& main_form) = 0;
  // Modal to the application: error icon, one OK button; the text is shown as it is, never as markup.
  virtual void ShowErrorBox(const std::string& text, const std::string& caption) = 0;
};

// The build's backend. argc and argv are handed to the toolkit.
std::unique_ptr<Backend> CreateDefaultBackend(int& argc, char** argv);

// Forwards every call to the backend it owns; a test overrides only what it intercepts.
class BackendWrapper : public Backend {
 public:
  explicit BackendWrapper(std::unique_ptr<Backend> target) : target_(std::move(target)) {}

  std::string ExecutablePath() override { return target_->ExecutablePath(); }
  std::string LowerCaseAfterFirst(const std::string& text) override {
    return target_->LowerCaseAfterFirst(text);
  }
  void SetApplication(const std::string& title, const std::string& icon_resource,
                      const TVersionInfo& version) override {
    target_->SetApplication(title, icon_resource, version);
  }
  std::unique_ptr<FormPeer> CreateFormPeer(EventHandler on_close) override {
    return target_->CreateFormPeer(std::move(on_close));
  }
  std::unique_ptr<Peer> CreateControlPeer(TControlKind kind, FormPeer& parent,
                                          EventHandler on_press) override {
    return target_->CreateControlPeer(kind, parent, std::move(on_press));
  }
  int Run(FormPeer& main_form) override { return target_->Run(main_form); }
  void ShowErrorBox(const std::string& text, const std::string& caption) override {
    target_->ShowErrorBox(text, caption);
  }

 private:
  std::unique_ptr<Backend> target_;
};

}  // namespace kalmora::ui
