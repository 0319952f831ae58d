// Content-Disposition for file answers. Stateless.
#ifndef PLATFORM_DOWNLOAD_DISPOSITION_H_
#define PLATFORM_DOWNLOAD_DISPOSITION_H_

#include <string>
#include <string_view>

namespace download {

// `inline; filename="..."` with an ASCII fallback, plus `filename*=UTF-8''...`
// when the name holds other characters. Control characters become '_' in
// both forms.
std::string ContentDisposition(std::string_view fileName);
// The same, appended to `out`.
void AppendContentDisposition(std::string& out, std::string_view fileName);

}  // namespace download

#endif  // PLATFORM_DOWNLOAD_DISPOSITION_H_
