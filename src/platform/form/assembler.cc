/*
 * Builds a Form from part events, charging what it keeps to the lease. Add opens a part at offset
 * 0 through StartPart, which aims currentField_ or currentFile_ at the kept destination; later
 * events append through that pointer, and when both are null the bytes are counted but not stored.
 * The state leaves kOpen only through Drop, which also empties the form, so callers return as soon
 * as a helper reports failure. Finish closes the last part before Take moves the form out.
 */
#include "platform/form/assembler.h"

#include <utility>

#include "platform/form/spool.h"

namespace forms {

namespace {

// Text values longer than this are given room for the longest allowed value.
constexpr size_t kLongValue = 64 * 1024;

}  // namespace

FormAssembler::FormAssembler(SpoolFactory spool, FormLimits limits, resources::MemoryLease* memory)
    : spool_(std::move(spool)), limits_(limits), memory_(memory) {}

FormAssembler::~FormAssembler() = default;

// The two current pointers lead into what form_ owns, so they must be cleared together with it.
void FormAssembler::Drop(State state) {
  state_ = state;
  form_ = Form{};
  fieldNames_.clear();
  fileNames_.clear();
  inPart_ = false;
  currentField_ = nullptr;
  currentFile_ = nullptr;
  // Nothing is kept any more: all of it goes back.
  kept_ = 0;
  pending_ = 0;
  if (memory_ != nullptr) memory_->Hold(0);
}

bool FormAssembler::Keep(size_t bytes) {
  // Hold is given the new total, not the increase: with 100 bytes kept, 20 pending and 30 more
  // wanted, it is asked for 150.
  if (memory_ != nullptr && !memory_->Hold(kept_ + pending_ + bytes)) {
    Drop(State::kOverBudget);
    return false;
  }
  kept_ += bytes;
  return true;
}

void FormAssembler::Unkeep(size_t bytes) {
  kept_ -= bytes;
  if (memory_ != nullptr) memory_->Hold(kept_ + pending_);
}

bool FormAssembler::HoldPending(size_t bytes) {
  if (state_ != State::kOpen) return false;
  if (memory_ != nullptr && !memory_->Hold(kept_ + bytes)) {
    Drop(State::kOverBudget);
    return false;
  }
  // Replaces the earlier amount instead of adding to it: calls with 5000 and then 8000 leave 8000
  // pending.
  pending_ = bytes;
  return true;
}

bool FormAssembler::CountText(size_t bytes) {
  textBytes_ += bytes;
  if (textBytes_ <= limits_.textBytes) return true;
  Drop(State::kTooLarge);
  return false;
}

void FormAssembler::EndPart() {
  // A finished part keeps no buffer: its bytes are in the spool file.
  if (currentFile_ != nullptr) {
    currentFile_->Finish();
    // Matches the charge made in KeepFilePart; currentFile_ is set only after that charge
    // succeeded, so kept_ cannot drop below zero here.
    Unkeep(SpooledFile::kBufferBytes);
  }
  inPart_ = false;
  currentField_ = nullptr;
  currentFile_ = nullptr;
}

// The result points into form_.files: keeping another file part, dropping the form or taking it
// can invalidate it.
const std::string* FormAssembler::FirstFileName() const {
  if (form_.files.empty() || !form_.files.front().filename) return nullptr;
  return &*form_.files.front().filename;
}

void FormAssembler::StartPart(std::string_view name, std::optional<std::string_view> filename) {
  EndPart();
  if (++parts_ > limits_.parts) return Drop(State::kTooLarge);
  size_t nameBytes = name.size() + (filename ? filename->size() : 0);
  if (name.size() > limits_.fieldBytes || !CountText(nameBytes)) return Drop(State::kTooLarge);
  inPart_ = true;
  currentIsFile_ = filename.has_value();
  currentSize_ = 0;
  if (currentIsFile_) return KeepFilePart(name, filename);
  // A repeated name leaves currentField_ null but inPart_ true, so its later events are still
  // accepted and counted.
  if (fieldNames_.find(name) != fieldNames_.end()) return;
  if (!Keep(2 * name.size())) return;  // in the set of names and in the form
  fieldNames_.emplace(name);
  form_.fields.emplace_back(std::string(name), std::string());
  // Stays valid until fields grows again, which happens only in a later StartPart, after EndPart
  // has cleared it.
  currentField_ = &form_.fields.back().second;
}

void FormAssembler::KeepFilePart(std::string_view name, std::optional<std::string_view> filename) {
  // Tested before the limit, so repeats of a kept name still pass when the form already holds the
  // most files allowed.
  if (fileNames_.find(name) != fileNames_.end()) return;  // a later part of a kept name
  if (fileNames_.size() >= limits_.files) return Drop(State::kTooLarge);
  if (!Keep(2 * name.size() + filename->size())) return;
  fileNames_.emplace(name);
  FilePart part{std::string(name), std::string(*filename), spool_ ? spool_() : nullptr};
  // The spool's buffer is held until the part ends.
  if (part.file != nullptr && !Keep(SpooledFile::kBufferBytes)) return;
  // Moving the part into the vector moves its shared_ptr but not the spool itself, so this raw
  // pointer stays good.
  currentFile_ = part.file.get();
  form_.files.push_back(std::move(part));
}

void FormAssembler::Add(std::string_view name, std::optional<std::string_view> filename,
                        std::string_view bytes, uint64_t offset) {
  if (state_ != State::kOpen) return;
  if (offset == 0) {
    StartPart(name, filename);
    if (state_ != State::kOpen) return;
  } else if (!inPart_ || offset != currentSize_) {
    return Drop(State::kNotForm);
  }
  currentSize_ += bytes.size();
  if (currentIsFile_) {
    if (currentFile_ != nullptr && !bytes.empty()) currentFile_->Append(bytes.data(), bytes.size());
    return;
  }
  if (currentSize_ > limits_.fieldBytes) return Drop(State::kTooLarge);
  if (!CountText(bytes.size())) return;
  if (currentField_ == nullptr || !Keep(bytes.size())) return;
  // A long value gets its full room at once: no copies of what came before
  // as it grows (only the pages it fills become resident).
  if (currentSize_ > kLongValue && currentField_->capacity() < limits_.fieldBytes) {
    currentField_->reserve(limits_.fieldBytes);
  }
  currentField_->append(bytes.data(), bytes.size());
}

void FormAssembler::Reject() {
  // The first outcome stands: a complaint after a limit was passed does not turn kTooLarge into
  // kNotForm.
  if (state_ == State::kOpen) Drop(State::kNotForm);
}

void FormAssembler::Overflow() {
  if (state_ == State::kOpen) Drop(State::kTooLarge);
}

FormOutcome FormAssembler::Finish(bool whole) {
  if (state_ == State::kOpen) {
    EndPart();
    if (!whole) Drop(State::kNotForm);
  }
  switch (state_) {
    case State::kOpen:
      return FormOutcome::kComplete;
    case State::kTooLarge:
      return FormOutcome::kTooLarge;
    case State::kOverBudget:
      return FormOutcome::kOverBudget;
    case State::kNotForm:
      break;
  }
  return FormOutcome::kNotForm;
}

Form FormAssembler::Take() {
  Form form = std::move(form_);
  // A moved-from Form has unspecified contents; the reset makes a second Take return an empty one.
  form_ = Form{};
  return form;
}

std::optional<std::string> Form::First(const std::string& name) const {
  for (const auto& [fieldName, value] : fields) {
    if (fieldName == name) return value;
  }
  return std::nullopt;
}

const FilePart* Form::FirstFile(const std::string& name) const {
  for (const FilePart& part : files) {
    if (part.field == name) return &part;
  }
  return nullptr;
}

}  // namespace forms
