#include "platform/form/form.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "platform/form/spool.h"
#include "platform/text/ascii.h"

namespace forms {

// --- FormAssembler -----------------------------------------------------------

namespace {

// Text values longer than this are given room for the longest allowed value.
constexpr size_t kLongValue = 64 * 1024;

}  // namespace

FormAssembler::FormAssembler(SpoolFactory spool, FormLimits limits, resources::MemoryLease* memory)
    : spool_(std::move(spool)), limits_(limits), memory_(memory) {}

FormAssembler::~FormAssembler() = default;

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
    Unkeep(SpooledFile::kBufferBytes);
  }
  inPart_ = false;
  currentField_ = nullptr;
  currentFile_ = nullptr;
}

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
  if (fieldNames_.find(name) != fieldNames_.end()) return;
  if (!Keep(2 * name.size())) return;  // in the set of names and in the form
  fieldNames_.emplace(name);
  form_.fields.emplace_back(std::string(name), std::string());
  currentField_ = &form_.fields.back().second;
}

void FormAssembler::KeepFilePart(std::string_view name, std::optional<std::string_view> filename) {
  if (fileNames_.find(name) != fileNames_.end()) return;  // a later part of a kept name
  if (fileNames_.size() >= limits_.files) return Drop(State::kTooLarge);
  if (!Keep(2 * name.size() + filename->size())) return;
  fileNames_.emplace(name);
  FilePart part{std::string(name), std::string(*filename), spool_ ? spool_() : nullptr};
  // The spool's buffer is held until the part ends.
  if (part.file != nullptr && !Keep(SpooledFile::kBufferBytes)) return;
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
  form_ = Form{};
  return form;
}

// --- Decoders ----------------------------------------------------------------

// Turns body bytes into the assembler's events. Each part is announced by its
// first event (offset 0), which may carry no bytes when the part is empty.
class FormReader::Decoder {
 public:
  explicit Decoder(FormAssembler& sink) : sink_(sink) {}
  virtual ~Decoder() = default;
  virtual void Feed(std::string_view bytes) = 0;
  // The body has ended here: true when a form may end here.
  virtual bool End() = 0;

 protected:
  void BeginPart() {
    offset_ = 0;
    started_ = false;
  }
  void Emit(std::string_view bytes) {
    if (bytes.empty() && started_) return;
    std::optional<std::string_view> filename;
    if (filename_) filename = *filename_;
    sink_.Add(name_, filename, bytes, offset_);
    started_ = true;
    offset_ += bytes.size();
  }
  void EndPart() { Emit({}); }

  FormAssembler& sink_;
  std::string name_;
  std::optional<std::string> filename_;

 private:
  uint64_t offset_ = 0;
  bool started_ = false;
};

namespace {

// The parameters of a header value such as `form-data; name="a"; filename=b`,
// in order: (name, value). A quoted value runs to the next quote (browsers
// send a quote inside a file name as %22, and a backslash is an ordinary
// character of Windows paths).
std::vector<std::pair<std::string_view, std::string_view>> Parameters(std::string_view value) {
  std::vector<std::pair<std::string_view, std::string_view>> found;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past the ';'
    size_t stop = value.find_first_of("=;", i);
    std::string_view key =
        text::TrimSpaceAndTab(value.substr(i, stop == std::string_view::npos ? stop : stop - i));
    if (stop == std::string_view::npos || value[stop] == ';') {
      i = stop;
      continue;
    }
    i = stop + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string_view text;
    if (i < value.size() && value[i] == '"') {
      size_t close = value.find('"', i + 1);
      text = value.substr(i + 1, close == std::string_view::npos ? close : close - i - 1);
      i = close == std::string_view::npos ? close : value.find(';', close);
    } else {
      size_t end = value.find(';', i);
      text = text::TrimSpaceAndTab(value.substr(i, end == std::string_view::npos ? end : end - i));
      i = end;
    }
    found.emplace_back(key, text);
  }
  return found;
}

// application/x-www-form-urlencoded, decoded byte by byte.
class UrlEncodedDecoder : public FormReader::Decoder {
 public:
  UrlEncodedDecoder(FormAssembler& sink, size_t maxName) : Decoder(sink), maxName_(maxName) {
    value_.reserve(FormReader::kPieceBytes);  // its size for good: it never grows past
  }

  void Feed(std::string_view bytes) override {
    for (char c : bytes) {
      if (!escape_.empty()) {
        if (text::HexDigit(c) >= 0) {
          escape_ += c;
          if (escape_.size() == 3) {
            Put(static_cast<char>(text::HexDigit(escape_[1]) * 16 + text::HexDigit(escape_[2])));
            escape_.clear();
          }
          continue;
        }
        PutOpenEscape();
      }
      switch (c) {
        case '%':
          escape_ = "%";
          break;
        case '+':
          Put(' ');
          break;
        case '&':
          EndPair();
          break;
        case '=':
          if (state_ == State::kName) {
            state_ = State::kValue;
            BeginPart();
          } else {
            Put(c);
          }
          break;
        default:
          Put(c);
      }
      if (state_ == State::kStopped) return;
    }
    if (state_ == State::kValue) FlushValue();
  }

  bool End() override {
    PutOpenEscape();
    EndPair();
    return true;
  }

 private:
  enum class State { kName, kValue, kStopped };

  void Put(char c) {
    if (state_ == State::kValue) {
      value_ += c;
      if (value_.size() >= FormReader::kPieceBytes) FlushValue();
    } else if (state_ == State::kName) {
      name_ += c;
      if (name_.size() > maxName_) {
        state_ = State::kStopped;
        sink_.Overflow();
      } else if (name_.size() > heldName_ && !HoldName()) {
        state_ = State::kStopped;
      }
    }
  }

  // A long name is taken from the lease a piece ahead of its growth.
  bool HoldName() {
    heldName_ = name_.size() + FormReader::kPieceBytes;
    return sink_.HoldPending(heldName_);
  }

  // An escape without its two hex digits: the '%' and what followed it stay
  // as typed.
  void PutOpenEscape() {
    std::string literal = std::move(escape_);
    escape_.clear();
    for (char k : literal) Put(k);
  }

  void FlushValue() {
    if (value_.empty()) return;
    Emit(value_);
    value_.clear();
  }

  void EndPair() {
    if (state_ == State::kValue) {
      FlushValue();
      EndPart();
    } else if (state_ == State::kName && !name_.empty()) {
      // a name without '=': a field with an empty value
      BeginPart();
      EndPart();
    }
    if (state_ == State::kValue || state_ == State::kName) state_ = State::kName;
    name_.clear();
    // A long name's buffer is not kept for the next one, and goes back.
    if (heldName_ > FormReader::kFreeNameBytes) {
      std::string().swap(name_);
      sink_.HoldPending(0);
    }
    heldName_ = FormReader::kFreeNameBytes;
  }

  State state_ = State::kName;
  size_t maxName_;
  size_t heldName_ = FormReader::kFreeNameBytes;  // the name's size the lease counts
  std::string escape_;                            // "%" or "%H" waiting for the rest of the escape
  std::string value_;                             // decoded bytes not yet passed on
};

// multipart/form-data: parts between the delimiters "\r\n--" + boundary.
class MultipartDecoder : public FormReader::Decoder {
 public:
  MultipartDecoder(FormAssembler& sink, std::string_view boundary)
      : Decoder(sink), delimiter_("\r\n--" + std::string(boundary)) {}

  // A piece at a time: the buffer holds at most a piece and what the piece
  // before left (a part's header lines, the beginning of a delimiter).
  void Feed(std::string_view bytes) override {
    for (size_t at = 0; at < bytes.size(); at += FormReader::kPieceBytes) {
      if (state_ == State::kEnd || state_ == State::kBad) return;
      buffer_.append(bytes.substr(at, FormReader::kPieceBytes));
      size_t pos = 0;
      while (Step(pos)) {
      }
      buffer_.erase(0, pos);
    }
  }

  bool End() override { return state_ == State::kEnd; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEnd, kBad };
  // Transport padding allowed after a delimiter.
  static constexpr size_t kMaxPadding = 64;

  // One step from `pos`; false when more bytes are needed or the body is done.
  bool Step(size_t& pos) {
    switch (state_) {
      case State::kPreamble:
      case State::kBody:
        return Content(pos);
      case State::kAfterDelimiter:
        return AfterDelimiter(pos);
      case State::kHeaders:
        return HeaderLine(pos);
      case State::kEnd:
      case State::kBad:
        pos = buffer_.size();
        return false;
    }
    return false;
  }

  void Bad() {
    state_ = State::kBad;
    sink_.Reject();
  }

  // Content up to the next delimiter: a part's bytes, or the preamble.
  bool Content(size_t& pos) {
    std::string_view rest(buffer_.data() + pos, buffer_.size() - pos);
    size_t at = rest.find(delimiter_);
    if (at != std::string_view::npos) {
      if (state_ == State::kBody) {
        Emit(rest.substr(0, at));
        EndPart();
      }
      pos += at + delimiter_.size();
      state_ = State::kAfterDelimiter;
      return true;
    }
    // Everything but a tail that may begin a delimiter is content.
    size_t keep = std::min(rest.size(), delimiter_.size() - 1);
    if (state_ == State::kBody && rest.size() > keep) Emit(rest.substr(0, rest.size() - keep));
    pos += rest.size() - keep;
    return false;
  }

  bool AfterDelimiter(size_t& pos) {
    std::string_view rest(buffer_.data() + pos, buffer_.size() - pos);
    if (rest.size() < 2) return false;
    if (rest.substr(0, 2) == "--") {
      state_ = State::kEnd;  // the epilogue is ignored
      pos = buffer_.size();
      return false;
    }
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i > kMaxPadding) {
      Bad();
      return false;
    }
    if (i == rest.size() || (rest[i] == '\r' && i + 1 == rest.size())) return false;
    if (rest[i] == '\n') {
      pos += i + 1;
    } else if (rest[i] == '\r' && rest[i + 1] == '\n') {
      pos += i + 2;
    } else {
      Bad();
      return false;
    }
    state_ = State::kHeaders;
    headerBytes_ = 0;
    name_.clear();
    filename_.reset();
    sawName_ = false;
    return true;
  }

  bool HeaderLine(size_t& pos) {
    size_t newline = buffer_.find('\n', pos);
    size_t length = (newline == std::string::npos ? buffer_.size() : newline + 1) - pos;
    if (headerBytes_ + length > FormReader::kMaxHeaderBytes) {
      state_ = State::kBad;
      sink_.Overflow();
      return false;
    }
    if (newline == std::string::npos) return false;
    headerBytes_ += length;
    std::string_view line(buffer_.data() + pos, newline - pos);
    pos = newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      state_ = State::kBody;
      BeginPart();
      return true;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        text::EqualsIgnoreCase(text::TrimSpaceAndTab(line.substr(0, colon)),
                               "Content-Disposition")) {
      for (const auto& [key, value] : Parameters(line.substr(colon + 1))) {
        if (text::EqualsIgnoreCase(key, "name") && !sawName_) {
          name_ = std::string(value);
          sawName_ = true;
        } else if (text::EqualsIgnoreCase(key, "filename") && !filename_) {
          filename_ = std::string(value);
        }
      }
    }
    return true;
  }

  const std::string delimiter_;
  State state_ = State::kPreamble;
  // Unread bytes; starts with a line break so that a delimiter at the very
  // start of the body needs none before it.
  std::string buffer_ = "\r\n";
  size_t headerBytes_ = 0;
  bool sawName_ = false;
};

std::string MediaType(std::string_view contentType) {
  std::string type(text::TrimSpaceAndTab(contentType.substr(0, contentType.find(';'))));
  for (char& c : type) c = text::LowerAscii(c);
  return type;
}

}  // namespace

// --- FormReader --------------------------------------------------------------

FormReader::FormReader(const std::string& contentType, SpoolFactory spool, FormLimits limits,
                       resources::MemoryLease* memory)
    : assembler_(std::move(spool), limits, memory) {
  std::string type = MediaType(contentType);
  if (type == "application/x-www-form-urlencoded") {
    decoder_ = std::make_unique<UrlEncodedDecoder>(assembler_, limits.fieldBytes);
  } else if (type == "multipart/form-data") {
    for (const auto& [key, value] : Parameters(contentType)) {
      if (!text::EqualsIgnoreCase(key, "boundary")) continue;
      // RFC 2046 allows 1 to 70 characters.
      if (!value.empty() && value.size() <= 70) {
        decoder_ = std::make_unique<MultipartDecoder>(assembler_, value);
      }
      break;
    }
  }
}

FormReader::~FormReader() = default;

void FormReader::Feed(std::string_view bytes) {
  if (decoder_ == nullptr || assembler_.stopped()) return;
  decoder_->Feed(bytes);
}

FormOutcome FormReader::Finish(bool whole) {
  if (decoder_ == nullptr) return outcome_ = FormOutcome::kNotForm;
  bool ended = !assembler_.stopped() && whole && decoder_->End();
  return outcome_ = assembler_.Finish(ended);
}

Form FormReader::Take() {
  Form form = assembler_.Take();
  form.parsed = outcome_ == FormOutcome::kComplete;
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
