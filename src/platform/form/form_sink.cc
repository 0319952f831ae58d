#include "platform/form/form_sink.h"

#include <utility>

#include "platform/form/spool.h"

namespace forms {

FormSink::FormSink(const std::string& contentType, SpoolFactory spool, FormLimits limits,
                   resources::MemoryBudget* budget)
    : memory_(budget), shown_(static_cast<bool>(spool)) {
  reader_.emplace(contentType, std::move(spool), limits, &memory_);
}

// A failure of the reader drops the rest of the body; the request is
// answered 500 once it is in.
void FormSink::Write(std::string_view bytes) {
  if (!reader_ || reader_->tooLarge()) return;
  try {
    reader_->Feed(bytes);
  } catch (...) {
    reader_.reset();
    failed_ = true;
  }
}

bool FormSink::Full() const { return !reader_ || reader_->tooLarge() || reader_->overBudget(); }

bool FormSink::Refused() const { return reader_ && reader_->overBudget(); }

http::BodyVerdict FormSink::Finish() {
  if (failed_) return {500, false, true};
  // Nothing of a body past a limit is used; the connection is not kept.
  const FormOutcome outcome = reader_->Finish();
  if (outcome == FormOutcome::kTooLarge) {
    reader_.reset();
    return {413, true, false};
  }
  if (outcome == FormOutcome::kOverBudget) {
    reader_.reset();
    return {503, true, false, true};
  }
  form_ = reader_->Take();
  reader_.reset();
  return {};
}

const std::string* FormSink::ShownName() const {
  return reader_ ? reader_->FirstFileName() : nullptr;
}

http::BodySinkFactory FormBody(SpoolFolder* spool, FormLimits limits) {
  return [spool, limits](const http::Request& head,
                         resources::MemoryBudget* budget) -> std::unique_ptr<http::BodySink> {
    if (head.method != "POST") return nullptr;
    SpoolFactory files;
    if (spool != nullptr) files = [spool] { return std::make_shared<SpooledFile>(*spool); };
    return std::make_unique<FormSink>(head.Header("Content-Type").value_or(""), std::move(files),
                                      limits, budget);
  };
}

const Form& FormOf(const http::Request& request) {
  static const Form kEmpty;
  const auto* sink = dynamic_cast<const FormSink*>(request.body.get());
  return sink != nullptr ? sink->form() : kEmpty;
}

void AttachForm(http::Request& request, Form form) {
  auto sink = std::make_shared<FormSink>("", SpoolFactory());
  sink->reader_.reset();
  sink->form_ = std::move(form);
  request.body = std::move(sink);
}

}  // namespace forms
