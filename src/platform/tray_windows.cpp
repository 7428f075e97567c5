// The notification-area icon on the Shell: a hidden top-level window of ours
// owns the icon (Shell_NotifyIconW) and shows the menu (TrackPopupMenuEx) when
// the icon is clicked. Other threads change the state under a lock and post
// a message; only the window's thread talks to the Shell.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace fernwick::platform {
namespace {

constexpr UINT kIconCallback = WM_APP + 1;  // the Shell's notifications about our icon
constexpr UINT kApply = WM_APP + 2;         // icon or tooltip changed
constexpr UINT kQuit = WM_APP + 3;
constexpr UINT kIconId = 1;
constexpr UINT kFirstCommand = 100;   // menu command of item 1
constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED, newer than our API level
constexpr wchar_t kWindowClass[] = L"NorvaneFernwickTrayWindow";

// The small-icon size for the window's screen: per monitor where Windows
// knows it (10 and later), else the system's.
int SmallIconSize(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto dpi_for_window = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
  auto metrics_for_dpi = reinterpret_cast<GetSystemMetricsForDpiFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetSystemMetricsForDpi")));
  if (dpi_for_window != nullptr && metrics_for_dpi != nullptr) {
    if (const UINT dpi = dpi_for_window(hwnd); dpi != 0) {
      if (const int size = metrics_for_dpi(SM_CXSMICON, dpi); size > 0) return size;
    }
  }
  const int size = GetSystemMetrics(SM_CXSMICON);
  return size > 0 ? size : 16;
}

std::uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// An icon of `size` pixels from the ICO file `ico`: its smallest image at
// least that big (else its biggest), scaled by the system. Null when the
// file is damaged.
HICON IconFromIcoFile(std::string_view ico, int size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(ico.data());
  if (ico.size() < 6 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1 || bytes[3] != 0) {
    return nullptr;
  }
  const std::size_t count = bytes[4] | (bytes[5] << 8);
  if (ico.size() < 6 + 16 * count) return nullptr;
  const unsigned char* best = nullptr;
  int best_size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* entry = bytes + 6 + 16 * i;
    const int width = entry[0] == 0 ? 256 : entry[0];
    const bool fits = width >= size;
    const bool best_fits = best_size >= size;
    if (best == nullptr || (fits && (!best_fits || width < best_size)) ||
        (!fits && !best_fits && width > best_size)) {
      best = entry;
      best_size = width;
    }
  }
  if (best == nullptr) return nullptr;
  const std::uint32_t length = Le32(best + 8);
  const std::uint32_t offset = Le32(best + 12);
  if (offset > ico.size() || length > ico.size() - offset) return nullptr;
  // The image data of an ICO entry is what a RT_ICON resource holds.
  return CreateIconFromResourceEx(const_cast<PBYTE>(bytes + offset), length, TRUE, 0x00030000, size,
                                  size, LR_DEFAULTCOLOR);
}

// Menu titles are shown literally: "&" would otherwise mark a mnemonic.
std::wstring MenuText(const std::string& title) {
  std::wstring out;
  for (wchar_t c : Widen(title)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

class WindowsTrayIcon : public TrayIcon {
 public:
  ~WindowsTrayIcon() override {
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  void SetIcon(std::string_view ico) override {
    {
      std::lock_guard lock(mu_);
      ico_ = ico;
    }
    Post(kApply);
  }

  void SetTooltip(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      tooltip_ = Widen(text);
    }
    Post(kApply);
  }

  TrayItem AddItem(std::string_view title, std::string_view) override {
    std::lock_guard lock(mu_);
    items_.push_back({false, std::string(title), true});
    return static_cast<TrayItem>(items_.size());
  }

  void AddSeparator() override {
    std::lock_guard lock(mu_);
    items_.push_back({true, "", false});
  }

  void SetTitle(TrayItem item, std::string_view title) override {
    std::lock_guard lock(mu_);
    if (Item* it = Find(item)) it->title = title;
  }

  void SetEnabled(TrayItem item, bool enabled) override {
    std::lock_guard lock(mu_);
    if (Item* it = Find(item)) it->enabled = enabled;
  }

  base::Status Run(Handlers handlers) override {
    handlers_ = std::move(handlers);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &WindowsTrayIcon::WndProc;
    cls.hInstance = instance;
    cls.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return base::Fail(WindowsError("register the tray window class", GetLastError()));
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Top-level (not message-only), or the Shell's TaskbarCreated would not reach it.
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"Norvane Fernwick", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, instance, this);
    if (hwnd == nullptr) return base::Fail(WindowsError("create the tray window", GetLastError()));
    bool quit_early = false;
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
      quit_early = quit_;
    }
    Apply();
    if (handlers_.on_ready) handlers_.on_ready();
    if (quit_early) PostMessageW(hwnd, kQuit, 0, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (handlers_.on_exit) handlers_.on_exit();
    return {};
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      quit_ = true;
    }
    Post(kQuit);
  }

 private:
  struct Item {
    bool separator = false;
    std::string title;
    bool enabled = true;
  };

  Item* Find(TrayItem item) {
    if (item < 1 || item > static_cast<TrayItem>(items_.size())) return nullptr;
    return &items_[static_cast<std::size_t>(item - 1)];
  }

  void Post(UINT message) {
    std::lock_guard lock(mu_);
    if (hwnd_ != nullptr) PostMessageW(hwnd_, message, 0, 0);
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsTrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->Handle(hwnd, message, wparam, lparam);
  }

  LRESULT Handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kApply:
        Apply();
        return 0;
      case kIconCallback:
        switch (LOWORD(lparam)) {
          case WM_LBUTTONUP:
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            ShowMenu(hwnd);
        }
        return 0;
      case kQuit:
        DestroyWindow(hwnd);
        return 0;
      case WM_DISPLAYCHANGE:
      case WM_SETTINGCHANGE:
      case kDpiChanged:
        icon_size_ = 0;  // made again for the new size
        Apply();
        break;
      case WM_ENDSESSION:
        if (wparam) DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY: {
        NOTIFYICONDATAW nid = Base(hwnd);
        if (added_) Shell_NotifyIconW(NIM_DELETE, &nid);
        added_ = false;
        {
          std::lock_guard lock(mu_);
          hwnd_ = nullptr;
        }
        PostQuitMessage(0);
        return 0;
      }
      default:
        if (message == taskbar_created_ && taskbar_created_ != 0) {
          // Explorer started again: our icon is gone from its list.
          added_ = false;
          Apply();
          return 0;
        }
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  NOTIFYICONDATAW Base(HWND hwnd) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    return nid;
  }

  // Puts the current icon and tooltip on screen (window thread only).
  void Apply() {
    std::string_view ico;
    std::wstring tooltip;
    HWND hwnd;
    {
      std::lock_guard lock(mu_);
      ico = ico_;
      tooltip = tooltip_;
      hwnd = hwnd_;
    }
    if (hwnd == nullptr || ico.empty()) return;
    HICON old = nullptr;
    const int size = SmallIconSize(hwnd);
    if (ico.data() != icon_source_.data() || size != icon_size_ || icon_ == nullptr) {
      if (HICON made = IconFromIcoFile(ico, size)) {
        old = icon_;
        icon_ = made;
        icon_source_ = ico;
        icon_size_ = size;
      }
    }
    NOTIFYICONDATAW nid = Base(hwnd);
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    nid.uCallbackMessage = kIconCallback;
    nid.hIcon = icon_;
    const std::size_t n = std::min(tooltip.size(), std::size(nid.szTip) - 1);
    std::memcpy(nid.szTip, tooltip.data(), n * sizeof(wchar_t));
    nid.szTip[n] = L'\0';
    if (added_) added_ = Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (!added_) added_ = Shell_NotifyIconW(NIM_ADD, &nid);
    if (old != nullptr) DestroyIcon(old);
  }

  void ShowMenu(HWND hwnd) {
    std::vector<Item> items;
    {
      std::lock_guard lock(mu_);
      items = items_;
    }
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING | (items[i].enabled ? MF_ENABLED : MF_GRAYED),
                    kFirstCommand + i, MenuText(items[i].title).c_str());
      }
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is in front.
    SetForegroundWindow(hwnd);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x, at.y,
        hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= kFirstCommand && chosen < kFirstCommand + items.size() && handlers_.on_click) {
      handlers_.on_click(static_cast<TrayItem>(chosen - kFirstCommand + 1));
    }
  }

  std::mutex mu_;  // guards what other threads change: the state below and hwnd_
  std::string_view ico_;
  std::wstring tooltip_;
  std::vector<Item> items_;
  HWND hwnd_ = nullptr;
  bool quit_ = false;

  // The window thread's own.
  Handlers handlers_;
  UINT taskbar_created_ = 0;
  bool added_ = false;
  HICON icon_ = nullptr;
  std::string_view icon_source_;
  int icon_size_ = 0;
};

}  // namespace

std::unique_ptr<TrayIcon> NewTrayIcon() { return std::make_unique<WindowsTrayIcon>(); }

}  // namespace fernwick::platform
