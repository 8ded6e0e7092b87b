// The program's version: the project's, set once in the build, in every
// form the programs show it.
#pragma once

#define VELLUMIX_STRINGIFY_TEXT(x) #x
#define VELLUMIX_STRINGIFY(x) VELLUMIX_STRINGIFY_TEXT(x)
// "1.11": the version and the revision.
#define VELLUMIX_VERSION_TEXT VELLUMIX_STRINGIFY(VELLUMIX_VERSION_MAJOR) "." VELLUMIX_STRINGIFY(VELLUMIX_VERSION_MINOR)

constexpr long kVellumixVersion = VELLUMIX_VERSION_MAJOR;
constexpr long kVellumixRevision = VELLUMIX_VERSION_MINOR;
