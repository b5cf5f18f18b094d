#include "platform/win32ui/UiWin32.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kalmora::ui {
namespace {

// A window this program created; destroyed with its owner unless the system has destroyed it first.
class WindowHandle {
 public:
  WindowHandle() = default;
  explicit WindowHandle(HWND window) : window_(window) {}
  WindowHandle(const WindowHandle&) = delete;
  WindowHandle& operator=(const WindowHandle&) = delete;
  ~WindowHandle() {
    if (window_) DestroyWindow(window_);
  }

  HWND get() const { return window_; }
  // The system destroyed it (with its parent, or by a close).
  void Forget() { window_ = nullptr; }
  void Reset(HWND window) {
    if (window_) DestroyWindow(window_);
    window_ = window;
  }

 private:
  HWND window_ = nullptr;
};

class FontHandle {
 public:
  FontHandle() = default;
  explicit FontHandle(HFONT font) : font_(font) {}
  FontHandle(const FontHandle&) = delete;
  FontHandle& operator=(const FontHandle&) = delete;
  ~FontHandle() { Reset(nullptr); }

  HFONT get() const { return font_; }
  void Reset(HFONT font) {
    if (font_) DeleteObject(font_);
    font_ = font;
  }

 private:
  HFONT font_ = nullptr;
};

// A window's client device context with a font selected into it, restored and released at the end.
class FontDc {
 public:
  FontDc(HWND window, HFONT font) : window_(window), dc_(GetDC(window)) {
    if (dc_ && font) previous_ = SelectObject(dc_, font);
  }
  FontDc(const FontDc&) = delete;
  FontDc& operator=(const FontDc&) = delete;
  ~FontDc() {
    if (!dc_) return;
    if (previous_) SelectObject(dc_, previous_);
    ReleaseDC(window_, dc_);
  }

  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
  HGDIOBJ previous_ = nullptr;
};

class WindowClass {
 public:
  WindowClass() = default;
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;
  ~WindowClass() {
    if (registered_) UnregisterClassA(kFormClassName, GetModuleHandleA(nullptr));
  }

  // Registers on first use; a class that another backend in this process registered is taken as it is.
  bool Ensure(WNDPROC procedure, HICON icon) {
    if (registered_) return true;
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.hIcon = icon;
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    window_class.lpszClassName = kFormClassName;
    registered_ = RegisterClassExA(&window_class) != 0;
    return registered_ || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }

 private:
  bool registered_ = false;
};

class Win32ControlPeer;

// What a native window's peer offers the backend's own code.
class NativePeer {
 public:
  virtual ~NativePeer() = default;
  virtual HWND Window() const = 0;
};

// What every peer shares: one native window, its bounds, visibility, text and measure. The derived peer
// makes the window once its own members exist and destroys it while they still do, since the window's
// messages reach them.
template <class Base>
class Win32Peer : public Base, public NativePeer {
 public:
  HWND Window() const override { return window_.get(); }
  // The system destroyed the window (with its parent, or by a close).
  void Forget() { window_.Forget(); }

  void SetBounds(int left, int top, int width, int height) override {
    if (Window()) SetWindowPos(Window(), nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void SetVisible(bool visible) override {
    if (Window()) ShowWindow(Window(), visible ? SW_SHOW : SW_HIDE);
  }
  void SetText(const std::string& text) override {
    if (Window()) SetWindowTextA(Window(), text.c_str());
  }
  void MeasureText(const std::string& text, int& width, int& height) override {
    width = 0;
    height = 0;
    if (!Window()) return;
    FontDc dc(Window(), TextFont());
    SIZE size{};
    if (dc.get() && GetTextExtentPoint32A(dc.get(), text.data(), static_cast<int>(text.size()), &size)) {
      width = size.cx;
      height = size.cy;
    }
  }

 protected:
  void Attach(HWND window) { window_.Reset(window); }
  void Destroy() { window_.Reset(nullptr); }
  virtual HFONT TextFont() const = 0;

 private:
  WindowHandle window_;
};

HWND NativeOf(Peer& peer) {
  auto* native = dynamic_cast<NativePeer*>(&peer);
  return native ? native->Window() : nullptr;
}

class Win32FormPeer final : public Win32Peer<FormPeer> {
 public:
  explicit Win32FormPeer(EventHandler on_close) : on_close_(std::move(on_close)) {
    Attach(CreateWindowExA(0, kFormClassName, "", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                           GetModuleHandleA(nullptr), this));
  }
  // Destroying the peer is no close to report; the font outlives the window and its children.
  ~Win32FormPeer() override {
    on_close_ = nullptr;
    Destroy();
  }

  HFONT Font() const { return font_.get(); }
  void SetMain(bool main) { main_ = main; }

  void SetFont(const TFont& font) override {
    font_.Reset(CreateFontA(font.height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                            DEFAULT_PITCH | FF_DONTCARE, font.name.c_str()));
    for (Win32ControlPeer* child : children_) ApplyFont(*child);
  }
  void SetStandardFrame() override {
    if (!Window()) return;
    const LONG_PTR style = GetWindowLongPtrA(Window(), GWL_STYLE);
    SetWindowLongPtrA(Window(), GWL_STYLE, (style & ~WS_POPUP) | WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN);
    SetWindowPos(Window(), nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }
  void SetTabOrder(const std::vector<Peer*>& order) override;
  // Deferred to the message loop, so that a click handler that closes the window returns first.
  void Close() override {
    if (Window()) PostMessageA(Window(), WM_CLOSE, 0, 0);
  }

  void Adopt(Win32ControlPeer& child);
  void Release(Win32ControlPeer& child) { std::erase(children_, &child); }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

 protected:
  HFONT TextFont() const override { return Font(); }

 private:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void OnCommand(WPARAM wparam, LPARAM lparam);
  void OnActivate(WPARAM wparam);
  void OnSetFocus();
  void OnNcDestroy();
  void ApplyFont(Win32ControlPeer& child);

  FontHandle font_;
  EventHandler on_close_;
  std::vector<Win32ControlPeer*> children_;
  HWND focus_ = nullptr;
  bool main_ = false;
};

HWND CreateControlWindow(TControlKind kind, HWND parent, int id) {
  const char* window_class = "STATIC";
  DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
  DWORD ex_style = 0;
  switch (kind) {
    case TControlKind::kButton:
      window_class = "BUTTON";
      style |= BS_PUSHBUTTON;
      break;
    case TControlKind::kLabel:
      // Sized to its text: no wrapping, and "&" is text, so the measured width is the drawn one.
      style |= SS_LEFTNOWORDWRAP | SS_NOPREFIX;
      break;
    case TControlKind::kMemo:
      window_class = "EDIT";
      style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
      ex_style = WS_EX_CLIENTEDGE;
      break;
  }
  return CreateWindowExA(ex_style, window_class, "", style, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr),
                         nullptr);
}

class Win32ControlPeer final : public Win32Peer<Peer> {
 public:
  Win32ControlPeer(TControlKind kind, Win32FormPeer& parent, int id, EventHandler on_press)
      : kind_(kind), parent_(parent), on_press_(std::move(on_press)) {
    Attach(CreateControlWindow(kind, parent.Window(), id));
    parent_.Adopt(*this);
  }
  ~Win32ControlPeer() override {
    parent_.Release(*this);
    Destroy();
  }

  TControlKind Kind() const { return kind_; }
  void Press() {
    if (on_press_) on_press_();
  }

 protected:
  HFONT TextFont() const override { return parent_.Font(); }

 private:
  TControlKind kind_;
  Win32FormPeer& parent_;
  EventHandler on_press_;
};

void Win32FormPeer::Adopt(Win32ControlPeer& child) {
  children_.push_back(&child);
  ApplyFont(child);
}

void Win32FormPeer::ApplyFont(Win32ControlPeer& child) {
  if (child.Window() && Font())
    SendMessageA(child.Window(), WM_SETFONT, reinterpret_cast<WPARAM>(Font()), TRUE);
}

// Focus follows the z-order among WS_TABSTOP children, which IsDialogMessage walks.
void Win32FormPeer::SetTabOrder(const std::vector<Peer*>& order) {
  for (Win32ControlPeer* child : children_) {
    if (!child->Window()) continue;
    const bool stop = std::find(order.begin(), order.end(), child) != order.end();
    const LONG_PTR style = GetWindowLongPtrA(child->Window(), GWL_STYLE);
    SetWindowLongPtrA(child->Window(), GWL_STYLE, stop ? (style | WS_TABSTOP) : (style & ~WS_TABSTOP));
  }
  HWND previous = HWND_TOP;
  for (Peer* peer : order) {
    const HWND window = NativeOf(*peer);
    if (!window) continue;
    SetWindowPos(window, previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    previous = window;
  }
}

// The window procedure only dispatches; the peer rides in the window's user data from WM_NCCREATE on.
LRESULT CALLBACK Win32FormPeer::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lparam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32FormPeer*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (!self) return DefWindowProcA(window, message, wparam, lparam);
  return self->HandleMessage(window, message, wparam, lparam);
}

LRESULT Win32FormPeer::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      OnCommand(wparam, lparam);
      return 0;
    case WM_ACTIVATE:
      OnActivate(wparam);
      break;
    case WM_SETFOCUS:
      OnSetFocus();
      return 0;
    case WM_DESTROY:
      if (on_close_) on_close_();
      if (main_) PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrA(window, GWLP_USERDATA, 0);
      OnNcDestroy();
      return 0;
    default:
      break;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

void Win32FormPeer::OnCommand(WPARAM wparam, LPARAM lparam) {
  if (HIWORD(wparam) != BN_CLICKED || !lparam) return;
  const HWND source = reinterpret_cast<HWND>(lparam);
  for (Win32ControlPeer* child : children_) {
    if (child->Window() == source && child->Kind() == TControlKind::kButton) {
      child->Press();
      return;
    }
  }
}

// The focused control is kept across deactivation and given back on return, as a dialog does.
void Win32FormPeer::OnActivate(WPARAM wparam) {
  if (LOWORD(wparam) != WA_INACTIVE) return;
  const HWND focus = GetFocus();
  if (focus && IsChild(Window(), focus)) focus_ = focus;
}

void Win32FormPeer::OnSetFocus() {
  HWND target = focus_;
  if (!target || !IsWindow(target) || !IsChild(Window(), target) || !IsWindowVisible(target)) {
    target = GetNextDlgTabItem(Window(), nullptr, FALSE);
  }
  if (target) SetFocus(target);
}

// The children are gone with the window; their peers must not destroy them again.
void Win32FormPeer::OnNcDestroy() {
  for (Win32ControlPeer* child : children_) child->Forget();
  Forget();
  focus_ = nullptr;
}

class Win32Backend final : public Backend {
 public:
  // Code page 1252 letters too, as the platform's own lower-casing knows them.
  std::string LowerCaseAfterFirst(const std::string& text) override {
    std::string name = text;
    if (name.size() > 1) CharLowerBuffA(name.data() + 1, static_cast<DWORD>(name.size() - 1));
    return name;
  }

  std::string ExecutablePath() override {
    std::string path(MAX_PATH, '\0');
    for (;;) {
      const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (length == 0) return {};
      // A full buffer may mean a truncated path.
      if (length < path.size()) {
        path.resize(length);
        return path;
      }
      path.resize(path.size() * 2);
    }
  }

  // The title is only the error box's caption, which the portable side hands in.
  void SetApplication(const std::string&, const std::string& icon_resource, const TVersionInfo&) override {
    // A resource icon is shared by the system and never destroyed.
    icon_ = LoadIconA(GetModuleHandleA(nullptr), icon_resource.c_str());
  }

  std::unique_ptr<FormPeer> CreateFormPeer(EventHandler on_close) override {
    window_class_.Ensure(&Win32FormPeer::Procedure, icon_);
    return std::make_unique<Win32FormPeer>(std::move(on_close));
  }

  std::unique_ptr<Peer> CreateControlPeer(TControlKind kind, FormPeer& parent,
                                          EventHandler on_press) override {
    auto* form = dynamic_cast<Win32FormPeer*>(&parent);
    if (!form) return nullptr;
    return std::make_unique<Win32ControlPeer>(kind, *form, ++last_control_id_, std::move(on_press));
  }

  int Run(FormPeer& main_form) override {
    auto* form = dynamic_cast<Win32FormPeer*>(&main_form);
    if (!form || !form->Window()) return 0;
    form->SetMain(true);
    main_window_ = form->Window();
    ShowWindow(main_window_, SW_SHOWDEFAULT);
    UpdateWindow(main_window_);
    MSG message{};
    int code = 0;
    for (;;) {
      const BOOL got = GetMessageA(&message, nullptr, 0, 0);
      if (got == 0) {
        code = static_cast<int>(message.wParam);
        break;
      }
      if (got < 0) break;
      // Tab, Shift+Tab, Space and arrows move and press as in a dialog.
      if (IsWindow(main_window_) && IsDialogMessageA(main_window_, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    main_window_ = nullptr;
    return code;
  }

  // Owned by the main window while it lives, so the application's window is disabled under it; without
  // one, task-modal disables every top-level window of the thread.
  void ShowErrorBox(const std::string& text, const std::string& caption) override {
    const HWND owner = main_window_ && IsWindow(main_window_) ? main_window_ : nullptr;
    MessageBoxA(owner, text.c_str(), caption.c_str(),
                MB_ICONERROR | MB_OK | (owner ? MB_APPLMODAL : MB_TASKMODAL));
  }

 private:
  HICON icon_ = nullptr;
  WindowClass window_class_;
  HWND main_window_ = nullptr;
  int last_control_id_ = 100;
};

}  // namespace

HWND NativeWindow(Peer& peer) { return NativeOf(peer); }

std::unique_ptr<Backend> CreateDefaultBackend(int&, char**) { return std::make_unique<Win32Backend>(); }

}  // namespace kalmora::ui
