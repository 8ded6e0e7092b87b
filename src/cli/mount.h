// `vellumix mount IMAGE [DIR]` and `vellumix umount DIR` (cli/mount.cpp).
#pragma once

// True when argv names one of the two commands (argv[1] "mount" or
// "umount"), which take their own options.
bool IsMountCommand(int argc, char** argv);
// Runs the command argv names; the program's exit code.
int RunMountCommand(int argc, char** argv);
