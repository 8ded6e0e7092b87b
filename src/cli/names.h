// File names as the command line shows them.
#pragma once

#include <string>

// name as it is when it holds no control characters; otherwise quoted as
// a shell would read it back, $'...' with C escapes ("$'a\nb.bin'"), so
// one message stays one line, as GNU tools show such names.
std::string Quoted(const std::string& name);
