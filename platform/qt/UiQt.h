#pragma once

// What the Qt backend shows of itself: the native widget behind a control or a form, for tests that
// drive and inspect the real window.

#include "platform/ui.h"

class QWidget;

namespace kalmora::ui {

// The widget behind a peer; nullptr when another backend made it or its window is gone.
QWidget* NativeWidget(Peer& peer);

// The client area a standard frame leaves inside the designed outer size at 96 dpi: a 4 px border on
// each side and a 19 px caption.
inline constexpr int kFrameBorder = 4;
inline constexpr int kCaptionHeight = 19;

}  // namespace kalmora::ui
