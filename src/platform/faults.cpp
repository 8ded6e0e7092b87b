/*
 * Counts file operations and picks the ones that fail, come back short or end the process.
 * ArmFaults stores the plan and clears the counts before it sets armed, and FaultHit and
 * FaultShortRead return false while armed is false. The two signal hooks work apart from armed,
 * each with its own countdown.
 */
#include "platform/faults.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<bool> armed{false};
FaultPlan plan;
std::atomic<int64_t> counts[4];
std::atomic<int64_t> readCount{0};
std::atomic<int64_t> total{0};
std::atomic<int> renameSignal{0};
std::atomic<int64_t> renamesLeft{0};
std::atomic<int> writeSignal{0};
std::atomic<int64_t> writesLeft{0};
}  // namespace

void ArmFaults(const FaultPlan& newPlan) {
  plan = newPlan;
  for (auto& c : counts) c = 0;
  readCount = 0;
  total = 0;
  armed = true;
}

void DisarmFaults() { armed = false; }

int64_t FaultCount(FaultKind kind) { return counts[static_cast<int>(kind)].load(); }

int64_t FaultTotal() { return total.load(); }

bool FaultHit(FaultKind kind) {
  // The signal is tested first, so writesLeft moves only while one is set. With a count of 2 the
  // first write leaves 1 and the second reaches 0; exchange(0) switches the hook off before the
  // signal arrives.
  if (kind == FaultKind::Write && writeSignal.load(std::memory_order_relaxed) != 0 && --writesLeft == 0)
    ::raise(writeSignal.exchange(0));
  if (!armed.load(std::memory_order_relaxed)) return false;
  if (total++ == plan.killAt) ::kill(::getpid(), SIGKILL);
  int64_t index = counts[static_cast<int>(kind)]++;
  return index == plan.failAt[static_cast<int>(kind)];
}

bool FaultShortRead() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  // Read calls were already counted by FaultHit; the short read uses its own count.
  return readCount++ == plan.shortReadAt;
}

int32_t FaultError() { return plan.failError; }

void RaiseAfterRename(int signo, int64_t count) {
  // The countdown goes in before the signal number, because a nonzero signal is what makes
  // FaultRenamed count.
  renamesLeft = count;
  renameSignal = signo;
}

void FaultRenamed() {
  if (renameSignal.load(std::memory_order_relaxed) == 0) return;
  if (--renamesLeft == 0) ::raise(renameSignal.exchange(0));
}

void RaiseAtWrite(int signo, int64_t count) {
  writesLeft = count;
  writeSignal = signo;
}
