#pragma once
// Unpacks a gzip-compressed tar archive (read with libarchive) into an empty
// directory through directory handles that never follow links.
//
// Refused, failing the whole extraction: absolute names, ".." components,
// entries reached through a link, device files, FIFOs and sockets, symbolic
// links whose target is absolute or climbs above the directory, hard links
// to anything but a regular file extracted earlier, a second entry for the
// same name, and archives past the entry or size limits. The size limit
// counts what the headers declare, holes of sparse files included; both
// limits are checked over every header before anything is written. Modes
// lose the set-id, sticky and group/other write bits; owners are not
// restored.

#include <cstdint>

#include "desktop/src/lib/result.h"

namespace zarim {

struct ExtractLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
};

// Reads the archive from `archive_fd` (from its start) into the directory
// open at `dest_dir_fd`. Errors carry the code "update_archive_invalid" or
// "io_error".
Status extract_tar_gz(int archive_fd, int dest_dir_fd, const ExtractLimits& limits);

}  // namespace zarim
