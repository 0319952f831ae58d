/*
 * Sorts errno values into kinds of disk trouble, keeping no state.
 */
#include "platform/files/disk_error.h"

#include <cerrno>

namespace files {

DiskError DiskErrorOf(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return DiskError::kNoSpace;
    case EROFS:
      return DiskError::kReadOnly;
    case EFBIG:
      return DiskError::kTooLarge;
    default:
      return DiskError::kOther;
  }
}

// EINVAL has other causes too, so this only means something after a call that was given a name.
bool RefusesName(int err) { return err == EINVAL || err == EILSEQ || err == ENAMETOOLONG; }

}  // namespace files
