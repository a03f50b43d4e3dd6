#pragma once
// FileIdentity: the text that names one filesystem object by its device and
// inode numbers. Plans, receipts and renames pin objects by it; two objects are
// the same exactly when their texts are equal (never parsed).

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "desktop/src/lib/result.h"

namespace zarim {

// "<device>:<inode>", each lowercase hexadecimal without prefix or leading
// zeros; the device is taken as an unsigned 32-bit value (16777232 and 42 give
// "1000010:2a").
using FileIdentity = std::string;

FileIdentity file_identity_from_numbers(std::uint64_t device, std::uint64_t inode);
FileIdentity file_identity_of_stat(const struct stat& status);

// The identity of any open file or directory descriptor (fstat).
// "io_error" "Unable to identify workspace filesystem object" on failure.
Result<FileIdentity> file_identity_of_handle(int fd);

// Whether two descriptors hold the same object (device and inode), asked
// without a sync: a server's file system answers that itself. False when
// either cannot be asked.
bool same_object(int a, int b);

}  // namespace zarim
