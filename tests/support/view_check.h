// Checks of an image's view (core/image_view.h) against the ISO its
// conversion writes: the same bytes at every offset a reader may ask for.
#pragma once

#include <cstdint>
#include <string>

#include "core/image_view.h"
#include "core/job.h"
#include "support/support.h"

// Converts the image called name (in the current directory) with the
// engine, as a user would, and gives the ISO it wrote; the ISO is removed
// again. A failed conversion fails the test and gives nothing.
Bytes ConvertedIso(const std::string& name, const JobOptions& options = {});
// Opens the view of name with the engine (OpenImageView); a failure fails
// the test and gives null.
ImageViewPtr OpenedView(const std::string& name, const JobOptions& options = {});

// Reads view in every way a reader may, each read checked against iso:
// hundreds of reads at offsets and of lengths from a PRNG seeded with seed,
// reads that cross each of the first and last boundaries of blocks of
// blockSize bytes, reads at, across and past the image's end, zero-length
// reads, and one sequential pass in pieces that are no multiple of a block.
// Also checks the view's Size.
void ExpectViewGives(ImageView& view, const Bytes& iso, uint32_t seed, uint64_t blockSize = 2048);

// One read of length bytes at offset: what it gave, or the fault it failed
// with (result -1).
struct ViewRead {
  int64_t result = 0;
  Bytes bytes;
  ViewFault fault;
};
ViewRead ReadView(ImageView& view, uint64_t offset, size_t length);

// Reads two views at once, four threads on a and two on b, each making
// reads random reads of up to maxLength bytes at offsets from a PRNG of its
// own, checked against the ISO of its view: the number of reads that gave
// another count or other bytes.
int WrongReadsOfTwoViewsAtOnce(ImageView& a, const Bytes& isoA, ImageView& b, const Bytes& isoB, size_t maxLength,
                               int reads);
