// The command line's --info: what an image is, as text for people or as one
// JSON object per image for programs.
#pragma once

#include <string>
#include <vector>

struct ImageFacts;

// "4.2 GB": sizes as people read them, in powers of 1000 as disc sizes are.
std::string HumanSize(int64_t bytes);
// "24.5%": part as a share of whole, to one decimal.
std::string Percent(int64_t part, int64_t whole);

// The notes the job just read or converted leaves (from JobState), one
// text each: what the user should know of an ISO that was written.
std::vector<std::string> JobNotes();

// Lines that start with the image's name, then indented facts.
std::string FactsText(const std::string& image, const ImageFacts& facts);
// One line: a JSON object with the keys the README documents.
std::string FactsJson(const std::string& image, const ImageFacts& facts);
// One line: {"image": ..., "error": ...} for an image that could not be read.
// The object of an image --info could not read: "error" the whole line as
// printed, "code" the result number, "message" the program's own text of
// the failure, "reason" what was wrong (null when nothing more is known),
// "file" the file at fault, "offset" the byte in it when there is one.
std::string ErrorJson(const std::string& image, int32_t code, const std::string& error);
