// Content-Disposition for file answers. Stateless.
#ifndef PLATFORM_DOWNLOAD_DISPOSITION_H_
#define PLATFORM_DOWNLOAD_DISPOSITION_H_

#include <string>

namespace download {

// `inline; filename="..."` with an ASCII fallback, plus `filename*=UTF-8''...`
// when the name holds other characters. Control characters become '_' in
// both forms.
std::string ContentDisposition(const std::string& fileName);

}  // namespace download

#endif  // PLATFORM_DOWNLOAD_DISPOSITION_H_
