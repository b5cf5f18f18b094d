#pragma once

// What the Win32 backend shows of itself: the native window behind a control or a form, for tests that
// drive and inspect the real window.

#include "platform/ui.h"
#include "platform/win32/Win32Api.h"

namespace kalmora::ui {

// The window class of every form; the form's own class name, as the platform's class library names it.
inline constexpr char kFormClassName[] = "TForm1";

// The window behind a peer; nullptr when another backend made it or it is gone.
HWND NativeWindow(Peer& peer);

}  // namespace kalmora::ui
