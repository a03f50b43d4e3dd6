/*
 * Brings an EXIF block into the form libexif takes, loads it and reads one entry of its first
 * directory. The entry's format, count and size are checked before its bytes are touched. Whatever
 * fails a check ends as kNone, so callers have no error to handle.
 */
#include "desktop/src/files/exif_orientation.h"

#include <libexif/exif-data.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace zarim {
namespace {

// Spelt out byte by byte so that sizeof is 6; a string literal would add a terminating zero.
constexpr unsigned char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};

struct ExifDataUnref {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

bool starts_with(std::span<const std::uint8_t> bytes, const void* prefix, std::size_t n) {
  return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

}  // namespace

Orientation orientation_from_exif(std::span<const std::uint8_t> exif) {
  // libexif takes the length as unsigned int; leaving room for the header keeps the sum below from
  // overflowing that type.
  if (exif.size() > std::numeric_limits<unsigned int>::max() - sizeof kExifHeader)
    return Orientation::kNone;
  // libexif wants the APP1 form; a bare TIFF structure gets the header.
  std::vector<std::uint8_t> with_header;
  if (!starts_with(exif, kExifHeader, sizeof kExifHeader)) {
    // The little-endian and big-endian TIFF marks. The zero byte belongs to the mark, hence a
    // comparison by length and not as C strings.
    if (!starts_with(exif, "II*\0", 4) && !starts_with(exif, "MM\0*", 4)) return Orientation::kNone;
    with_header.reserve(exif.size() + sizeof kExifHeader);
    with_header.insert(with_header.end(), std::begin(kExifHeader), std::end(kExifHeader));
    with_header.insert(with_header.end(), exif.begin(), exif.end());
    // From here exif views with_header, which is declared outside this block so that it lives
    // until the data is loaded.
    exif = with_header;
  }
  std::unique_ptr<ExifData, ExifDataUnref> data(exif_data_new());
  if (!data) return Orientation::kNone;
  // Read what is there: no entries added or corrected, unknown tags dropped.
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_option(data.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  exif_data_load_data(data.get(), exif.data(), static_cast<unsigned int>(exif.size()));

  ExifContent* ifd0 = data->ifd[EXIF_IFD_0];
  if (ifd0 == nullptr) return Orientation::kNone;
  ExifEntry* entry = exif_content_get_entry(ifd0, EXIF_TAG_ORIENTATION);
  // exif_get_short reads two bytes, so a shorter entry must be turned away first.
  if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 ||
      entry->data == nullptr || entry->size < 2)
    return Orientation::kNone;
  // The block's own byte order decides the value: the bytes 06 00 are 6 in little-endian but 1536
  // in big-endian.
  const ExifShort value = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
  if (value < 1 || value > 8) return Orientation::kNone;
  return static_cast<Orientation>(value);
}

}  // namespace zarim
