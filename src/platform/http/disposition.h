// Content-Disposition for file answers. Stateless.
#ifndef PLATFORM_HTTP_DISPOSITION_H_
#define PLATFORM_HTTP_DISPOSITION_H_

#include <string>

namespace http {

// `inline; filename="..."` with an ASCII fallback, plus `filename*=UTF-8''...`
// when the name holds other characters. Control characters become '_' in
// both forms.
std::string ContentDisposition(const std::string& fileName);

}  // namespace http

#endif  // PLATFORM_HTTP_DISPOSITION_H_
