// Fuzzes the template compiler with arbitrary sources and renders what
// compiles, with values that need escaping and lists to loop over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/template/template.h"

namespace {

size_t Count(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) {
    ++count;
  }
  return count;
}

tmpl::Context MakeContext(size_t tags) {
  tmpl::Context context;
  context.values["imageURL"] = "/uploads/a%20b";
  context.values["imageName"] = "<b>&\"'";
  context.values["a"] = "x";
  context.values["empty"] = "";
  // Nested loops multiply: keep two pairs only while there are few tags.
  tmpl::PairList pairs = {{"/files/1", "1 & 2"}};
  if (tags < 12) pairs.push_back({"/files/<2>", "'2'"});
  context.lists["products"] = pairs;
  context.lists["l"] = pairs;
  context.lists["none"] = {};
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  tmpl::CompileResult compiled = tmpl::Template::Compile(source);
  bool hasTags = source.find("{{") != std::string_view::npos ||
                 source.find("{%") != std::string_view::npos;
  if (!compiled.value) {
    FUZZ_CHECK(hasTags && !compiled.error.empty());
    return 0;
  }
  FUZZ_CHECK(compiled.error.empty());
  tmpl::Context context = MakeContext(Count(source, "{%"));
  std::string once = compiled.value->Render(context);
  FUZZ_CHECK(compiled.value->Render(context) == once);
  // Text without tags is copied byte for byte.
  if (!hasTags) FUZZ_CHECK(once == source);
  compiled.value->Render(tmpl::Context{});
  return 0;
}
