#include "platform/form/urlencoded.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/text/ascii.h"

namespace forms {

namespace {

// application/x-www-form-urlencoded, decoded byte by byte.
class UrlEncodedDecoder : public FormDecoder {
 public:
  UrlEncodedDecoder(FormAssembler& sink, size_t maxName) : FormDecoder(sink), maxName_(maxName) {
    value_.reserve(kPieceBytes);  // its size for good: it never grows past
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
      if (value_.size() >= kPieceBytes) FlushValue();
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
    heldName_ = name_.size() + kPieceBytes;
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
    if (heldName_ > kFreeNameBytes) {
      std::string().swap(name_);
      sink_.HoldPending(0);
    }
    heldName_ = kFreeNameBytes;
  }

  State state_ = State::kName;
  size_t maxName_;
  size_t heldName_ = kFreeNameBytes;  // the name's size the lease counts
  std::string escape_;                // "%" or "%H" waiting for the rest of the escape
  std::string value_;                 // decoded bytes not yet passed on
};

}  // namespace

std::unique_ptr<FormDecoder> MakeUrlEncodedDecoder(FormAssembler& sink, size_t maxName) {
  return std::make_unique<UrlEncodedDecoder>(sink, maxName);
}

}  // namespace forms
