/*
 * Runs a convert handler on real files and records its result, output and counts. RunHandler arms
 * the faults only after both files are open and disarms them before closing, so they hit the
 * handler's call alone; ForEachAllocationFailure repeats this with the failure one allocation
 * later each time. JobState, ZlibAvailable and the fault settings are global, so runs must not
 * overlap.
 */
#include "support/handler_run.h"

#include "engine/job.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/libraries.h"

HandlerRun RunHandler(ConvertHandler convert, const std::string& inputName, const Bytes& input, HandlerSetup setup) {
  HandlerRun run;
  run.shell = setup.shell;
  WriteFile(inputName, input);
  const std::string outputName = inputName + ".out";
  FileHandle* in = Open(inputName.c_str(), MODE_OLDFILE);
  FileHandle* out = Open(outputName.c_str(), MODE_NEWFILE);
  EXPECT_NE(in, nullptr);
  EXPECT_NE(out, nullptr);
  if (in == nullptr || out == nullptr) {
    Close(in);
    Close(out);
    return run;
  }
  JobState.inputName = inputName.c_str();
  JobState.errorMessageId = 0;
  // Taken and compared while both files are open, so their handles do not count as kept memory.
  const int64_t live = LiveAllocations();

  ArmFaults(setup.faults.value_or(FaultPlan{}));
  FailAllocationAt(setup.failAllocation);
  run.result = convert(&run.shell, in, out);
  run.allocations = AllocationCount();
  FailAllocationAt(-1);
  run.reads = FaultCount(FaultKind::Read);
  run.opens = FaultCount(FaultKind::Open);
  DisarmFaults();

  run.messageId = JobState.errorMessageId;
  EXPECT_EQ(LiveAllocations(), live) << "the handler kept memory";
  Close(in);
  EXPECT_TRUE(Close(out));
  JobState.inputName = nullptr;
  run.output = ReadFile(outputName);
  return run;
}

int64_t ForEachAllocationFailure(ConvertHandler convert, const std::string& inputName, const Bytes& input,
                                 const std::function<void(int64_t index, const HandlerRun& run)>& check) {
  for (int64_t k = 0;; ++k) {
    HandlerSetup setup;
    setup.failAllocation = k;
    HandlerRun run = RunHandler(convert, inputName, input, setup);
    // A run that made k allocations or fewer never met the failing one.
    if (run.allocations <= k) {
      EXPECT_EQ(run.result, 0) << "a run with every allocation served failed";
      return k;
    }
    check(k, run);
    if (k > 10000) {
      ADD_FAILURE() << "allocation failures never end";
      return k;
    }
  }
}

ZlibAvailability::ZlibAvailability(bool available) : saved(ZlibAvailable) { ZlibAvailable = available; }
ZlibAvailability::~ZlibAvailability() { ZlibAvailable = saved; }
