// Reads a GI image, which may be split over several files: the picked file,
// then continuations beside it numbered from 1 (Disc.gi, Disc1.gi,
// Disc2.gi, ...; the extension of each is looked for as the picked file
// spells it, then in lower and in upper case). Every part is raw image
// data, copied whole and in order until the next number is not there. A
// part that is there but cannot be opened or read fails the conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/shell.h"

struct FileHandle;

// Reads the parts named after JobState.inputName when it ends in ".gi" in
// any case (a file read as GI under another name is a set of one part).
// Needs no compression library.
int32_t ConvertGi(ShellWindow* window, FileHandle* input, FileHandle* output);
// The parts found, and the image's size: theirs added up.
int32_t DescribeGi(FileHandle* input, struct ImageFacts& facts);

// The right shift that brings a byte count below 2^31 - 1, so a part of any
// size gives gauge values that fit 31 bits. 0 for negative values.
uint8_t ProgressShift(int64_t value);

// A part of a GI set: its name and its size when it was found.
struct GiPart {
  std::string name;
  int64_t size;
};
// The parts of the set whose picked file is name, open as input: name
// first, then every continuation found beside it, as the conversion finds
// them (each opened, admitted and closed again). 0, or the refusal
// recorded as the job's.
int32_t FindGiParts(const char* name, FileHandle* input, std::vector<GiPart>& parts);
