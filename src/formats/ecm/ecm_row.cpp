#include "formats/ecm/ecm_row.h"

#include <cstring>
#include <string>

#include "core/facts.h"
#include "core/format_table.h"
#include "core/job.h"
#include "core/results.h"
#include "formats/ecm/ecm_convert.h"
#include "formats/ecm/ecm_view.h"
#include "platform/dos.h"

namespace {

// Reads of the stream handle: a move to the offset, then the decoder's bytes.
int64_t ReadDecodedAt(void* context, uint8_t* dest, uint32_t length, int64_t offset) {
  auto* decoded = static_cast<DecodedInput*>(context);
  if (offset < 0 || !DecodedSeek(*decoded, static_cast<uint64_t>(offset))) return -1;
  return DecodedRead(*decoded, dest, length);
}

FileHandle* OpenDecodedHandle(DecodedInput* input) {
  return OpenStream({input, ReadDecodedAt, static_cast<int64_t>(input->source.size)});
}

void CloseDecodedHandle(FileHandle* file) { Close(file); }

constexpr DecodedFileOps kStreamOps = {OpenDecodedHandle, CloseDecodedHandle};

// The row whose handlers read the image inside: the sector images and the
// ISO. Anything else named under the ".ecm" (a descriptor, a container) is
// not what ECM files hold, and is read as an IMG, which takes raw and plain
// sectors alike.
const FormatEntry& InnerRow(const char* name) {
  static const char* const kInner[] = {"bin", "img", "iso", "raw", "mdf", "b5i"};
  const std::string extension = EcmInnerExtension(name);
  const FormatEntry* row = FindFormat(extension.c_str());
  bool known = false;
  for (const char* inner : kInner) known = known || (row != nullptr && std::strcmp(row->extension, inner) == 0);
  return known ? *row : *FindFormat("img");
}

}  // namespace

int32_t ConvertEcmImage(ShellWindow* window, FileHandle* input, FileHandle* output) {
  return ConvertEcm(window, input, output, InnerRow(JobState.inputName), kStreamOps);
}

int32_t ViewEcmImage(const char* name, FileHandle* input, ImageViewPtr& view) {
  return ViewEcm(name, input, InnerRow(name), kStreamOps, view);
}

int32_t DescribeEcm(FileHandle* input, ImageFacts& facts) {
  const FormatEntry& inner = InnerRow(JobState.inputName);
  uint64_t size = 0;
  if (int32_t rc = ProbeEcm(input, inner, kStreamOps, size)) return rc;
  facts.compression = "ECM (error-correction bytes left out)";
  if (inner.probe == nullptr) {
    facts.isoSize = static_cast<int64_t>(size);
    return RESULT_OK;
  }
  SectorLayoutFacts(facts);
  return RESULT_OK;
}
