#include "platform/form/form_sink.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/form/spool.h"
#include "platform/http/body_sink.h"
#include "platform/resources/memory_budget.h"

namespace forms {
namespace {

// One POST's body on its way to a Form, and the answer its route's handler
// gives with that form.
class FormSink final : public http::BodySink {
 public:
  // `contentType` is the request's Content-Type; file parts go to files made
  // by `spool`, or are dropped when it is empty. A sink with a spool is an
  // upload the operator sees while it arrives. What the form keeps is taken
  // from `budget` (null: no budget).
  FormSink(const std::string& contentType, SpoolFactory spool, FormLimits limits,
           resources::MemoryBudget* budget, std::shared_ptr<const FormHandler> handler)
      : memory_(budget), handler_(std::move(handler)), shown_(static_cast<bool>(spool)) {
    reader_.emplace(contentType, std::move(spool), limits, &memory_);
  }

  void Write(std::string_view bytes) override;
  bool Full() const override { return !reader_ || reader_->tooLarge() || reader_->overBudget(); }
  bool Refused() const override { return reader_ && reader_->overBudget(); }
  http::BodyVerdict Finish() override;
  http::Response Answer(const http::Request& request) override {
    return (*handler_)(request, form_);
  }
  bool Shown() const override { return shown_; }
  const std::string* ShownName() const override {
    return reader_ ? reader_->FirstFileName() : nullptr;
  }

 private:
  resources::MemoryLease memory_;     // what the reader and the form hold
  std::optional<FormReader> reader_;  // reset after a failure of its own
  Form form_;                         // what Finish accepted
  const std::shared_ptr<const FormHandler> handler_;
  const bool shown_;
  bool failed_ = false;
};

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

}  // namespace

http::Route FormRoute(std::string pattern, std::vector<std::string> methods, FormHandler handler,
                      SpoolFolder* spool, FormLimits limits) {
  auto shared = std::make_shared<const FormHandler>(std::move(handler));
  http::Route route;
  route.pattern = std::move(pattern);
  route.methods = std::move(methods);
  // A request with no body's sink (not a POST) has no form.
  route.handler = [shared](const http::Request& request) { return (*shared)(request, Form()); };
  route.body = [shared, spool, limits](
                   const http::Request& head,
                   resources::MemoryBudget* budget) -> std::unique_ptr<http::BodySink> {
    if (head.method != "POST") return nullptr;
    SpoolFactory files;
    if (spool != nullptr) files = [spool] { return std::make_shared<SpooledFile>(*spool); };
    return std::make_unique<FormSink>(std::string(head.Header("Content-Type").value_or("")),
                                      std::move(files), limits, budget, shared);
  };
  return route;
}

}  // namespace forms
