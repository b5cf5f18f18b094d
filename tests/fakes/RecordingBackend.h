#pragma once

// A window backend with no windows, for the class library's own tests on both builds: it records what
// each peer is asked, and lets a test press a button or close a form by its frame as a user would.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/AsciiCase.h"
#include "platform/ui.h"

namespace kalmora::testing {

template <class Base>
class RecordedPeer : public Base {
 public:
  struct Bounds {
    int left = 0, top = 0, width = 0, height = 0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
  };

  Bounds bounds;
  bool visible = true;
  std::string text;

  void SetBounds(int left, int top, int width, int height) override { bounds = {left, top, width, height}; }
  void SetVisible(bool shown) override { visible = shown; }
  void SetText(const std::string& value) override { text = value; }
  // Seven pixels a byte, 13 high: enough to tell one text's size from another's.
  void MeasureText(const std::string& value, int& width, int& height) override {
    width = 7 * static_cast<int>(value.size());
    height = 13;
  }
};

class RecordedControlPeer final : public RecordedPeer<ui::Peer> {
 public:
  explicit RecordedControlPeer(ui::EventHandler on_press) : on_press_(std::move(on_press)) {}
  void Press() {
    if (on_press_) on_press_();
  }

 private:
  ui::EventHandler on_press_;
};

class RecordedFormPeer final : public RecordedPeer<ui::FormPeer> {
 public:
  explicit RecordedFormPeer(ui::EventHandler on_close) : on_close_(std::move(on_close)) {}

  ui::TFont font;
  bool standard_frame = false;
  std::vector<ui::Peer*> tab_order;
  int close_calls = 0;

  void SetFont(const ui::TFont& value) override { font = value; }
  void SetStandardFrame() override { standard_frame = true; }
  void SetTabOrder(const std::vector<ui::Peer*>& order) override { tab_order = order; }
  // Deferred, as on Windows: the window closes in a later turn of the loop (CloseByFrame).
  void Close() override { ++close_calls; }
  void CloseByFrame() {
    visible = false;
    if (on_close_) on_close_();
  }

 private:
  ui::EventHandler on_close_;
};

class RecordingBackend final : public ui::Backend {
 public:
  struct Box {
    std::string text;
    std::string caption;
  };

  std::string executable_path = "Kalmora.exe";
  std::string title;
  int runs = 0;
  std::vector<Box> boxes;

  std::string ExecutablePath() override { return executable_path; }
  // ASCII only: the character set is the real backends' concern.
  std::string LowerCaseAfterFirst(const std::string& text) override {
    std::string lowered = text;
    for (std::size_t i = 1; i < lowered.size(); ++i) lowered[i] = base::AsciiLower(lowered[i]);
    return lowered;
  }
  void SetApplication(const std::string& value, const std::string&, const ui::TVersionInfo&) override {
    title = value;
  }
  std::unique_ptr<ui::FormPeer> CreateFormPeer(ui::EventHandler on_close) override {
    return std::make_unique<RecordedFormPeer>(std::move(on_close));
  }
  std::unique_ptr<ui::Peer> CreateControlPeer(ui::TControlKind, ui::FormPeer&,
                                              ui::EventHandler on_press) override {
    return std::make_unique<RecordedControlPeer>(std::move(on_press));
  }
  // A loop that ends at once: the tests drive the form between runs.
  int Run(ui::FormPeer&) override {
    ++runs;
    return 0;
  }
  void ShowErrorBox(const std::string& text, const std::string& caption) override {
    boxes.push_back({text, caption});
  }
};

}  // namespace kalmora::testing
