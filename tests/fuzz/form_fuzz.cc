// Fuzzes form decoding and assembly through FormReader. The first byte picks
// the content type (URL-encoded or multipart with the boundary "XyZ") and a
// split point; the rest is the body. The body is read whole, then again in
// two pieces split there, then byte by byte: every way must give the same
// outcome and form, and the form must keep the limits and the one-part-per-
// name rule. No spool factory: file bytes are dropped, nothing is written.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/form/form.h"

namespace {

constexpr forms::FormLimits kLimits{/*parts=*/8, /*fieldBytes=*/64, /*textBytes=*/256,
                                   /*files=*/3};

struct Result {
  forms::FormOutcome outcome;
  std::string form;  // the form written out, to compare the ways
};

Result Read(const std::string& type, const std::vector<std::string_view>& pieces) {
  forms::FormReader reader(type, {}, kLimits);
  for (std::string_view piece : pieces) reader.Feed(piece);
  forms::FormOutcome outcome = reader.Finish();
  forms::Form form = reader.Take();
  FUZZ_CHECK(form.parsed == (outcome == forms::FormOutcome::kComplete));
  if (outcome != forms::FormOutcome::kComplete) {
    FUZZ_CHECK(form.fields.empty() && form.files.empty());
  }
  FUZZ_CHECK(form.fields.size() + form.files.size() <= kLimits.parts);
  FUZZ_CHECK(form.files.size() <= kLimits.files);
  std::set<std::string> fieldNames, fileNames;
  size_t text = 0;
  std::string written;
  for (const auto& [name, value] : form.fields) {
    FUZZ_CHECK(fieldNames.insert(name).second);
    FUZZ_CHECK(name.size() <= kLimits.fieldBytes && value.size() <= kLimits.fieldBytes);
    text += name.size() + value.size();
    written += name + '=' + value + '\n';
  }
  for (const forms::FilePart& part : form.files) {
    FUZZ_CHECK(fileNames.insert(part.field).second);
    FUZZ_CHECK(part.filename.has_value() && part.file == nullptr);
    text += part.field.size() + part.filename->size();
    written += part.field + '[' + *part.filename + "]\n";
  }
  FUZZ_CHECK(text <= kLimits.textBytes);
  return {outcome, written};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string type =
      (data[0] & 1) ? "multipart/form-data; boundary=XyZ" : "application/x-www-form-urlencoded";
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = body.empty() ? 0 : (data[0] >> 1) % (body.size() + 1);

  Result whole = Read(type, {body});
  Result two = Read(type, {body.substr(0, split), body.substr(split)});
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  Result single = Read(type, bytes);
  FUZZ_CHECK(two.outcome == whole.outcome && two.form == whole.form);
  FUZZ_CHECK(single.outcome == whole.outcome && single.form == whole.form);
  return 0;
}
