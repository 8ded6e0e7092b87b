// Runs one convert handler on bytes in a file, the way the engine would, and
// collects what it did. Every run checks that the handler gave back all the
// memory it took.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/format_table.h"
#include "platform/faults.h"
#include "support/support.h"

struct HandlerRun {
  int32_t result = -1;
  int32_t messageId = 0;  // JobState.errorMessageId afterwards
  Bytes output;
  RecordingShell shell;
  int64_t reads = 0;        // Read calls the handler made
  int64_t opens = 0;        // Open and DupFileHandle calls the handler made
  int64_t allocations = 0;  // AllocVec calls the handler made
};

struct HandlerSetup {
  RecordingShell shell;
  std::optional<FaultPlan> faults;  // armed once the engine's files are open
  int64_t failAllocation = -1;      // FailAllocationAt index for the call
};

// Writes input to inputName in the current directory, sets JobState as the
// engine would, and calls convert with the input and a fresh output file.
HandlerRun RunHandler(ConvertHandler convert, const std::string& inputName, const Bytes& input,
                      HandlerSetup setup = {});

// Runs convert with its k-th allocation failing, for k = 0, 1, ... until a
// run no longer reaches the failing allocation; check sees each failed run.
// Returns the number of allocations a full run makes.
int64_t ForEachAllocationFailure(ConvertHandler convert, const std::string& inputName, const Bytes& input,
                                 const std::function<void(int64_t index, const HandlerRun& run)>& check);

// Sets ZlibAvailable for a scope and restores it afterwards.
struct ZlibAvailability {
  explicit ZlibAvailability(bool available);
  ~ZlibAvailability();
  bool saved;
};
