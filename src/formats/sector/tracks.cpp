#include "formats/sector/tracks.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cdrom/sector.h"
#include "core/facts.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/sector/refusals.h"
#include "formats/sector/sector.h"
#include "platform/dos.h"
#include "platform/endian.h"

namespace {

// The stored sector sizes a CD track can have: cooked, Mode 2 with subheader, raw, raw with 16 bytes of Q subchannel (a
// DiscJuggler layout), and raw with all 96 subchannel bytes.
bool KnownStride(uint32_t stride) {
  return stride == 2048 || stride == 2336 || stride == 2352 || stride == 2368 || stride == 2448;
}

// The bytes a track takes in its file, or false when they cannot be said in
// 64 bits.
bool TrackBytes(const Track& track, uint64_t& bytes) {
  if (track.count > UINT64_MAX / track.stride) return false;
  bytes = track.count * track.stride;
  return bytes <= UINT64_MAX - track.offset;
}

struct JobTracksRecord {
  bool have = false;
  TrackList list;
  Track data;  // the chosen data track
};
JobTracksRecord jobTracks;

// The file a track lives in, opened for reading and admitted; the job's
// input itself for an empty name (then owned stays null).
int32_t OpenTrackFile(FileHandle* input, const std::string& name, FileHandle*& file, FileHandle*& owned) {
  owned = nullptr;
  if (name.empty()) {
    file = input;
    return RESULT_OK;
  }
  owned = Open(name.c_str(), MODE_OLDFILE);
  if (owned == nullptr)
    return FileFailure(name.c_str(), "a data file of %s", JobState.inputName != nullptr ? JobState.inputName : "");
  if (int32_t rc = AdmitInputFile(owned, name.c_str())) {
    Close(owned);
    owned = nullptr;
    // The engine may have said why already; the first reason stands.
    return Refuse(rc, name.c_str(), -1, "the data file is one of this job's outputs");
  }
  file = owned;
  return RESULT_OK;
}

}  // namespace

const Track* ChooseDataTrack(const TrackList& list) {
  for (const Track& track : list.tracks)
    if (!track.audio) return &track;
  return nullptr;
}

int32_t CheckTrackBounds(const TrackList& list, std::span<const int64_t> fileSizes) {
  if (fileSizes.size() != list.files.size()) return ERROR_OBJECT_WRONG_TYPE;
  using N = unsigned long long;
  // Extents by file, to find two tracks sharing bytes.
  struct Extent {
    uint64_t first, after;  // the first byte, the byte after
    uint8_t number;
    bool operator<(const Extent& other) const { return first < other.first; }
  };
  std::vector<Extent> extents;  // of one file
  for (const Track& track : list.tracks) {
    if (track.file >= list.files.size() || fileSizes[track.file] < 0)
      return RefuseSector(SectorRefusal::TrackFileMissing, nullptr, -1, N{track.number}, N{track.file} + 1,
                          N{list.files.size()});
    // A track's sector size, its user data and its length are what the
    // descriptor says of it; only its place against the size of the data
    // file is a fault found in that file.
    const char* descriptor = ReasonFile(list.descriptor.c_str());
    if (!KnownStride(track.stride))
      return RefuseSector(SectorRefusal::TrackStride, descriptor, -1, N{track.number}, N{track.stride});
    if (!track.audio && track.userDataOffset > track.stride - kUserDataSize)
      return RefuseSector(SectorRefusal::TrackUserData, descriptor, -1, N{track.number}, N{track.userDataOffset},
                          N{track.stride});
    uint64_t bytes = 0;
    if (!TrackBytes(track, bytes))
      return RefuseSector(SectorRefusal::TrackTooLong, descriptor, -1, N{track.number}, N{track.count});
    const char* file = ReasonFile(list.files[track.file].c_str());
    const uint64_t size = static_cast<uint64_t>(fileSizes[track.file]);
    if (track.offset > size || bytes > size - track.offset)
      return RefuseSector(SectorRefusal::TrackPastFile, file, static_cast<int64_t>(std::min(track.offset, size)),
                          N{track.number}, N{track.count}, N{track.offset}, N{size});
  }
  for (uint32_t file = 0; file < list.files.size(); ++file) {
    extents.clear();
    for (const Track& track : list.tracks) {
      if (track.file != file || track.count == 0) continue;
      extents.push_back({track.offset, track.offset + track.count * track.stride, track.number});
    }
    std::sort(extents.begin(), extents.end());
    for (size_t i = 1; i < extents.size(); ++i)
      if (extents[i].first < extents[i - 1].after)
        return RefuseSector(SectorRefusal::TracksOverlap, ReasonFile(list.files[file].c_str()),
                            static_cast<int64_t>(extents[i].first), N{extents[i - 1].number}, N{extents[i].number},
                            N{extents[i].first});
  }
  return RESULT_OK;
}

namespace {

// Whether the user data at userDataOffset of the track's sector 16 starts
// with an ISO 9660 primary volume descriptor; pvd gets its 2048 bytes.
int32_t ReadVolumeDescriptor(FileHandle* data, const Track& track, uint32_t userDataOffset, uint8_t* pvd, bool& found,
                             const char* file) {
  found = false;
  const uint64_t at = track.offset + kVolumeDescriptorSector * uint64_t{track.stride} + userDataOffset;
  if (at > static_cast<uint64_t>(INT64_MAX) || !ChangeFilePosition(data, static_cast<int64_t>(at), OFFSET_BEGINNING))
    return FileFailure(file);
  const int32_t got = Read(data, pvd, kUserDataSize);
  if (got < 0) return FileFailure(file);
  if (got != static_cast<int32_t>(kUserDataSize))
    return RefuseSector(SectorRefusal::ShortDescriptor, file, static_cast<int64_t>(at + static_cast<uint32_t>(got)),
                        static_cast<unsigned long long>(track.number),
                        static_cast<unsigned long long>(at + static_cast<uint32_t>(got)));
  found = IsIsoPrimaryDescriptor(pvd);
  return RESULT_OK;
}

}  // namespace

int32_t CheckDataTrack(FileHandle* data, Track& track, const char* file) {
  if (track.audio)
    return RefuseSector(SectorRefusal::AudioTrack, file, -1, static_cast<unsigned long long>(track.number));
  // A data track the descriptor places at the end of its file (or a file
  // that lost its bytes) holds nothing: an empty ISO would look like a
  // success.
  if (track.count == 0) {
    JobState.errorMessageId = MSG_EMPTY_DATA_TRACK;
    return RefuseSector(SectorRefusal::EmptyTrack, file, -1, static_cast<unsigned long long>(track.number));
  }
  // Sector 16 holds the primary volume descriptor; a track too short to hold
  // it holds no ISO 9660 file system.
  JobState.noIsoFileSystem = true;
  if (track.count <= kVolumeDescriptorSector) return RESULT_OK;
  uint8_t pvd[kUserDataSize];
  bool found = false;
  if (int32_t rc = ReadVolumeDescriptor(data, track, track.userDataOffset, pvd, found, file)) return rc;
  // A raw sector's user data follows its header in Mode 1, and the
  // subheader too in Mode 2: a descriptor that gives the wrong mode puts it
  // 8 bytes off. Where the other mode finds the volume descriptor, the
  // sectors are of that mode, and their user data is taken from there.
  const uint32_t other = track.userDataOffset == kCdRawMode1UserDataAt   ? kCdRawMode2UserDataAt
                         : track.userDataOffset == kCdRawMode2UserDataAt ? kCdRawMode1UserDataAt
                                                                         : 0;
  if (!found && track.stride >= kCdRawSectorBytes && other != 0) {
    if (int32_t rc = ReadVolumeDescriptor(data, track, other, pvd, found, file)) return rc;
    if (found) track.userDataOffset = other;
  }
  if (!found) return RESULT_OK;
  JobState.noIsoFileSystem = false;
  // The volume space size (bytes 80-83, in sectors) says how far the file system reaches;
  // on a Video CD it covers the tracks after this one as well, so a volume
  // longer than the track is no fault by itself. The root directory's extent
  // tells how the file system is addressed: a root past the track but inside
  // the stretch of disc addresses the track covers is addressed from the
  // disc's start, as a later session of a multisession disc is.
  const uint64_t root = Le32(pvd + 158);
  if (root >= track.count && track.startLba > 0 && root >= static_cast<uint64_t>(track.startLba) &&
      root - static_cast<uint64_t>(track.startLba) < track.count)
    JobState.absoluteAddresses = true;
  return RESULT_OK;
}

void ClearJobTracks() {
  jobTracks.have = false;
  jobTracks.list = TrackList{};
  JobState.absoluteAddresses = false;
  JobState.noIsoFileSystem = false;
  JobState.standInFor.clear();
  JobState.standIn.clear();
}

bool HaveJobTracks() { return jobTracks.have; }

const TrackList* JobTrackList() { return jobTracks.have ? &jobTracks.list : nullptr; }

const Track* JobDataTrack() { return jobTracks.have ? &jobTracks.data : nullptr; }

int32_t SetJobTracks(FileHandle* input, TrackList list) {
  ClearJobTracks();
  std::vector<int64_t> sizes;
  for (const std::string& name : list.files) {
    FileHandle* file = nullptr;
    FileHandle* owned = nullptr;
    if (int32_t rc = OpenTrackFile(input, name, file, owned)) return rc;
    const int64_t size = GetFileSize(file);
    Close(owned);
    if (size < 0) return FileFailure(ReasonFile(name.c_str()));
    sizes.push_back(size);
  }
  if (int32_t rc = CheckTrackBounds(list, sizes)) return rc;
  const Track* chosen = ChooseDataTrack(list);
  if (chosen == nullptr) {
    JobState.errorMessageId = MSG_NO_DATA_TRACK;
    return RefuseSector(SectorRefusal::AllAudio, ReasonFile(list.descriptor.c_str()), -1,
                        static_cast<unsigned long long>(list.tracks.size()));
  }
  Track* data = &list.tracks[static_cast<size_t>(chosen - list.tracks.data())];
  FileHandle* file = nullptr;
  FileHandle* owned = nullptr;
  if (int32_t rc = OpenTrackFile(input, list.files[data->file], file, owned)) return rc;
  const int32_t rc = CheckDataTrack(file, *data, ReasonFile(list.files[data->file].c_str()));
  Close(owned);
  if (rc != RESULT_OK) {
    JobState.absoluteAddresses = false;
    JobState.noIsoFileSystem = false;
    return rc;
  }
  JobState.standInFor = list.standInFor;
  JobState.standIn = list.standIn;
  jobTracks.data = *data;
  jobTracks.list = std::move(list);
  jobTracks.have = true;
  return RESULT_OK;
}

int32_t CountJobTrack(FileHandle* input) {
  if (!jobTracks.have) return CountSectors(input);
  JobState.sectorCount = jobTracks.data.count;
  if (JobState.sectorCount > kMaxSectorImageOutput / kUserDataSize)
    return RefuseSector(SectorRefusal::TrackTooLarge, nullptr, -1,
                        static_cast<unsigned long long>(jobTracks.data.number),
                        static_cast<unsigned long long>(JobState.sectorCount));
  return RESULT_OK;
}

int32_t CopyJobTrack(ShellWindow* window, FileHandle* input, FileHandle* output) {
  if (!jobTracks.have) return CopySectors(window, input, output);
  FileHandle* file = nullptr;
  FileHandle* owned = nullptr;
  if (int32_t rc = OpenTrackFile(input, jobTracks.list.files[jobTracks.data.file], file, owned)) return rc;
  const int32_t rc =
      CopyTrack(window, file, jobTracks.data, output, ReasonFile(jobTracks.list.files[jobTracks.data.file].c_str()));
  Close(owned);
  return rc;
}

int32_t CopyTrack(ShellWindow* window, FileHandle* data, const Track& track, FileHandle* output, const char* file) {
  using N = unsigned long long;
  if (track.audio) return RefuseSector(SectorRefusal::AudioTrack, file, -1, N{track.number});
  if (!KnownStride(track.stride))
    return RefuseSector(SectorRefusal::TrackStride, file, -1, N{track.number}, N{track.stride});
  if (track.userDataOffset > track.stride - kUserDataSize)
    return RefuseSector(SectorRefusal::TrackUserData, file, -1, N{track.number}, N{track.userDataOffset},
                        N{track.stride});
  if (track.offset > static_cast<uint64_t>(INT64_MAX))
    return Refuse(ERROR_SEEK_ERROR, file, -1, "track %u starts at byte %llu, past what a file can hold",
                  unsigned{track.number}, N{track.offset});
  if (!ChangeFilePosition(data, static_cast<int64_t>(track.offset), OFFSET_BEGINNING)) return FileFailure(file);
  const uint32_t after = track.stride - track.userDataOffset - kUserDataSize;
  return CopyRecords(window, data, output, {track.userDataOffset, kUserDataSize, after, track.count}, file);
}

int32_t DescribeSectorImage(FileHandle*, ImageFacts& facts) {
  const std::string name = facts.files.empty() ? std::string() : facts.files[0];
  facts.compression = "none";
  if (const TrackList* list = JobTrackList()) {
    const Track* data = JobDataTrack();
    for (const Track& track : list->tracks) {
      TrackFacts t;
      t.session = track.session;
      t.number = track.number;
      t.audio = track.audio;
      t.chosen = data != nullptr && track.session == data->session && track.number == data->number;
      t.file = track.file < list->files.size() && !list->files[track.file].empty() ? list->files[track.file] : name;
      t.offset = track.offset;
      t.stride = track.stride;
      t.userDataOffset = track.userDataOffset;
      t.sectors = track.count;
      t.startLba = track.startLba;
      facts.tracks.push_back(t);
    }
    for (const std::string& file : list->files)
      if (!file.empty() && file != name) facts.files.push_back(file);
    if (data != nullptr) {
      facts.sectorSize = data->stride;
      facts.userDataOffset = data->userDataOffset;
      facts.startOffset = data->offset;
      facts.sectors = data->count;
      facts.isoSize = static_cast<int64_t>(data->count * kUserDataSize);
    }
    return RESULT_OK;
  }
  SectorLayoutFacts(facts);
  return RESULT_OK;
}
