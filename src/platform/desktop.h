// What a program of the user's desktop session asks of the system beyond its
// icon: message boxes, opening a file or address with its associated
// program, a name held once per session, and a command run out of sight.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fernwick::platform {

// Points standard input, output and error at the null device where the
// process was not given a usable one (a Windows GUI program started without
// them), so that writes to them go nowhere instead of into a file opened
// later under the same handle. Call first thing.
void EnsureStandardStreams();

// Styles of ShowMessageBox (the Windows MB_ICON* values).
inline constexpr int kMessageBoxError = 16;
inline constexpr int kMessageBoxInfo = 64;

// Shows a modal message box with one OK button and no owner window; returns
// when the user has closed it. Linux: writes the box to standard error.
void ShowMessageBox(std::string_view title, std::string_view text, int style);

// Starts the shell's opener ("explorer" on Windows, "xdg-open" on Linux) with
// `target`, a path or URL, as its one argument, without waiting. Failures are
// ignored.
void OpenWithShell(const std::string& target);

// Claims `name` for this process in the user's session (Windows: the named
// mutex "Local\<name>"; Linux: a lock file in the user's runtime folder) and
// keeps it until the process ends. True when another holder already had it;
// false when this process now holds it or the claim could not be made.
bool SessionNameTaken(std::string_view name);

struct HiddenRun {
  int exit_code = 0;
  std::string output;  // standard output and error, as they came, in UTF-8
};

// Runs `argv` without any window, waits for its end and collects its output.
// A bare program name is taken from the system folder on Windows and looked
// up in PATH on Linux. An error when it could not start.
base::Result<HiddenRun> RunHidden(const std::vector<std::string>& argv);

}  // namespace fernwick::platform
