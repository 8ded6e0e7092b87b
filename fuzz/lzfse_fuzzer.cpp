// libFuzzer harness for the LZFSE stream decoder: decodes into a buffer of
// exactly the room asked for and traps when the decoder breaks its rules
// (produced past the room, Ok without filling it) or, for a stream the
// tests' encoder made and left whole, when it does not give back the data.
//
// Input: a flags byte, the room (24 bits, little-endian, at most 1 MiB),
// an edit (32 bits), then the stream. With flags bit 0 set the rest is not
// a stream but data, encoded first as blocks of kind (flags >> 1) & 3
// (stored, LZVN, bvx1, bvx2) of 256 << ((flags >> 3) & 7) bytes, so that
// the fuzzer spends its time near valid streams; the edit then flips that
// bit of the stream (or, above the stream's bits, cuts it at edit % length
// bytes; 0xFFFFFFFF leaves it whole), and a room of 0 means the data's size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/lzfse.h"
#include "support/lzfse_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t flags = data[0];
  size_t room = (data[1] | data[2] << 8 | data[3] << 16) & 0x1FFFFF;
  if (room > (1u << 20)) room = 1u << 20;
  const uint32_t edit = data[4] | data[5] << 8 | data[6] << 16 | static_cast<uint32_t>(data[7]) << 24;
  std::vector<uint8_t> stream(data + 8, data + size);
  std::vector<uint8_t> source;
  bool whole = false;
  if (flags & 1) {
    source = stream;
    if (room == 0) room = source.size();
    const LzfseBlockKind kinds[] = {LzfseBlockKind::Stored, LzfseBlockKind::Lzvn, LzfseBlockKind::V1,
                                    LzfseBlockKind::V2};
    stream = EncodeLzfse(source, kinds[flags >> 1 & 3], size_t{256} << (flags >> 3 & 7));
    if (edit / 8 < stream.size())
      stream[edit / 8] ^= static_cast<uint8_t>(1u << (edit % 8));
    else if (edit != 0xFFFFFFFF)
      stream.resize(edit % stream.size());
    whole = edit == 0xFFFFFFFF && room == source.size();
  }
  std::vector<uint8_t> out(room);
  const DecodeResult r = DecodeLzfse(stream, out);
  if (r.produced > room) std::abort();
  if (r.status == DecodeStatus::Ok && r.produced != room) std::abort();
  if (whole && (r.status != DecodeStatus::Ok || out != source)) std::abort();
  return 0;
}
