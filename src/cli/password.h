// Where the command line takes the password of a protected image from, for
// a conversion and for a mount alike: --password, --password-file, or
// VELLUMIX_PASSWORD (else the question on a terminal, CliShell's).
#pragma once

#include <string>

// Overwrites a copy of a password, and empties it.
void Wipe(std::string& password);
// The password in the first line of file ("-": standard input), without
// its line end; throws CLI::ValidationError for a file that cannot be read
// or holds no password on its first line.
std::string ReadPasswordFile(const std::string& file);
// The password of VELLUMIX_PASSWORD, wiped from the environment once taken.
std::string TakePasswordFromEnvironment();
