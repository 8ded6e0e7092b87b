// The process's own command line, as other processes see it.
#pragma once

// Overwrites with NULs the value of every occurrence of the long option
// flag in argv ("flag VALUE" and "flag=VALUE", up to a "--" that ends the
// options), in the memory the system shows as the process's arguments (ps,
// /proc/PID/cmdline). Each argument keeps its length and its terminator, so
// the others stay where they were. For values that must not stay readable
// by other users, such as a password; the caller has its copy already.
void WipeOptionValues(int argc, char** argv, const char* flag);
