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

// One POST's body on its way to a Form, which its route's handler is given.
class FormSink final : public http::BodySink {
 public:
  // `contentType` is the request's Content-Type; file parts go to files made
  // by `spool`, or are dropped when it is empty. The first file part's name
  // goes through `named` once the body says it. What the form keeps is
  // taken from `budget` (null: no budget).
  FormSink(const std::string& contentType, SpoolFactory spool, FormLimits limits,
           resources::MemoryBudget* budget, http::UploadNamed named)
      : memory_(budget), named_(std::move(named)) {
    reader_.emplace(contentType, std::move(spool), limits, &memory_);
  }

  void Write(std::string_view bytes) override;
  bool Full() const override { return !reader_ || reader_->tooLarge() || reader_->overBudget(); }
  bool Refused() const override { return reader_ && reader_->overBudget(); }
  http::BodyVerdict Finish() override;

  // What Finish accepted: the form its route's handler is given.
  const Form& form() const { return form_; }

 private:
  // Gives the upload's name through the door once the body has said it.
  void NameUpload();

  resources::MemoryLease memory_;     // what the reader and the form hold
  std::optional<FormReader> reader_;  // reset after a failure of its own
  Form form_;                         // what Finish accepted
  http::UploadNamed named_;           // emptied once the name is given
  bool failed_ = false;
};

void FormSink::NameUpload() {
  if (!named_ || !reader_) return;
  if (const std::string* name = reader_->FirstFileName()) {
    http::UploadNamed named = std::move(named_);
    named_ = nullptr;
    named(*name);
  }
}

// A failure of the reader drops the rest of the body; the request is
// answered 500 once it is in.
void FormSink::Write(std::string_view bytes) {
  if (!reader_ || reader_->tooLarge()) return;
  try {
    reader_->Feed(bytes);
    NameUpload();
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
  http::Route route;
  route.pattern = std::move(pattern);
  route.methods = std::move(methods);
  // The sink is the one this route's `body` made for the request: a
  // FormSink. A request without one (not a POST) has an empty form.
  route.handler = [handler = std::move(handler)](const http::Request& request,
                                                 http::BodySink* body) {
    if (body == nullptr) return handler(request, Form());
    return handler(request, static_cast<const FormSink*>(body)->form());
  };
  route.body = [spool, limits](const http::Request& head, resources::MemoryBudget* budget,
                               http::UploadNamed named) -> std::unique_ptr<http::BodySink> {
    if (head.method != "POST") return nullptr;
    SpoolFactory files;
    if (spool != nullptr) files = [spool] { return std::make_shared<SpooledFile>(*spool); };
    return std::make_unique<FormSink>(std::string(head.Header("Content-Type").value_or("")),
                                      std::move(files), limits, budget, std::move(named));
  };
  // What is spooled is an upload the operator sees.
  route.showsUploads = spool != nullptr;
  return route;
}

}  // namespace forms
