// Reports what the system knows of a top-level window and its children, for the end-to-end test:
//   kalmora_probe CLASS TITLE          describe it
//   kalmora_probe --close CLASS TITLE  ask it to close, as its frame's close button does
// One tab-separated line for the window, then one per child in z-order (top first). Texts are printed
// with bytes outside printable ASCII as \xNN, so code page 1252 bytes compare exactly. Exit code 1 when no
// such window exists.

#include <cstdio>
#include <string>

#include "platform/win32/Win32Api.h"

namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string TextOf(HWND window) {
  std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::string ClassOf(HWND window) {
  char name[256] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

void PrintChild(HWND parent, HWND child) {
  RECT rect{};
  GetWindowRect(child, &rect);
  POINT origin{rect.left, rect.top};
  ScreenToClient(parent, &origin);
  const LONG_PTR style = GetWindowLongPtrA(child, GWL_STYLE);
  std::string face = "-";
  long height = 0;
  if (const auto font = reinterpret_cast<HFONT>(SendMessageA(child, WM_GETFONT, 0, 0))) {
    LOGFONTA log{};
    if (GetObjectA(font, sizeof log, &log)) {
      face = log.lfFaceName;
      height = log.lfHeight;
    }
  }
  std::printf("child\t%s\t%d\t%d\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%s\t%ld\t%s\n", ClassOf(child).c_str(),
              IsWindowVisible(child) ? 1 : 0, (style & WS_TABSTOP) ? 1 : 0, origin.x, origin.y,
              rect.right - rect.left, rect.bottom - rect.top, (rect.left + rect.right) / 2,
              (rect.top + rect.bottom) / 2, face.c_str(), height, Escaped(TextOf(child)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const bool close = argc == 4 && std::string(argv[1]) == "--close";
  if (argc != 3 && !close) {
    std::fprintf(stderr, "usage: kalmora_probe [--close] CLASS TITLE\n");
    return 2;
  }
  const HWND window = FindWindowA(argv[argc - 2], argv[argc - 1]);
  if (!window) return 1;
  if (close) return PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? 0 : 1;
  RECT outer{};
  GetWindowRect(window, &outer);
  RECT client{};
  GetClientRect(window, &client);
  const LONG_PTR style = GetWindowLongPtrA(window, GWL_STYLE);
  std::string frame;
  if (style & WS_THICKFRAME) frame += "sizeable,";
  if (style & WS_SYSMENU) frame += "sysmenu,";
  if (style & WS_MINIMIZEBOX) frame += "minimize,";
  if (style & WS_MAXIMIZEBOX) frame += "maximize,";
  const auto brush = static_cast<INT_PTR>(GetClassLongPtrA(window, GCLP_HBRBACKGROUND));
  const bool btnface = brush == COLOR_BTNFACE + 1;
  const bool icon = GetClassLongPtrA(window, GCLP_HICON) != 0;
  std::printf("window\t%s\t%d\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%s\t%s\t%s\t%s\n", ClassOf(window).c_str(),
              IsWindowEnabled(window) ? 1 : 0, outer.left, outer.top, outer.right - outer.left,
              outer.bottom - outer.top, client.right, client.bottom, frame.empty() ? "-" : frame.c_str(),
              btnface ? "btnface" : "other", icon ? "icon" : "noicon", Escaped(TextOf(window)).c_str());
  // Direct children only, top of the z-order first.
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    PrintChild(window, child);
  }
  return 0;
}
