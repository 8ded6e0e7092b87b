// Whether this machine lets this user mount a FUSE file system, asked
// without mounting anything: the command line refuses `vellumix mount`
// with the reason, and the desktop program shows Mount only where the
// answer is yes.
#pragma once

#include <string>

// Empty when a mount can work; else why not, in a few words for the line
// "vellumix: cannot mount: ..." ("/dev/fuse: No such file or directory",
// "fusermount3 is not installed"). The kernel's device must open for
// reading and writing, and a user who is not root needs fusermount3 on
// PATH, the helper that mounts for them. VELLUMIX_TEST_FUSE_DEVICE names
// another device for the tests, which make the check fail on a machine
// that has FUSE.
std::string FuseUnavailableReason();

// The full name of program on PATH (an executable file), or empty.
std::string FindOnPath(const std::string& program);
