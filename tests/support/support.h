// Test support: a recording shell, a scratch directory per test, and small
// file helpers. Fixtures are built in code from the format descriptions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/shell.h"

using Bytes = std::vector<uint8_t>;

// Records every service call and answers from its settings.
struct RecordingShell final : ShellServices {
  struct Progress {
    int32_t level, max;
    bool operator==(const Progress&) const = default;
  };
  struct Error {
    int32_t code;
    std::string message;  // "<null>" when none was given
  };

  int32_t outputChoice = 0;
  int32_t levelChoice = 0;
  bool answerYes = false;
  int64_t stopAtCheck = -1;  // CheckStop returns true from this call on (0 = first)

  int busy = 0;
  int busyCalls = 0;
  int64_t checks = 0;
  int beeps = 0;
  std::vector<Progress> progress;
  std::vector<Error> errors;
  std::vector<int32_t> questions;
  std::vector<std::string> passwords;  // answers to AskPassword, one a call; none: it cannot ask
  int passwordQuestions = 0;

  void SetBusy(bool on) override {
    busy += on ? 1 : -1;
    ++busyCalls;
  }
  void UpdateProgress(int32_t level, int32_t max) override { progress.push_back({level, max}); }
  bool CheckStop() override { return stopAtCheck >= 0 && checks++ >= stopAtCheck; }
  void ShowError(int32_t code, const char* message) override {
    if (code != 0) errors.push_back({code, message != nullptr ? message : "<null>"});
  }
  bool AskYesNo(int32_t id) override {
    questions.push_back(id);
    return answerYes;
  }
  int32_t OutputChoice() override { return outputChoice; }
  int32_t LevelChoice() override { return levelChoice; }
  void DisplayBeep() override { ++beeps; }
  bool AskPassword(std::string& password) override {
    if (passwordQuestions >= static_cast<int>(passwords.size())) return false;
    password = passwords[static_cast<size_t>(passwordQuestions++)];
    return true;
  }
};

// A fresh directory per test, made current for the test's duration and
// removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

void WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);
bool Exists(const std::string& path);
Bytes RandomBytes(size_t n, uint32_t seed);
// Bytes that compress well but are not all alike.
Bytes TextBytes(size_t n, uint32_t seed);

// A raw 2352-byte CD sector: sync, BCD address header for lba (with the
// 150-sector lead-in), mode byte, then the payload (2048 bytes at 16 for
// Mode 1, at 24 for Mode 2 Form 1 after an 8-byte subheader).
Bytes RawSector(uint32_t lba, uint8_t mode, const Bytes& payload);
// A 2048-byte payload whose bytes tell which sector it is.
Bytes SectorPayload(uint32_t index, uint32_t size = 2048);

// Independent raw inflate of a whole buffer (zlib's own one-shot API).
Bytes RawInflate(const uint8_t* data, size_t length, size_t capacity);
// Deflates data for fixtures: windowBits -15 for raw deflate, 15 for the
// zlib wrapper; the stream is ended with flush and may start from a preset
// dictionary.
Bytes DeflateWith(const Bytes& data, int level, int windowBits, int flush = 4 /* Z_FINISH */,
                  const Bytes* dictionary = nullptr);
// Raw-deflated buffer at a level, for fixtures.
Bytes RawDeflate(const Bytes& data, int level = 6);
Bytes ZlibCompress(const Bytes& data, int level = 6);

void AppendLe16(Bytes& b, uint16_t v);
void AppendLe32(Bytes& b, uint32_t v);
void AppendLe64(Bytes& b, uint64_t v);
void AppendBe32(Bytes& b, uint32_t v);
void AppendBe64(Bytes& b, uint64_t v);
void Append(Bytes& b, const Bytes& more);
