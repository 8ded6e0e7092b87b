// Fault injection for tests: make the n-th file operation of a kind fail, or
// come back short, as a real file system might. Counting starts when a plan
// is armed; index -1 disables a kind. Only tests arm plans.
#pragma once

#include <cstdint>

enum class FaultKind { Read, Write, Seek, Open };

struct FaultPlan {
  int64_t failAt[4] = {-1, -1, -1, -1};  // by FaultKind
  int32_t failError = 0;                 // error number for a failed call; 0 means 212
  int64_t shortReadAt = -1;              // this read returns half of what it would
  // The process is killed (SIGKILL) at this operation, counting every kind
  // together, as a power cut or the OOM killer would end it.
  int64_t killAt = -1;
};

void ArmFaults(const FaultPlan& plan);
void DisarmFaults();
// How many operations of a kind ran since the plan was armed.
int64_t FaultCount(FaultKind kind);
// Operations of every kind since the plan was armed.
int64_t FaultTotal();

// Used by the file layer: true when this call of the kind must fail.
bool FaultHit(FaultKind kind);
bool FaultShortRead();
int32_t FaultError();

// A stop at the moment an output took its final name, which no timing can
// hit reliably: the signal signo is raised right after the count-th rename
// (counted from 1 since this call) that succeeded. signo 0 disables it. The
// command line arms it from VELLUMIX_TEST_RAISE_AFTER_RENAME, for its tests.
void RaiseAfterRename(int signo, int64_t count);
// Used by the file layer after each rename that succeeded.
void FaultRenamed();
// A stop in the middle of a pass, at a write no timing can pick: signo is
// raised as the count-th write (counted from 1 since this call) begins. The
// command line arms it from VELLUMIX_TEST_RAISE_AT_WRITE.
void RaiseAtWrite(int signo, int64_t count);
