/*
 * Drives template compilation and rendering through tables of source, context and expected text,
 * then through a whole page, malformed sources and templates read from a file. Compiling gives a
 * result that holds either a template or an error message, and rendering then needs just a context
 * of single values and named lists of pairs. The file tests work in a scratch folder and show that
 * a successful load is kept while a failed one is tried again. Two tests let several threads
 * render through one shared object, with no lock around the calls.
 */
#include "platform/template/template.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using tmpl::Context;
using tmpl::PairList;
using tmpl::Template;

// A compile error is recorded with ADD_FAILURE, since the ASSERT macros return without a value and
// cannot be used in a function that returns a string. The empty string lets a table go on to its
// next row; the recorded failure still fails the test, even where the row expects empty output.
std::string RenderOrDie(const std::string& source, const Context& context) {
  tmpl::CompileResult compiled = Template::Compile(source);
  if (!compiled.value) {
    ADD_FAILURE() << "does not compile: " << compiled.error << "\n" << source;
    return "";
  }
  return compiled.value->Render(context);
}

// Each row owns a copy of its context. The two texts are C strings, so neither can hold a zero
// byte.
struct RenderRow {
  const char* input;
  Context context;
  const char* expected;
};

TEST(TemplateRenderTest, ConstructsTable) {
  const Context none;
  const Context values{{{"a", "A"}, {"b", "B"}, {"empty", ""}}, {}};
  // The value mixes the five escaped characters with a slash, a percent sign and a non-ASCII
  // letter, which must come out unchanged. The list holds such characters in both halves of its
  // pair, because loop variables are escaped too.
  const Context escapes{{{"v", "&<>\"'x/%é"}}, {{"l", {{"<a>", "\"b\"&'"}}}}};
  // The value x has the same name as a loop variable used below, to show which one wins. The list
  // "nothing" exists but is empty, and must behave like a name that is absent.
  const Context lists{{{"x", "outer"}},
                      {{"l", {{"1", "one"}, {"2", "two"}, {"3", "three"}}},
                       {"m", {{"p", "q"}, {"r", "s"}}},
                       {"blank", {{"", "b"}, {"a", ""}}},
                       {"nothing", {}}}};
  // The row that loops over m twice shows scoping. The inner loop binds a again, so with the outer
  // pair p, q it prints "pq" and "rq": a changes while b stays q. After the inner endfor, a is p
  // again, which gives "pqrq|p"; the second outer pass gives "psrs|r".
  const RenderRow rows[] = {
      {"plain { text } with {x} %} and }} stays\n", none,
       "plain { text } with {x} %} and }} stays\n"},
      {"", none, ""},
      {"{{a}}|{{ a }}|{{\ta\t}}|{{  b}}", values, "A|A|A|B"},
      {"[{{missing}}]", values, "[]"},
      {"[{{v}}]", escapes, "[&amp;&lt;&gt;&#34;&#39;x/%é]"},
      {"{% if a %}yes{% endif %}", values, "yes"},
      {"[{% if empty %}yes{% endif %}]", values, "[]"},
      {"[{% if missing %}yes{% endif %}]", values, "[]"},
      {"{%if a%}1{%endif%}{%  if   b  %}2{%  endif  %}", values, "12"},
      {"{% if l %}has{% endif %}[{% if nothing %}x{% endif %}]", lists, "has[]"},
      {"{% for k, v in l %}{{k}}={{ v }};{% endfor %}", lists, "1=one;2=two;3=three;"},
      {"{% for k,v in l %}{{v}}{% endfor %}|{% for k ,v in l %}{{k}}{% endfor %}", lists,
       "onetwothree|123"},
      {"[{% for k, v in nothing %}x{% endfor %}][{% for k, v in missing %}x{% endfor %}]", lists,
       "[][]"},
      {"{% for x, y in m %}{{x}}{% endfor %}{{x}}", lists, "prouter"},
      {"{% for a, b in l %}{% for c, d in m %}{{a}}{{c}}{{b}}{{d}} {% endfor %}{% endfor %}", lists,
       "1poneq 1rones 2ptwoq 2rtwos 3pthreeq 3rthrees "},
      {"{% for a, b in m %}{% for a, c in m %}{{a}}{{b}}{% endfor %}|{{a}}{% endfor %}", lists,
       "pqrq|ppsrs|r"},
      {"{% for k, v in blank %}{% if k %}k{% endif %}{% if v %}v{% endif %};{% endfor %}", lists,
       "v;k;"},
      {"{% for k, v in l %}{% if x %}{{x}}{% endif %}{% endfor %}", lists, "outerouterouter"},
      {"{% for k, v in l %}{{k}}{% endfor %}", escapes, "&lt;a&gt;"},
      {"{% for k, v in l %}{{v}}{% endfor %}", escapes, "&#34;b&#34;&amp;&#39;"},
      {"  {% if missing %}\n  x\n  {% endif %}\n", none, "  \n"},
      {"line1\r\n{% if a %}\r\n\tA\r\n{% endif %}\r\nend", values, "line1\r\n\r\n\tA\r\n\r\nend"},
  };
  for (const RenderRow& row : rows) {
    EXPECT_EQ(RenderOrDie(row.input, row.context), row.expected) << "template: " << row.input;
  }
}

TEST(TemplateRenderTest, CopiesShareTheCompiledFormAndOutliveTheOriginal) {
  std::optional<Template> copy;
  {
    tmpl::CompileResult compiled = Template::Compile("<{{ a }}>");
    ASSERT_TRUE(compiled.value) << compiled.error;
    // The copy is taken while the compile result is alive, but rendered after the block has
    // destroyed it. A copy that merely pointed into the original would then read freed memory.
    copy = *compiled.value;
  }
  EXPECT_EQ(copy->Render({{{"a", "1"}}, {}}), "<1>");
}

// The style rule has single braces, which must pass as plain text because only a doubled brace or
// a brace with a percent sign opens a tag. The same constant builds the template and the expected
// page, so an edit here changes both sides.
const char kPageHead[] =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "    <head>\n"
    "        <meta charset=\"utf-8\">\n"
    "        <title>文件共享传输</title>\n"
    "    </head>\n"
    "    <style>\n"
    "        li{margin: 5px 5px; list-style-type: decimal}\n"
    "    </style>\n"
    "    <body>\n"
    "        <h1>传输服务已开启...</h1>\n"
    "            <form action=\"/\" method=\"post\" enctype=\"multipart/form-data\">\n"
    "                <input type=\"file\" name=\"file\">\n"
    "                <input type=\"submit\" value=\"上传\">\n"
    "            </form>\n";

const char kPageMiddle[] =
    "        <h1></h1>\n"
    "            <form method=\"POST\" action=\"/message\"><input type=\"text\" "
    "name=\"data\"><input type=\"submit\" value=\"文本发送\"></form>\n"
    "        <h1>共享服务器目录...</h1>\n"
    "        <ul>\n";

// There is no newline after the last tag, so the rendered page must end exactly there.
const char kPageTail[] =
    "        </ul>\n"
    "    </body>\n"
    "</html>";

// The page template of the product, which is what this renderer is for: its
// plain text (copied unchanged) around the active lines.
const std::string kPage =
    std::string(kPageHead) +
    "            {% if imageURL %}\n"
    "                <h3>已上传文件 --> {{ imageName }}</h3>\n"
    "                <img src=\"{{ imageURL }}\" alt=\"无法显示\" style=\"max-width: 800px; "
    "max-height: 350px;\">\n"
    "            {% endif %}\n" +
    kPageMiddle +
    "        {% for fileURL, fileName in products %}\n"
    "            <li><a href=\"{{fileURL}}\">{{fileName}}</a></li>\n"
    "        {% endfor %}\n" +
    kPageTail;

TEST(TemplatePageTest, WithoutPreviewOrEntriesLeavesLinesOfSpaces) {
  // A tag vanishes, but the spaces before it and the newline after the closing tag stay. The
  // skipped if block leaves its 12 spaces and one newline, the loop without entries 8 spaces and
  // one newline.
  const std::string expected =
      std::string(kPageHead) + "            \n" + kPageMiddle + "        \n" + kPageTail;
  EXPECT_EQ(RenderOrDie(kPage, Context{}), expected);
  // An empty preview address counts as no preview.
  EXPECT_EQ(RenderOrDie(kPage, Context{{{"imageURL", ""}, {"imageName", "x"}}, {}}), expected);
}

TEST(TemplatePageTest, WithPreviewAndEntries) {
  Context context;
  context.values = {{"imageURL", "/uploads/a%26b.png"}, {"imageName", "a&b.png"}};
  context.lists["products"] = {{"/files/a&b.png", "/a&b.png"}, {"/files/d/<x>", "/d/<x>"}};
  // The newline after an opening tag belongs to the block's body. Each loop pass therefore writes
  // a newline, the item line and the 8 spaces before endfor, which puts a line of spaces before
  // each item and one after the last. In the image address %26 stays as it is, since HTML escaping
  // leaves percent signs alone.
  const std::string expected =
      std::string(kPageHead) +
      "            \n"
      "                <h3>已上传文件 --> a&amp;b.png</h3>\n"
      "                <img src=\"/uploads/a%26b.png\" alt=\"无法显示\" style=\"max-width: 800px; "
      "max-height: 350px;\">\n"
      "            \n" +
      kPageMiddle +
      "        \n"
      "            <li><a href=\"/files/a&amp;b.png\">/a&amp;b.png</a></li>\n"
      "        \n"
      "            <li><a href=\"/files/d/&lt;x&gt;\">/d/&lt;x&gt;</a></li>\n"
      "        \n" +
      kPageTail;
  EXPECT_EQ(RenderOrDie(kPage, context), expected);
}

TEST(TemplatePageTest, HundredThousandEntries) {
  constexpr int kCount = 100000;
  Context context;
  PairList& products = context.lists["products"];
  for (int i = 0; i < kCount; ++i) {
    products.emplace_back("/files/f" + std::to_string(i), "/f" + std::to_string(i));
  }
  const std::string page = RenderOrDie(kPage, context);
  std::size_t items = 0;
  // The style rule for li has no angle brackets, so only list items are counted.
  for (std::size_t at = page.find("<li>"); at != std::string::npos;
       at = page.find("<li>", at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, static_cast<std::size_t>(kCount));
  // The first two items are compared together with the line of spaces between them, which shows
  // order and spacing as well as content.
  EXPECT_NE(page.find("\n            <li><a href=\"/files/f0\">/f0</a></li>\n        \n"
                      "            <li><a href=\"/files/f1\">/f1</a></li>\n"),
            std::string::npos);
  const std::string last =
      "<li><a href=\"/files/f99999\">/f99999</a></li>\n        \n" + std::string(kPageTail);
  // This must stop the test if it fails: for a shorter page the subtraction below would wrap
  // around and substr would throw.
  ASSERT_GE(page.size(), last.size());
  EXPECT_EQ(page.substr(page.size() - last.size()), last);
}

TEST(TemplateRenderTest, ConcurrentRendersOfOneTemplate) {
  tmpl::CompileResult compiled = Template::Compile("{% for a, b in l %}{{a}}{{b}}{% endfor %}");
  ASSERT_TRUE(compiled.value) << compiled.error;
  const Template& shared = *compiled.value;
  // The vector has its full size before the threads start and each thread assigns only its own
  // element, so the results need no lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&shared, &results, t] {
      Context context;
      for (int i = 0; i < 1000; ++i) context.lists["l"].emplace_back(std::to_string(t), "<");
      results[t] = shared.Render(context);
    });
  }
  // The results may be read only after the joins, which order each thread's write before the reads
  // below.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += std::to_string(t) + "&lt;";
    EXPECT_EQ(results[t], expected) << "thread " << t;
  }
}

struct MalformedRow {
  const char* input;
  const char* errorPart;  // expected inside the error message
};

TEST(TemplateCompileTest, MalformedTemplatesGiveAnError) {
  const MalformedRow rows[] = {
      {"{{", "line 1"},
      {"ok {{ a", "line 1"},
      {"{{ }}", "line 1"},
      {"{{ a b }}", "line 1"},
      {"{{ 1a }}", "line 1"},
      {"{{ a-b }}", "line 1"},
      {"{{{a}}}", "line 1"},
      {"{%", "line 1"},
      {"{% %}", "line 1"},
      {"{% if %}{% endif %}", "line 1"},
      {"{% if a b %}{% endif %}", "line 1"},
      {"{% if a %}", "if without endif"},
      {"a\n\n{% endif %}", "line 3"},
      {"{% endfor %}", "endfor without for"},
      {"{% for a in b %}{% endfor %}", "line 1"},
      {"{% for a, b in %}{% endfor %}", "line 1"},
      {"{% for a, b of c %}{% endfor %}", "line 1"},
      {"{% for a, a in c %}{% endfor %}", "line 1"},
      {"{% for a, b in c d %}{% endfor %}", "line 1"},
      {"x\n{% for a, b in c %}\n", "line 2"},
      {"{% for a, b in c %}{% endif %}", "endif without if"},
      {"{% if a %}{% endfor %}", "endfor without for"},
      {"{% if a %}{% for x, y in l %}{% endif %}{% endfor %}", "endif without if"},
      {"{% else %}", "line 1"},
      {"{%- if a -%}{% endif %}", "line 1"},
  };
  for (const MalformedRow& row : rows) {
    const tmpl::CompileResult result = Template::Compile(row.input);
    EXPECT_FALSE(result.value.has_value()) << "template: " << row.input;
    // Only a part of the message is compared, so its other wording is free to change.
    EXPECT_NE(result.error.find(row.errorPart), std::string::npos)
        << "template: " << row.input << "\nerror: " << result.error;
  }
}

// A scratch folder for template files, removed with its files afterwards.
class TemplateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "template_test_XXXXXX";
    // mkdtemp writes the final name over the six X characters, so it needs a writable buffer, and
    // the folder name can be taken only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/page.html";
  }
  void TearDown() override {
    // The file has to go first, as rmdir removes only an empty folder. In tests that leave no file
    // this call fails, and the result is ignored.
    std::remove(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  void Write(const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content can be read by
    // the time Write returns. Binary mode keeps the bytes as given.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }

  std::string folder_;
  std::string path_;
};

TEST_F(TemplateFileTest, MissingFileFailsUntilItAppearsThenIsKept) {
  // The file does not exist yet: creating the object must not need it, since reading waits for a
  // render.
  tmpl::TemplateFile file(path_);
  const Context context{{{"v", "1"}}, {}};
  tmpl::RenderResult missing = file.Render(context);
  EXPECT_FALSE(missing.text.has_value());
  EXPECT_FALSE(missing.error.empty());

  Write("first {{ v }}");
  // The fallback text makes a failed render show up as a mismatch instead of reading an empty
  // optional.
  EXPECT_EQ(file.Render(context).text.value_or("<none>"), "first 1");
  Write("second {{ v }}");
  EXPECT_EQ(file.Render(context).text.value_or("<none>"), "first 1");
  // Once a render has succeeded, neither new content nor a deleted file changes the output.
  std::remove(path_.c_str());
  EXPECT_EQ(file.Render(context).text.value_or("<none>"), "first 1");
}

TEST_F(TemplateFileTest, InvalidFilesFailAndAreReadAgain) {
  const char* const invalid[] = {"{% if a %}unclosed", "bad byte \xff here", "a {{ b"};
  for (const char* content : invalid) {
    // Each content needs a new object, because the successful load of "fixed" would be kept and
    // hide the next invalid file.
    tmpl::TemplateFile file(path_);
    Write(content);
    tmpl::RenderResult result = file.Render(Context{});
    EXPECT_FALSE(result.text.has_value()) << "content: " << content;
    EXPECT_NE(result.error.find(path_), std::string::npos) << "content: " << content;
    Write("fixed");
    EXPECT_EQ(file.Render(Context{}).text.value_or("<none>"), "fixed") << "content: " << content;
  }
}

TEST_F(TemplateFileTest, FolderInsteadOfFileFails) {
  // On Linux a folder can be opened for reading and fails only when read, so a check of the open
  // alone would miss this case.
  tmpl::TemplateFile file(folder_);
  EXPECT_FALSE(file.Render(Context{}).text.has_value());
}

TEST_F(TemplateFileTest, ConcurrentFirstRendersAllSucceed) {
  Write("{% for a, b in l %}{{ b }}{% endfor %}");
  tmpl::TemplateFile file(path_);
  const Context context{{}, {{"l", {{"x", "y"}, {"z", "&"}}}}};
  std::vector<std::string> results(16);
  std::vector<std::thread> threads;
  // The captured reference names the vector's element, not the loop variable, so it stays valid in
  // the thread as long as the vector is not resized.
  for (std::string& result : results) {
    threads.emplace_back(
        [&file, &context, &result] { result = file.Render(context).text.value_or("<none>"); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "y&amp;");
}

}  // namespace
