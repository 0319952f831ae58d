// What a failed call on a disk says of the disk, in the few kinds a person
// can act on: it is full, it is read-only, it does not allow the name, the
// file is too large for it, the folder is gone.
#ifndef PLATFORM_FILES_DISK_ERROR_H_
#define PLATFORM_FILES_DISK_ERROR_H_

namespace files {

enum class DiskError {
  kOther,        // none of the kinds below: the errno says what it is
  kNoSpace,      // ENOSPC, EDQUOT
  kReadOnly,     // EROFS
  kNameRefused,  // the file system does not allow the name
  kTooLarge,     // EFBIG: larger than a file on this disk may be (FAT32: 4 GiB)
  kFolderGone,   // the folder the file was to go in is no longer at its path
};

// The kind an errno tells by itself: kNoSpace, kReadOnly, kTooLarge or
// kOther. Whether a name was refused or a folder is gone depends on the call
// that failed and what is still there; its caller decides that.
DiskError DiskErrorOf(int err);

// The errors with which file systems refuse a name they cannot hold (a "?"
// or ":" on FAT and exFAT, a name too long).
bool RefusesName(int err);

}  // namespace files

#endif  // PLATFORM_FILES_DISK_ERROR_H_
