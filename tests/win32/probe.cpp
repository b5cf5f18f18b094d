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

// WM_GETTEXT, not GetWindowText: for another process's window that reads only the caption the system
// keeps, which an edit control's text never reaches.
std::string TextOf(HWND window) {
  std::string text(static_cast<std::size_t>(SendMessageA(window, WM_GETTEXTLENGTH, 0, 0)) + 1, '\0');
  const LRESULT length = SendMessageA(window, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                      reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string ClassOf(HWND window) {
  char name[256] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

// Font handles and class data belong to the other process (Wine answers WM_GETFONT from here with 0);
// what is visible is the extent the control's text has in the designed font, to compare with its size,
// and how far its ink reaches.
void PrintChild(HWND parent, HWND child, HDC designed) {
  RECT rect{};
  GetWindowRect(child, &rect);
  POINT origin{rect.left, rect.top};
  ScreenToClient(parent, &origin);
  const LONG_PTR style = GetWindowLongPtrA(child, GWL_STYLE);
  const std::string text = TextOf(child);
  SIZE extent{};
  GetTextExtentPoint32A(designed, text.data(), static_cast<int>(text.size()), &extent);
  // Where the drawn glyphs end: the extent less the blank that the last character's advance leaves.
  long ink = extent.cx;
  ABC last{};
  if (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    if (GetCharABCWidthsA(designed, c, c, &last) && last.abcC > 0) ink -= last.abcC;
  }
  std::printf("child\t%s\t%d\t%d\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ldx%ld\t%ld\t%s\n", ClassOf(child).c_str(),
              IsWindowVisible(child) ? 1 : 0, (style & WS_TABSTOP) ? 1 : 0, origin.x, origin.y,
              rect.right - rect.left, rect.bottom - rect.top, (rect.left + rect.right) / 2,
              (rect.top + rect.bottom) / 2, extent.cx, extent.cy, ink, Escaped(text).c_str());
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
  POINT client_origin{0, 0};
  ClientToScreen(window, &client_origin);
  const LONG_PTR style = GetWindowLongPtrA(window, GWL_STYLE);
  std::string frame;
  if (style & WS_THICKFRAME) frame += "sizeable,";
  if (style & WS_SYSMENU) frame += "sysmenu,";
  if (style & WS_MINIMIZEBOX) frame += "minimize,";
  if (style & WS_MAXIMIZEBOX) frame += "maximize,";
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  std::printf("window\t%s\t%d\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%s\t#%02X%02X%02X\t%ld,%ld\t%s\n",
              ClassOf(window).c_str(), IsWindowEnabled(window) ? 1 : 0, outer.left, outer.top,
              outer.right - outer.left, outer.bottom - outer.top, client.right, client.bottom,
              frame.empty() ? "-" : frame.c_str(), GetRValue(face), GetGValue(face), GetBValue(face),
              client_origin.x, client_origin.y, Escaped(TextOf(window)).c_str());
  const HDC dc = GetDC(nullptr);
  const HFONT designed =
      CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
  const HGDIOBJ previous = SelectObject(dc, designed);
  // Direct children only, top of the z-order first.
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    PrintChild(window, child, dc);
  }
  SelectObject(dc, previous);
  DeleteObject(designed);
  ReleaseDC(nullptr, dc);
  return 0;
}
