// The command line's shell services: progress on the terminal, errors on
// stderr, Ctrl-C as the Stop button, and the delete question answered by a
// flag: a partial output is deleted, unless --keep-partial keeps it after a
// failure.
#pragma once

#include <cstdint>
#include <string>

#include "core/shell.h"

enum class Answer { Ask, Yes, No };

struct CliShell final : ShellServices {
  int32_t outputChoice = OUTPUT_ISO;
  int32_t levelChoice = 0;
  Answer answer = Answer::Ask;
  bool quiet = false;
  std::string imageName;        // the image being converted, for messages
  bool partialDeleted = false;  // the last job's partial output went, neither --yes nor --keep-partial given

  void SetBusy(bool busy) override;
  void UpdateProgress(int32_t level, int32_t max) override;
  bool CheckStop() override;
  void ShowError(int32_t code, const char* message) override;
  bool AskYesNo(int32_t messageId) override;
  int32_t OutputChoice() override { return outputChoice; }
  int32_t LevelChoice() override { return levelChoice; }
  void DisplayBeep() override;
  // Asks on the terminal, with its echo off; false without a terminal.
  bool AskPassword(std::string& password) override;
  // "Error: TEXT" for a failure: message (or the job's message id's text,
  // or the description of code), with the format hint of an unsupported
  // image.
  // With a reason recorded (JobState.reason): the message, when there is
  // one, then the reason, without the "Error:" a bare fault text takes.
  std::string ErrorText(int32_t code, const char* message = nullptr) const;
  // "FILE: TEXT": the file the reason names (else the image) and ErrorText,
  // the line "vellumix: " starts.
  std::string FailureLine(int32_t code, const char* message = nullptr) const;
  // Asks on the terminal whether the existing file may be replaced; No when
  // there is no terminal to ask on.
  bool AskOverwrite(const std::string& file);

 private:
  void ClearProgressLine();
  void StartPhase(const std::string& file);

  int busyCount = 0;
  bool showProgress = false;
  bool lineShown = false;
  int pass = 1, passes = 1;    // the job's pass, of how many
  const char* passLabel = "";  // what the pass does: "reading", "compressing"
  int64_t phaseBytes = 0;
  double phaseStart = 0;
  double lastDraw = 0;
};

// Installs the handler of Ctrl-C, SIGTERM and SIGHUP: the first asks the
// running job to stop (its partial output is then deleted without asking),
// a second one removes the temporary output and ends the program at once.
void InstallInterruptHandler();
bool StopRequested();
// The signal that stopped the program, 0 when none did.
int StopSignal();
// For the tests: raises signo as a job cleans up after itself.
void RaiseAtCleanup(int signo);
