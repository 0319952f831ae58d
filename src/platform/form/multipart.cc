#include "platform/form/multipart.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/ascii.h"

namespace forms {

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

// multipart/form-data: parts between the delimiters "\r\n--" + boundary.
class MultipartDecoder : public FormDecoder {
 public:
  MultipartDecoder(FormAssembler& sink, std::string_view boundary)
      : FormDecoder(sink), delimiter_("\r\n--" + std::string(boundary)) {}

  // A piece at a time: the buffer holds at most a piece and what the piece
  // before left (a part's header lines, the beginning of a delimiter).
  void Feed(std::string_view bytes) override {
    for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
      if (state_ == State::kEnd || state_ == State::kBad) return;
      buffer_.append(bytes.substr(at, kPieceBytes));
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
    if (headerBytes_ + length > kMaxHeaderBytes) {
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

}  // namespace

std::unique_ptr<FormDecoder> MakeMultipartDecoder(FormAssembler& sink,
                                                  std::string_view contentType) {
  for (const auto& [key, value] : Parameters(contentType)) {
    if (!text::EqualsIgnoreCase(key, "boundary")) continue;
    // RFC 2046 allows 1 to 70 characters.
    if (value.empty() || value.size() > 70) return nullptr;
    return std::make_unique<MultipartDecoder>(sink, value);
  }
  return nullptr;
}

}  // namespace forms
