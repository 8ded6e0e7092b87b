// File names as the command line shows them.
#pragma once

#include <string>

// name as it is when it holds no control characters (C0, DEL or C1) and
// is well-formed UTF-8; otherwise quoted as a shell would read it back,
// $'...' with C escapes ("$'a\nb.bin'", "$'caf\351.bin'"), so one message
// stays one line and shows the name's bytes, as GNU tools show such names.
std::string Quoted(const std::string& name);
