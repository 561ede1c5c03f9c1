// The warp archive: an uncompressed ZIP built in memory that holds the
// displacement field as an NRRD file and, when the warp can be written that
// way, the same warp as an ITK transform file. The library writes no file; the
// host saves the bytes under any name.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "export/byte_sink.h"
#include "export/displacement.h"

namespace pm {

// The base name becomes part of entry names that unzip tools turn into file
// paths, so it must be a plain file name: valid UTF-8 without control
// characters, path or drive separators ("/", "\\", ":") or "..".
// InvalidArgument otherwise. The empty name is allowed.
Error checkBaseName(std::string_view baseName);

// Builds the archive into `archive` (emptied first). Entries: the base name
// followed by "_Warp.nrrd", then, when the pose is affine (poseIsAffine),
// the base name followed by ".tfm". On any error `archive` is left empty.
Error composeWarpExport(const WarpSnapshot& warp, std::string_view baseName, ByteSink& archive);

// The body of pm_export_warp once the images are known present: builds the
// archive and copies it to `out` only when it fits whole in `capacity` bytes.
// Returns the archive's size whether or not it was copied, or -1 with `error`.
int64_t exportWarpArchive(const WarpSnapshot& warp, const char* baseName, uint64_t baseLength,
                          uint8_t* out, uint64_t capacity, Error& error);

}  // namespace pm
