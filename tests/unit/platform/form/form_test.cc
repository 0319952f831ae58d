/*
 * Checks form decoding at two levels: part events handed straight to FormAssembler, and raw
 * request bodies fed to FormReader in different cuts. Most cases are table rows that give the
 * input, the outcome and the form to be kept, and they run in the order feed, Finish, Take.
 * Describe flattens a form to one string so that a row can state it literally. File parts are
 * spooled into a TempDir made for the case, so listing that folder shows whether a refused body
 * left anything behind. The last reader tests add a MemoryBudget and follow what is held at each
 * stage.
 */
#include "platform/form/form.h"

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/form/assembler.h"
#include "platform/form/spool.h"
#include "temp_dir.h"

namespace {

using forms::FilePart;
using forms::Form;
using forms::FormAssembler;
using forms::FormLimits;
using forms::FormOutcome;
using forms::FormReader;

// Turns an outcome into words so that a failed comparison prints "too large" and not a number. The
// switch has no default, which lets a compiler warn when an enumerator is added without a name
// here; "?" is left for a value outside the enum.
const char* OutcomeName(FormOutcome outcome) {
  switch (outcome) {
    case FormOutcome::kComplete:
      return "complete";
    case FormOutcome::kNotForm:
      return "not a form";
    case FormOutcome::kTooLarge:
      return "too large";
    case FormOutcome::kOverBudget:
      return "over budget";
  }
  return "?";
}

// The form as one line: "name=value" per text field, then
// "name[filename]=content" per file part (content read back from its spool,
// "-" when it has none), each followed by ";".
std::string Describe(Form form, const TempDir& dir) {
  // All text fields come before all file parts, each group in the order kept, so the string does
  // not show how the two kinds were interleaved in the body.
  std::string text;
  for (const auto& [name, value] : form.fields) text += name + "=" + value + ";";
  int index = 0;
  for (FilePart& part : form.files) {
    // An empty file name prints as "[]" and an absent one as "[?]", so the two cannot be confused
    // in a row.
    text += part.field + "[" + part.filename.value_or("?") + "]=";
    if (part.file == nullptr) {
      text += "-";
    } else {
      // This works only if the part was spooled into the same `dir`, as SpoolInto does: the commit
      // gives the file a name in its spool folder, and the read looks that name up in `dir`. The
      // counter keeps the names apart when a form holds several files.
      std::string name = "committed-" + std::to_string(index++);
      part.file->CommitAs(name);
      text += dir.Read(name);
    }
    text += ";";
  }
  return text;
}

// Files spooled into `dir`; each keeps the spool folder alive as long as it
// lives (a form outlives its reader and the factory).
forms::SpoolFactory SpoolInto(const TempDir& dir) {
  // One folder object serves every file the factory makes. The lambda holds one reference to it
  // and each Held below holds another, so dropping the factory does not end the folder while a
  // file remains.
  auto folder = std::make_shared<forms::SpoolFolder>(dir.path(), "");
  return [folder] {
    struct Held {
      std::shared_ptr<forms::SpoolFolder> folder;
      std::shared_ptr<forms::SpooledFile> file;  // destroyed first
    };
    // The pointer returned is an aliasing one: it points at the SpooledFile but shares ownership
    // of the whole Held. When its last copy goes, Held's members are destroyed in reverse order,
    // the file first and then the folder reference; swapping the two members would let the folder
    // go before its file.
    auto held = std::make_shared<Held>(Held{folder, std::make_shared<forms::SpooledFile>(*folder)});
    return std::shared_ptr<forms::SpooledFile>(held, held->file.get());
  };
}

// The arguments of one FormAssembler::Add call. `offset` is where `bytes` starts within its part:
// 0 opens a new part, even under a name already seen, and anything else continues the current one.
// So {"data", "ab", 0} then {"data", "cd", 2} is one value "abcd", while two events at 0 are a
// part and its duplicate. A set `filename`, even an empty one, makes it a file part.
struct Event {
  std::string name;
  std::optional<std::string> filename;
  std::string bytes;
  uint64_t offset;
};

const std::optional<std::string> kText;  // an event of a text field

// `whole` goes to Finish: false says that the body stopped before its end, which makes the outcome
// kNotForm even if the parts so far were good. `form` is what Describe prints, and it is empty for
// each row that is not complete.
struct AssemblerRow {
  const char* label;
  std::vector<Event> events;
  bool whole;
  FormOutcome outcome;
  std::string form;
};

// Small limits, so that every one of them can be reached in a row.
constexpr FormLimits kSmall{/*parts=*/4, /*fieldBytes=*/4, /*textBytes=*/24, /*files=*/2};

// The limits differ in what they count. Parts, value sizes and total text include duplicates that
// are then dropped, so repeating a name does not get round them. The limit on files counts kept
// ones only: f, g, f fits a limit of two, and f, g, h does not. Text fields and file parts have
// separate sets of names, so "file" may appear once as each.
TEST(FormAssemblerTest, KeepsTheFirstPartOfEachNameWithinTheLimits) {
  // Worked against kSmall: three fields of a 4-byte name and a 4-byte value make 3 x 8 = 24 bytes
  // of text, just allowed, and one more "aaaa=1" goes past it although it is a duplicate. A
  // 24-byte file name plus its 1-byte field name is 25, too much as well. "named" has 5 bytes
  // where a name may have 4. The 16 bytes of "big file content" pass, because a file's content is
  // not held to the 4-byte field limit.
  const AssemblerRow rows[] = {
      {"empty first field wins",
       {{"data", kText, "", 0}, {"data", kText, "x", 0}},
       true,
       FormOutcome::kComplete,
       "data=;"},
      {"duplicates keep the first value",
       {{"a", kText, "1", 0}, {"b", kText, "", 0}, {"a", kText, "2", 0}},
       true,
       FormOutcome::kComplete,
       "a=1;b=;"},
      {"a value in pieces",
       {{"data", kText, "ab", 0}, {"data", kText, "cd", 2}},
       true,
       FormOutcome::kComplete,
       "data=abcd;"},
      {"empty first file part wins",
       {{"file", "a.txt", "", 0}, {"file", "a.txt", "second", 0}},
       true,
       FormOutcome::kComplete,
       "file[a.txt]=;"},
      {"a file part in pieces",
       {{"file", "a", "xy", 0}, {"file", "a", "z", 2}},
       true,
       FormOutcome::kComplete,
       "file[a]=xyz;"},
      {"empty file name is a file part",
       {{"file", "", "x", 0}},
       true,
       FormOutcome::kComplete,
       "file[]=x;"},
      {"file part with an empty name",
       {{"", "f.txt", "z", 0}},
       true,
       FormOutcome::kComplete,
       "[f.txt]=z;"},
      {"a text field and a file part of one name are apart",
       {{"file", kText, "t", 0}, {"file", "f", "bytes", 0}},
       true,
       FormOutcome::kComplete,
       "file=t;file[f]=bytes;"},
      {"no parts", {}, true, FormOutcome::kComplete, ""},
      {"a part that never ends",
       {{"a", kText, "1", 0}, {"file", "f", "partial", 0}},
       false,
       FormOutcome::kNotForm,
       ""},
      {"an offset that skips bytes",
       {{"a", kText, "1", 0}, {"a", kText, "2", 5}},
       true,
       FormOutcome::kNotForm,
       ""},
      {"a continuation before any part", {{"a", kText, "x", 3}}, true, FormOutcome::kNotForm, ""},
      {"parts up to the limit",
       {{"a", kText, "", 0},
        {"a", kText, "", 0},
        {"a", kText, "", 0},
        {"f", "x", "big file content", 0}},
       true,
       FormOutcome::kComplete,
       "a=;f[x]=big file content;"},
      {"one part more than the limit",
       {{"a", kText, "", 0},
        {"a", kText, "", 0},
        {"a", kText, "", 0},
        {"a", kText, "", 0},
        {"f", "x", "", 0}},
       true,
       FormOutcome::kTooLarge,
       ""},
      {"a value of the largest size",
       {{"d", kText, "12", 0}, {"d", kText, "34", 2}},
       true,
       FormOutcome::kComplete,
       "d=1234;"},
      {"a value one byte too long",
       {{"d", kText, "12", 0}, {"d", kText, "345", 2}},
       true,
       FormOutcome::kTooLarge,
       ""},
      {"a later duplicate too long",
       {{"d", kText, "1", 0}, {"d", kText, "12345", 0}},
       true,
       FormOutcome::kTooLarge,
       ""},
      {"a name too long", {{"named", kText, "", 0}}, true, FormOutcome::kTooLarge, ""},
      {"all text together up to the limit",
       {{"aaaa", kText, "1234", 0}, {"bbbb", kText, "1234", 0}, {"cccc", kText, "1234", 0}},
       true,
       FormOutcome::kComplete,
       "aaaa=1234;bbbb=1234;cccc=1234;"},
      {"all text together too long, duplicates counted",
       {{"aaaa", kText, "1234", 0},
        {"bbbb", kText, "1234", 0},
        {"cccc", kText, "1234", 0},
        {"aaaa", kText, "1", 0}},
       true,
       FormOutcome::kTooLarge,
       ""},
      {"file names count as text",
       {{"f", std::string(24, 'n'), "", 0}},
       true,
       FormOutcome::kTooLarge,
       ""},
      {"kept file parts up to the limit",
       {{"f", "1", "a", 0}, {"g", "2", "b", 0}, {"f", "3", "c", 0}},
       true,
       FormOutcome::kComplete,
       "f[1]=a;g[2]=b;"},
      {"one kept file part more than the limit",
       {{"f", "1", "a", 0}, {"g", "2", "b", 0}, {"h", "3", "c", 0}},
       true,
       FormOutcome::kTooLarge,
       ""},
  };
  for (const AssemblerRow& row : rows) {
    TempDir dir;
    FormAssembler assembler(SpoolInto(dir), kSmall);
    for (const Event& event : row.events) {
      // Kept as an optional so that an absent file name and an empty one reach Add as different
      // things. The view borrows from the row's string, which outlives the call.
      std::optional<std::string_view> filename;
      if (event.filename) filename = *event.filename;
      assembler.Add(event.name, filename, event.bytes, event.offset);
    }
    FormOutcome outcome = assembler.Finish(row.whole);
    EXPECT_STREQ(OutcomeName(outcome), OutcomeName(row.outcome)) << row.label;
    EXPECT_EQ(assembler.tooLarge(), row.outcome == FormOutcome::kTooLarge) << row.label;
    // The folder is listed while the assembler is still alive and before Take, so the spooled
    // files must have gone by the end of Finish and not merely with the assembler's destruction.
    if (row.outcome != FormOutcome::kComplete) {
      // nothing is kept, and nothing spooled is left on disk
      EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{}) << row.label;
    }
    EXPECT_EQ(Describe(assembler.Take(), dir), row.form) << row.label;
  }
}

TEST(FormAssemblerTest, EventsAfterALimitAreIgnored) {
  TempDir dir;
  FormAssembler assembler(SpoolInto(dir), kSmall);
  assembler.Add("f", std::string_view("x"), "spooled", 0);
  // Nine bytes of name against the four allowed. One file part is already spooled by now, so the
  // refusal has to discard it as well. The two events after this would be fine by themselves, and
  // they must neither revive the form nor spool anything new.
  assembler.Add("long-name", std::nullopt, "", 0);
  EXPECT_TRUE(assembler.tooLarge());
  assembler.Add("a", std::nullopt, "1", 0);
  assembler.Add("g", std::string_view("y"), "more", 0);
  EXPECT_EQ(assembler.Finish(true), FormOutcome::kTooLarge);
  EXPECT_EQ(Describe(assembler.Take(), dir), "");
  EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{});
}

TEST(FormAssemblerTest, WithoutASpoolFactoryFileBytesAreDropped) {
  TempDir dir;
  // With the temporary folder as working directory, a file created under a relative path would
  // show up in the listing at the end.
  ScopedChdir inside(dir.path());
  FormAssembler assembler;
  // The content is dropped but the part is not: it stays in the form with its name and file name
  // and a null file, which Describe prints as "-".
  assembler.Add("file", std::string_view("f.bin"), std::string(300000, 'x'), 0);
  assembler.Add("data", std::nullopt, "text", 0);
  EXPECT_EQ(assembler.Finish(true), FormOutcome::kComplete);
  EXPECT_EQ(Describe(assembler.Take(), dir), "data=text;file[f.bin]=-;");
  EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{});
}

// One body and what it must decode to. The body is given in one string; CheckReaderRow decides how
// it is cut, so a row's result may not depend on where a read happens to end.
struct ReaderRow {
  const char* label;
  std::string contentType;
  std::string body;
  FormOutcome outcome;
  std::string form;
};

const char kUrl[] = "application/x-www-form-urlencoded";
const char kMultipart[] = "multipart/form-data; boundary=XyZ";

// `disposition` is pasted in as it stands, so a row chooses the order, quoting and case of the
// parameters. The CRLF after `content` belongs to the delimiter that follows and is not part of
// the value: Part("name=\"a\"", "1") followed by kClose decodes to a=1. Without kClose the body is
// unfinished, which some rows rely on.
std::string Part(const std::string& disposition, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
}
const std::string kClose = "--XyZ--\r\n";

// Feeds `body` whole, then split in two at every position, then byte by
// byte: each way must give the same outcome and form.
void CheckReaderRow(const ReaderRow& row, const FormLimits& limits) {
  // A body of n bytes is tried in n + 1 ways when n is at least 1: the 9 bytes of "a&a&a&a&a" go
  // in whole once, in two pieces 8 times and byte by byte once. The splits put a cut inside each
  // escape, delimiter and header. An empty body gives two ways: one Feed of an empty string, and
  // no Feed at all.
  std::vector<std::vector<std::string>> ways = {{row.body}};
  for (size_t at = 1; at < row.body.size(); ++at) {
    ways.push_back({row.body.substr(0, at), row.body.substr(at)});
  }
  std::vector<std::string> bytes;
  for (char c : row.body) bytes.emplace_back(1, c);
  ways.push_back(bytes);
  for (const auto& pieces : ways) {
    TempDir dir;
    FormReader reader(row.contentType, SpoolInto(dir), limits);
    ASSERT_TRUE(reader.isForm()) << row.label;
    for (const std::string& piece : pieces) reader.Feed(piece);
    FormOutcome outcome = reader.Finish();
    std::string split = pieces.size() == 2 ? std::to_string(pieces[0].size()) : "none";
    // An ASSERT leaves this function only, so a row reports its first failing cut and the caller's
    // loop goes on to the next row.
    ASSERT_STREQ(OutcomeName(outcome), OutcomeName(row.outcome))
        << row.label << " (pieces " << pieces.size() << ", split at " << split << ")";
    Form form = reader.Take();
    // Has to be read before the form is moved into Describe on the next statement.
    EXPECT_EQ(form.parsed, row.outcome == FormOutcome::kComplete) << row.label;
    ASSERT_EQ(Describe(std::move(form), dir), row.form)
        << row.label << " (pieces " << pieces.size() << ", split at " << split << ")";
  }
}

// Rows are decoded as typed bytes: '+' becomes a space, a valid %XX becomes one byte, and anything
// else after '%' stays literal, so "%41+%zz%4x%" gives "A %zz%4x%". An escape still open when the
// pair or the body ends is put back as text, and those bytes count: 15 bytes plus "%4" is 17, one
// over the limit of 16.
TEST(FormReaderTest, UrlEncodedBodies) {
  // The last row repeats a name and has exactly four parts, so the part limit is not what stops
  // it. Each part is 1 + 16 = 17 bytes of text; three make 51, and the fourth makes 68, past 64,
  // although two of them are dropped duplicates.
  const FormLimits limits{/*parts=*/4, /*fieldBytes=*/16, /*textBytes=*/64, /*files=*/2};
  const std::string largest(16, 'v');
  const ReaderRow rows[] = {
      {"empty first value wins", kUrl, "data=&data=x", FormOutcome::kComplete, "data=;"},
      {"name without '=' is an empty value", kUrl, "data&data=x", FormOutcome::kComplete, "data=;"},
      {"plus, escapes, bad escapes", kUrl, "a=1&b=%41+%zz%4x%&c", FormOutcome::kComplete,
       "a=1;b=A %zz%4x%;c=;"},
      {"encoded name", kUrl, "%64ata=q%26r", FormOutcome::kComplete, "data=q&r;"},
      {"empty pairs are skipped", kUrl, "&&a=1&&", FormOutcome::kComplete, "a=1;"},
      {"'=' inside a value", kUrl, "a=b=c", FormOutcome::kComplete, "a=b=c;"},
      {"empty body", kUrl, "", FormOutcome::kComplete, ""},
      // Raw line breaks are value bytes like any other; only '&' ends a pair.
      {"line feed inside a value", kUrl, "data=a\nb&x=1", FormOutcome::kComplete, "data=a\nb;x=1;"},
      {"CRLF inside a value", kUrl, "data=line 1\r\nline 2", FormOutcome::kComplete,
       "data=line 1\r\nline 2;"},
      {"line break at the end", kUrl, "x=1\r\n", FormOutcome::kComplete, "x=1\r\n;"},
      {"line break in a name", kUrl, "a\rb=1", FormOutcome::kComplete, "a\rb=1;"},
      // An escape left open stays as typed, wherever it stands.
      {"lone '%' at the end", kUrl, "data=discount 50%", FormOutcome::kComplete,
       "data=discount 50%;"},
      {"'%' and one digit at the end", kUrl, "data=100%4", FormOutcome::kComplete, "data=100%4;"},
      {"open escape in the last pair", kUrl, "x=1&data=%", FormOutcome::kComplete, "x=1;data=%;"},
      {"open escape before '&'", kUrl, "data=a&b=%4&c=%", FormOutcome::kComplete,
       "data=a;b=%4;c=%;"},
      {"open escape before a line break", kUrl, "d=%4\r\n", FormOutcome::kComplete, "d=%4\r\n;"},
      {"open escape ends a name", kUrl, "a%4", FormOutcome::kComplete, "a%4=;"},
      {"open escape in a name before '='", kUrl, "a%=1", FormOutcome::kComplete, "a%=1;"},
      {"value of the largest size", kUrl, "d=" + largest, FormOutcome::kComplete,
       "d=" + largest + ";"},
      {"value too long", kUrl, "d=" + largest + "v", FormOutcome::kTooLarge, ""},
      {"escaped value too long", kUrl, "d=" + largest + "%41", FormOutcome::kTooLarge, ""},
      {"name too long", kUrl, largest + "n=1", FormOutcome::kTooLarge, ""},
      {"name too long by an open escape", kUrl, std::string(15, 'n') + "%4", FormOutcome::kTooLarge,
       ""},
      {"value too long by an open escape", kUrl, "d=" + std::string(15, 'v') + "%4",
       FormOutcome::kTooLarge, ""},
      {"too many parts", kUrl, "a&a&a&a&a", FormOutcome::kTooLarge, ""},
      {"all text together too long", kUrl,
       "a=" + largest + "&a=" + largest + "&a=" + largest + "&b=" + largest, FormOutcome::kTooLarge,
       ""},
  };
  for (const ReaderRow& row : rows) CheckReaderRow(row, limits);
}

// The value "bin\r\n--Xy\r\nZ" starts like a delimiter and then is not one, so bytes held back
// while matching must be returned to the content. Text before the first delimiter and after the
// closing one is ignored. A part with no name is kept under the empty name.
TEST(FormReaderTest, MultipartBodies) {
  // The row with too many parts sends seven file parts all named "f". Only the first is kept, so
  // the limit of three files is not reached and the seventh part runs into the limit of six parts.
  const FormLimits limits{/*parts=*/6, /*fieldBytes=*/64, /*textBytes=*/256, /*files=*/3};
  const ReaderRow rows[] = {
      {"empty first file part wins", kMultipart,
       Part("name=\"file\"; filename=\"a.txt\"", "") +
           Part("name=\"file\"; filename=\"a.txt\"", "second") + kClose,
       FormOutcome::kComplete, "file[a.txt]=;"},
      {"empty first field wins", kMultipart,
       Part("name=\"data\"", "") + Part("name=\"data\"", "x") + kClose, FormOutcome::kComplete,
       "data=;"},
      {"fields and files in order", kMultipart,
       "preamble\r\n" + Part("name=\"a\"", "1") + Part("name=\"f\"; filename=\"\"", "") +
           Part("filename=\"C:\\x\\y.txt\"; name=b", "bin\r\n--Xy\r\nZ") + kClose + "epilogue",
       FormOutcome::kComplete, "a=1;f[]=;b[C:\\x\\y.txt]=bin\r\n--Xy\r\nZ;"},
      {"part without a name", kMultipart,
       "--XyZ\r\nContent-Type: text/plain\r\n\r\nno name\r\n" + kClose, FormOutcome::kComplete,
       "=no name;"},
      {"header names in any case, bare line feeds", kMultipart,
       "--XyZ\ncontent-disposition: form-data; NAME=\"a\"\n\n1\r\n--XyZ--", FormOutcome::kComplete,
       "a=1;"},
      {"transport padding after a delimiter", kMultipart,
       "--XyZ  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + kClose,
       FormOutcome::kComplete, "a=1;"},
      {"never closes", kMultipart, Part("name=\"a\"", "1"), FormOutcome::kNotForm, ""},
      {"file part that never ends", kMultipart, Part("name=\"f\"; filename=\"x\"", "bytes"),
       FormOutcome::kNotForm, ""},
      {"no delimiter at all", kMultipart, "--nothing here--", FormOutcome::kNotForm, ""},
      {"garbage after a delimiter", kMultipart, "--XyZ!\r\n" + kClose, FormOutcome::kNotForm, ""},
      {"too many parts", kMultipart,
       Part("name=\"f\"; filename=\"1\"", "x") + Part("name=\"f\"; filename=\"2\"", "x") +
           Part("name=\"f\"; filename=\"3\"", "x") + Part("name=\"f\"; filename=\"4\"", "x") +
           Part("name=\"f\"; filename=\"5\"", "x") + Part("name=\"f\"; filename=\"6\"", "x") +
           Part("name=\"f\"; filename=\"7\"", "x") + kClose,
       FormOutcome::kTooLarge, ""},
      {"a text value too long", kMultipart, Part("name=\"d\"", std::string(65, 'v')) + kClose,
       FormOutcome::kTooLarge, ""},
  };
  for (const ReaderRow& row : rows) CheckReaderRow(row, limits);
}

TEST(FormReaderTest, PartHeadersHaveALimit) {
  std::string header(FormReader::kMaxHeaderBytes, 'h');
  FormReader reader(kMultipart, {});
  // The header's value alone already has kMaxHeaderBytes, so the "X-Long: " before it and the line
  // ends after it take the block over the bound. The refusal must be visible straight after Feed,
  // before Finish.
  reader.Feed("--XyZ\r\nX-Long: " + header + "\r\n\r\n");
  EXPECT_TRUE(reader.tooLarge());
  EXPECT_EQ(reader.Finish(), FormOutcome::kTooLarge);
}

// The limits every request gets (FormLimits{} and the part header bound),
// each at its value and one past it. The figures are written here, not read
// from the constants: a limit changed by mistake shows.
TEST(FormReaderTest, DefaultLimitsAtTheirRealValues) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = 1024 * kKiB;
  const std::string mib(kMiB, 'v');
  const std::string mibLessOne(kMiB - 1, 'w');
  // Every part gets a name of its own. Duplicates would be dropped, and the number kept would then
  // no longer equal the number sent.
  const auto fields = [](size_t count) {
    std::string body;
    for (size_t i = 0; i < count; ++i) body += Part("name=\"p" + std::to_string(i) + "\"", "");
    return body + kClose;
  };
  // Names differ here for another reason too: the limit on files counts kept parts only, so 17
  // parts of one name would not reach it.
  const auto files = [](size_t count) {
    std::string body;
    for (size_t i = 0; i < count; ++i) {
      body += Part("name=\"f" + std::to_string(i) + "\"; filename=\"x\"", "x");
    }
    return body + kClose;
  };
  // One part whose header block (its lines with their CRLFs and the empty
  // line that ends it) is `size` bytes.
  const auto headers = [](size_t size) {
    const std::string disposition = "Content-Disposition: form-data; name=\"h\"\r\n";
    const std::string pad = "X-Pad: ";
    // The padding fills whatever the other pieces leave. For 16 KiB that is 16384 - 42
    // (disposition line) - 7 ("X-Pad: ") - 4 (the final CRLFs) = 16331 letters. A `size` below 53
    // would wrap the unsigned subtraction.
    const std::string block = disposition + pad +
                              std::string(size - disposition.size() - pad.size() - 4, 'p') +
                              "\r\n\r\n";
    return "--XyZ\r\n" + block + "value\r\n" + kClose;
  };
  // Each pair is a 1-byte name and a value of 1 MiB less one byte, so no single value is near
  // refusal and the total lands exactly on 4 MiB. Appending "&e" adds a single byte of name, which
  // is enough to go over.
  const std::string fourMiB = "a=" + mibLessOne + "&b=" + mibLessOne + "&c=" + mibLessOne +
                              "&d=" + mibLessOne;  // names and values: 4 x 1 MiB
  const struct {
    const char* label;
    std::string contentType;
    std::string body;
    FormOutcome outcome;
    size_t kept;  // fields and file parts kept when complete
  } rows[] = {
      {"1,000 parts", kMultipart, fields(1000), FormOutcome::kComplete, 1000},
      {"1,001 parts", kMultipart, fields(1001), FormOutcome::kTooLarge, 0},
      {"a field value of 1 MiB", kUrl, "d=" + mib, FormOutcome::kComplete, 1},
      {"a field value of 1 MiB and a byte", kUrl, "d=" + mib + "v", FormOutcome::kTooLarge, 0},
      {"a part name of 1 MiB", kUrl, mib + "=1", FormOutcome::kComplete, 1},
      {"a part name of 1 MiB and a byte", kUrl, mib + "v=1", FormOutcome::kTooLarge, 0},
      {"4 MiB of text", kUrl, fourMiB, FormOutcome::kComplete, 4},
      {"4 MiB of text and a byte", kUrl, fourMiB + "&e", FormOutcome::kTooLarge, 0},
      {"16 file parts of different names", kMultipart, files(16), FormOutcome::kComplete, 16},
      {"17 file parts of different names", kMultipart, files(17), FormOutcome::kTooLarge, 0},
      {"16 KiB of part headers", kMultipart, headers(16 * kKiB), FormOutcome::kComplete, 1},
      {"16 KiB and a byte of part headers", kMultipart, headers(16 * kKiB + 1),
       FormOutcome::kTooLarge, 0},
  };
  for (const auto& row : rows) {
    TempDir dir;
    // No limits are passed, so the reader uses its defaults, the ones under test.
    FormReader reader(row.contentType, SpoolInto(dir));
    ASSERT_TRUE(reader.isForm()) << row.label;
    reader.Feed(row.body);
    EXPECT_STREQ(OutcomeName(reader.Finish()), OutcomeName(row.outcome)) << row.label;
    const Form form = reader.Take();
    EXPECT_EQ(form.fields.size() + form.files.size(), row.kept) << row.label;
  }
}

// The type is matched without regard to case, and a multipart type also needs a boundary of 1 to
// 70 characters: 70 is accepted, while 71, an empty one and a missing one are not.
TEST(FormReaderTest, OnlyFormTypesWithABoundaryAreForms) {
  // Each row: the Content-Type; whether it is read as a form.
  const std::pair<std::string, bool> rows[] = {
      {"application/x-www-form-urlencoded", true},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", true},
      {"multipart/form-data; boundary=abc", true},
      {"multipart/form-data; charset=utf-8; boundary=\"a b;c\"", true},
      {"multipart/form-data", false},
      {"multipart/form-data; boundary=", false},
      {"multipart/form-data; boundary=z", true},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), true},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), false},
      {"multipart/mixed; boundary=abc", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& [type, isForm] : rows) {
    FormReader reader(type, {});
    EXPECT_EQ(reader.isForm(), isForm) << type;
    // Feeding a reader that is not reading a form is allowed and changes nothing: Finish still
    // says kNotForm. For the accepted types the outcome is not checked, as "a=1" is no valid
    // multipart body.
    reader.Feed("a=1");
    if (!isForm) {
      EXPECT_EQ(reader.Finish(), FormOutcome::kNotForm) << type;
    }
  }
  // a quoted boundary may hold characters a plain one may not
  TempDir dir;
  // The quotes delimit the parameter and are not part of the boundary, so the body's delimiter is
  // "--a b;c". Without them the ';' would end the parameter.
  FormReader quoted("multipart/form-data; boundary=\"a b;c\"", SpoolInto(dir));
  quoted.Feed("--a b;c\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nv\r\n--a b;c--");
  EXPECT_EQ(quoted.Finish(), FormOutcome::kComplete);
  EXPECT_EQ(Describe(quoted.Take(), dir), "q=v;");
}

TEST(FormReaderTest, BoundariesOfOneAndSeventyCharacters) {
  for (const std::string& boundary : {std::string("z"), std::string(70, 'b')}) {
    // With the boundary "z" the value "v-z" comes close to a delimiter, yet it lacks the line
    // break and the second dash, so it must come through as content.
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\nv-z\r\n--" +
                             boundary + "--\r\n";
    SCOPED_TRACE(boundary);
    CheckReaderRow({"boundary of 1 or 70", "multipart/form-data; boundary=" + boundary, body,
                    FormOutcome::kComplete, "data=v-z;"},
                   FormLimits{});
  }
}

// What a form keeps is taken from its lease before it is held: kept names
// (twice: the set of names and the form) and values, a kept file part's
// name (twice) and file name, and a spooled part's buffer while the part
// runs. Past the budget the outcome is kOverBudget and everything goes back.
TEST(FormReaderTest, WhatAFormKeepsIsTakenFromItsBudget) {
  // A kept name is charged twice. "a=12345&b=xy" takes 2 x (1 + 1) for names and 5 + 2 for values,
  // 11 in all, so a budget of 10 fails. This file part takes 2 x 1 for "f" and 6 for "up.bin", 8
  // in all; its 1000 bytes of content are not charged, but a spooled part needs kBufferBytes on
  // top while it runs. With no spool, 8 is enough.
  const std::string kFile =
      Part("name=\"f\"; filename=\"up.bin\"", std::string(1000, 'u')) + kClose;
  const struct {
    const char* label;
    std::string contentType;
    std::string body;
    uint64_t budget;
    bool spool;
    FormOutcome outcome;
    uint64_t held;  // by the lease once the body is in
  } rows[] = {
      {"names and values", kUrl, "a=12345&b=xy", 100, true, FormOutcome::kComplete, 11},
      {"exactly the budget", kUrl, "a=12345&b=xy", 11, true, FormOutcome::kComplete, 11},
      {"a byte past the budget", kUrl, "a=12345&b=xy", 10, true, FormOutcome::kOverBudget, 0},
      {"later duplicates take nothing", kUrl, "a=1&a=" + std::string(500, 'x'), 3, true,
       FormOutcome::kComplete, 3},
      {"a multipart text field", kMultipart, Part("name=\"d\"", std::string(50, 'v')) + kClose, 52,
       true, FormOutcome::kComplete, 52},
      {"a spooled part's buffer is given back at its end", kMultipart, kFile,
       forms::SpooledFile::kBufferBytes + 8, true, FormOutcome::kComplete, 8},
      {"no budget for a spooled part's buffer", kMultipart, kFile,
       forms::SpooledFile::kBufferBytes + 7, true, FormOutcome::kOverBudget, 0},
      {"a file part dropped takes no buffer", kMultipart, kFile, 8, false, FormOutcome::kComplete,
       8},
  };
  for (const auto& row : rows) {
    TempDir dir;
    resources::MemoryBudget budget(row.budget);
    {
      // Declared after the budget and before the reader, so at the end of the block the form and
      // reader go first, then the lease hands back what it holds, and the budget is still there to
      // be checked.
      resources::MemoryLease lease(&budget);
      FormReader reader(row.contentType, row.spool ? SpoolInto(dir) : forms::SpoolFactory(),
                        FormLimits{}, &lease);
      reader.Feed(row.body);
      EXPECT_EQ(reader.overBudget(), row.outcome == FormOutcome::kOverBudget) << row.label;
      EXPECT_STREQ(OutcomeName(reader.Finish()), OutcomeName(row.outcome)) << row.label;
      // Measured between Finish and Take: the part's buffer has been returned by now, while the
      // kept names and values are still charged.
      EXPECT_EQ(budget.used(), row.held) << row.label;
      Form form = reader.Take();
      EXPECT_EQ(form.fields.empty() && form.files.empty(), row.outcome != FormOutcome::kComplete)
          << row.label;
    }
    EXPECT_EQ(budget.used(), 0u) << row.label << ": given back with the lease";
    // The form was destroyed without committing its file, so the spooled content has to be gone
    // from the folder even in the rows that completed.
    EXPECT_EQ(ReaddirNames(dir.path()), std::vector<std::string>{}) << row.label;
  }
}

// A URL-encoded name is gathered whole before its part starts: past
// kFreeNameBytes it is taken from the lease as it grows, so a name longer
// than the budget is refused before it ends.
TEST(FormReaderTest, ALongNameIsTakenWhileItIsGathered) {
  // 40960 bytes: far below the default limit for a name, so only the budget can refuse it. It also
  // has to be longer than kFreeNameBytes, because the second Feed takes the rest of the string
  // from that position.
  const std::string name(40 * 1024, 'n');
  {
    resources::MemoryBudget budget(1024 * 1024);
    resources::MemoryLease lease(&budget);
    FormReader reader(kUrl, {}, FormLimits{}, &lease);
    reader.Feed(std::string(FormReader::kFreeNameBytes, 'n'));
    EXPECT_EQ(budget.used(), 0u) << "a short name takes nothing";
    reader.Feed(name.substr(FormReader::kFreeNameBytes));
    // Just a lower bound, since the lease may hold more than the name's length while the name is
    // growing.
    EXPECT_GE(budget.used(), name.size()) << "the name so far is held";
    reader.Feed("=1");
    EXPECT_EQ(reader.Finish(), FormOutcome::kComplete);
    // Exact again once the name has ended: what gathering took is returned, and the form holds 2 x
    // 40960 + 1 = 81921 bytes.
    EXPECT_EQ(budget.used(), 2 * name.size() + 1) << "then the name kept, and its value";
  }
  // 30720 bytes cannot hold even one copy of the name. No '=' or '&' is fed, so the refusal can
  // only come from the gathering itself, and it must return everything taken up to then.
  resources::MemoryBudget budget(30 * 1024);
  resources::MemoryLease lease(&budget);
  FormReader reader(kUrl, {}, FormLimits{}, &lease);
  reader.Feed(name);
  EXPECT_TRUE(reader.overBudget()) << "refused before the name has ended";
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(reader.Finish(), FormOutcome::kOverBudget);
}

TEST(FormTest, FirstValueAndFirstFileByName) {
  // Built by hand, because the assembler keeps one part per name and would not let the duplicates
  // through. First looks at text fields only and FirstFile at file parts only, both match names
  // with their case, and both return the earliest entry.
  Form form;
  form.fields = {{"a", "1"}, {"b", ""}, {"a", "2"}};
  form.files.push_back({"upload", std::string("one.png"), nullptr});
  form.files.push_back({"upload", std::string("two.png"), nullptr});
  EXPECT_EQ(form.First("a"), "1");
  // An empty value is still a value: an absent field would be nullopt, which does not equal "".
  EXPECT_EQ(form.First("b"), "");
  EXPECT_FALSE(form.First("A").has_value());
  EXPECT_FALSE(form.First("upload").has_value());
  ASSERT_NE(form.FirstFile("upload"), nullptr);
  EXPECT_EQ(form.FirstFile("upload")->filename, "one.png");
  EXPECT_EQ(form.FirstFile("a"), nullptr);
}

}  // namespace
