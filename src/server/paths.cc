/*
 * Encodes a slash in a name too, so it stays one segment.
 */
#include "server/paths.h"

#include "platform/text/percent.h"

std::string PercentEncodeSegment(const std::string& name) {
  return text::PercentEncode(name, "-._~");
}
