// The Form value, and its assembly from a stream of events in bounded memory.
//
// FormAssembler builds the Form from a stream of events, one per piece of a
// part: (part name, file name or none, bytes, offset).
//   - An event with offset 0 starts a new part; the part before it has ended.
//     A part that is empty gets exactly one event: offset 0, no bytes.
//   - An event with offset > 0 continues the current part; its offset must be
//     the number of bytes the part has had so far, else the body counts as
//     not being form data (Outcome kNotForm).
//   - A part with a file name (even an empty one) is a file part; the others
//     are text fields.
// What is kept: the first text field of each name, and the first file part
// of each name, whether they are empty or not. Later parts of a name already
// seen are read and dropped. A kept file part's bytes go to a SpooledFile made
// by the spool factory; its buffer is released when the part ends. Without a
// factory, file bytes are dropped (nothing touches the disk) and the kept
// file parts have no file.
//
// Limits (FormLimits), checked as the events arrive:
//   - parts: the number of parts of any kind, kept or not;
//   - fieldBytes: the bytes of one part's name, or of one text field's value;
//   - textBytes: the bytes of all parts' names and file names and of all
//     text fields' values together, kept or not;
//   - files: the number of file parts kept (distinct names).
// Past any limit the outcome is kTooLarge at once: everything kept so far is
// dropped (spooled bytes included) and later events are ignored. File part
// contents have no limit: they stream to disk.
//
// Memory (with a lease of a memory budget, memory_budget.h): before they are
// held, the assembler takes from the lease the text it keeps (a kept
// field's name, twice, and value; a kept file part's name, twice, and file
// name) and, while a kept file part is spooled, the spool's buffer
// (SpooledFile::kBufferBytes); a decoder takes a long name it gathers
// (HoldPending) until it lets it go. When the lease is refused, the outcome
// is kOverBudget at once, as past a limit. A spool's buffer goes back when
// its part ends, everything when the form is dropped (past a limit or the
// budget); the text of a form kept goes back with the form, when the
// lease's owner ends the lease.
//
// Not for concurrent use; one assembler per request.
#ifndef PLATFORM_FORM_ASSEMBLER_H_
#define PLATFORM_FORM_ASSEMBLER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/resources/memory_budget.h"

namespace forms {

class SpooledFile;

// A file part of a form body, already spooled to an unnamed temporary file in
// the route's spool folder while the body arrived.
struct FilePart {
  std::string field;                    // the part's form name
  std::optional<std::string> filename;  // the filename parameter as sent ("" when empty)
  // The spooled bytes; null when the route has no spool folder (the bytes
  // were dropped as they arrived).
  std::shared_ptr<SpooledFile> file;
};

// The fields of a form body (URL-encoded or multipart), in arrival order.
// The assembler keeps the first text field and the first file part of each
// name (see above), so a name occurs at most once in each list.
struct Form {
  std::vector<std::pair<std::string, std::string>> fields;  // text fields (no filename)
  std::vector<FilePart> files;                              // parts with a filename
  bool parsed = false;  // false when the body was not form data at all

  // The first value of a text field, or nullopt.
  std::optional<std::string> First(const std::string& name) const;
  // The first file part whose form name is `name`, or nullptr.
  const FilePart* FirstFile(const std::string& name) const;
};

struct FormLimits {
  size_t parts = 1000;
  size_t fieldBytes = 1024 * 1024;
  size_t textBytes = 4 * 1024 * 1024;
  size_t files = 16;
};

// Makes the spooled file of one kept file part. Empty: file bytes are dropped.
using SpoolFactory = std::function<std::shared_ptr<SpooledFile>()>;

enum class FormOutcome {
  kComplete,    // a whole form: Take() holds its parts
  kNotForm,     // not form data, cut off or malformed: Take() is empty
  kTooLarge,    // past a limit: Take() is empty
  kOverBudget,  // the memory budget refused what it needed: Take() is empty
};

class FormAssembler {
 public:
  // What is kept is taken from `memory` (null: from no budget), which
  // outlives the assembler.
  explicit FormAssembler(SpoolFactory spool = {}, FormLimits limits = {},
                         resources::MemoryLease* memory = nullptr);
  ~FormAssembler();
  FormAssembler(const FormAssembler&) = delete;
  FormAssembler& operator=(const FormAssembler&) = delete;

  // One event; see the top of this file. No effect once past a limit or
  // after a broken event.
  void Add(std::string_view name, std::optional<std::string_view> filename, std::string_view bytes,
           uint64_t offset);
  // Marks the body as not form data (the decoder found it malformed).
  void Reject();
  // A limit of the decoder's own was passed (a name or a part's headers too
  // long): as past any other limit.
  void Overflow();
  // Ends the last part. `whole` is false when the body was cut off; then the
  // outcome is kNotForm unless a limit was passed already.
  FormOutcome Finish(bool whole);
  // A decoder holds `bytes` of a name of its own (0 once it has let it go);
  // false when the lease refuses them (the outcome is then kOverBudget) or
  // the outcome is already decided.
  bool HoldPending(size_t bytes);
  // True once a limit has been passed.
  bool tooLarge() const { return state_ == State::kTooLarge; }
  // True once the memory budget has refused.
  bool overBudget() const { return state_ == State::kOverBudget; }
  // True once the outcome can no longer be kComplete; later events are ignored.
  bool stopped() const { return state_ != State::kOpen; }
  // The form (empty unless the outcome was kComplete); `parsed` is left false.
  Form Take();
  // The file name of the first file part kept so far, while the body
  // arrives (for showing progress); null before there is one.
  const std::string* FirstFileName() const;

 private:
  enum class State { kOpen, kTooLarge, kNotForm, kOverBudget };
  void StartPart(std::string_view name, std::optional<std::string_view> filename);
  void KeepFilePart(std::string_view name, std::optional<std::string_view> filename);
  void EndPart();
  void Drop(State state);
  bool CountText(size_t bytes);
  // Takes `bytes` more from the lease before they are kept; false (and
  // kOverBudget) when refused.
  bool Keep(size_t bytes);
  // Gives back `bytes` that are no longer kept.
  void Unkeep(size_t bytes);

  SpoolFactory spool_;
  FormLimits limits_;
  resources::MemoryLease* memory_;
  size_t kept_ = 0;     // what the lease holds for the form
  size_t pending_ = 0;  // and for a decoder's name (HoldPending)
  Form form_;
  State state_ = State::kOpen;
  std::set<std::string, std::less<>> fieldNames_;
  std::set<std::string, std::less<>> fileNames_;
  size_t parts_ = 0;
  size_t textBytes_ = 0;
  // The part being received.
  bool inPart_ = false;
  bool currentIsFile_ = false;
  std::string* currentField_ = nullptr;  // the kept text value, or null
  SpooledFile* currentFile_ = nullptr;   // the kept spool, or null
  uint64_t currentSize_ = 0;
};

}  // namespace forms

#endif  // PLATFORM_FORM_ASSEMBLER_H_
