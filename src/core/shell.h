// The services through which the engine and the format handlers talk to the
// user. The command line, the desktop window and the tests each implement
// them; the engine only ever sees this interface.
#pragma once

#include <cstdint>
#include <string>

// The entries of the "Output" chooser: the ISO alone, or the ISO and then a
// CSO of it.
constexpr int32_t OUTPUT_ISO = 0;
constexpr int32_t OUTPUT_CSO = 1;

struct ShellServices {
  virtual ~ShellServices() = default;

  // Calls nest; only the outermost pair has an effect.
  virtual void SetBusy(bool busy) = 0;
  // Shows level out of max; both fit 31 bits.
  virtual void UpdateProgress(int32_t level, int32_t max) = 0;
  // True when the user asked to stop since the last call. Called once per
  // sector or block, so it must be cheap when nothing is pending.
  virtual bool CheckStop() = 0;
  // code 0 shows nothing; message is a GetString text or null, in which case
  // the system's description of code is shown.
  virtual void ShowError(int32_t code, const char* message) = 0;
  // True for the first button ("Yes"); a question that cannot be asked is "No".
  virtual bool AskYesNo(int32_t messageId) = 0;
  // OUTPUT_ISO or OUTPUT_CSO, the entries of the "Output" chooser.
  virtual int32_t OutputChoice() = 0;
  // 0 "Default", 1..9 "Level 1".."Level 9".
  virtual int32_t LevelChoice() = 0;
  // Flash the screen: a job failed for any reason but a stop.
  virtual void DisplayBeep() = 0;
  // Asks for the password of a protected image (not echoed, never kept) and
  // puts it, as UTF-8, into password; false when there is no one to ask,
  // which is all a shell that never asks need say.
  virtual bool AskPassword(std::string& /*password*/) { return false; }
};

// The window record the engine and handlers pass on; they never look inside.
// (The desktop program's own window record is gui::MainWindow, one of the
// shells behind it.)
using ShellWindow = ShellServices;

inline void SetBusy(ShellWindow* window, bool busy) { window->SetBusy(busy); }
inline void UpdateProgress(ShellWindow* window, int32_t level, int32_t max) { window->UpdateProgress(level, max); }
inline bool CheckStop(ShellWindow* window) { return window->CheckStop(); }
inline void ShowError(ShellWindow* window, int32_t code, const char* message) { window->ShowError(code, message); }
inline bool AskYesNo(ShellWindow* window, int32_t messageId) { return window->AskYesNo(messageId); }
inline void DisplayBeep(ShellWindow* window) { window->DisplayBeep(); }
