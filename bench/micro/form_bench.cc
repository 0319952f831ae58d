// Micro-benchmark of form decoding: one URL-encoded text field of 1/4, 1/2
// and 1 x the field limit, fed in 64 KiB pieces as the service feeds a body.
// Prints the best time of several runs per size and the cost per byte; exits
// 1 when the cost per byte at the limit is more than twice that at 1/4 of it
// (linear work keeps it flat; work that rescans what came before doubles it
// with each doubling of the size).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/form/form.h"

namespace {

double BestSeconds(const std::string& body, int runs) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    forms::FormReader reader("application/x-www-form-urlencoded", {});
    for (size_t at = 0; at < body.size(); at += 64 * 1024) {
      reader.Feed(std::string_view(body).substr(at, 64 * 1024));
    }
    bool whole = reader.Finish() == forms::FormOutcome::kComplete;
    forms::Form form = reader.Take();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!whole || form.fields.size() != 1) {
      std::fprintf(stderr, "form_bench: the field was not read whole\n");
      std::exit(2);
    }
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  const size_t cap = forms::FormLimits{}.fieldBytes;
  double perByte[3];
  const size_t sizes[3] = {cap / 4, cap / 2, cap};
  for (int i = 0; i < 3; ++i) {
    // "+" and escapes as well as plain bytes, as a typed text would have
    std::string body = "data=";
    while (body.size() < 5 + sizes[i]) body += "ab+%E4%BD%A0c";
    body.resize(5 + sizes[i]);
    // no escape cut off at the end
    for (size_t k = body.size() - 2; k < body.size(); ++k) {
      if (body[k] == '%') body[k] = 'z';
    }
    double seconds = BestSeconds(body, 15);
    perByte[i] = seconds / static_cast<double>(sizes[i]);
    std::printf("field of %7zu bytes (%s the limit): %7.3f ms, %5.2f ns/byte\n", sizes[i],
                i == 0   ? "1/4"
                : i == 1 ? "1/2"
                         : "1 x",
                seconds * 1e3, perByte[i] * 1e9);
  }
  double growth = perByte[2] / perByte[0];
  std::printf("cost per byte at the limit / at 1/4 of it: %.2f (linear: about 1)\n", growth);
  return growth <= 2.0 ? 0 : 1;
}
