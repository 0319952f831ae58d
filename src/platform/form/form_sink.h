// A form body as a route's body sink: the bytes go to a FormReader (text
// fields in memory, file parts spooled or dropped), and the handler takes the
// decoded Form from its request with FormOf.
//
// Verdicts: a body past the form limits is answered 413 and its connection
// closed; a failure of the reader (out of memory, a spool folder that cannot
// be made) drops the rest of the body and is answered 500. A body that is
// not form data at all, or malformed, still reaches the handler, with an
// empty Form. One sink per request.
//
// Memory: what the form keeps (its text, a spooled part's buffer, see
// form.h) is taken from the memory budget the sink is given, and given back
// when the sink is destroyed (with the form). When the budget refuses, the
// sink is Refused and its verdict is overBudget.
#ifndef PLATFORM_FORM_FORM_SINK_H_
#define PLATFORM_FORM_FORM_SINK_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/form/form.h"
#include "platform/http/body_sink.h"
#include "platform/http/message.h"
#include "platform/resources/memory_budget.h"

namespace forms {

class SpoolFolder;

class FormSink final : public http::BodySink {
 public:
  // `contentType` is the request's Content-Type; file parts go to files made
  // by `spool`, or are dropped when it is empty. A sink with a spool is an
  // upload the operator sees while it arrives.
  // What the form keeps is taken from `budget` (null: no budget).
  FormSink(const std::string& contentType, SpoolFactory spool, FormLimits limits = {},
           resources::MemoryBudget* budget = nullptr);

  void Write(std::string_view bytes) override;
  bool Full() const override;
  bool Refused() const override;
  http::BodyVerdict Finish() override;
  bool Shown() const override { return shown_; }
  const std::string* ShownName() const override;

  // The decoded form; empty until Finish has accepted the body.
  const Form& form() const { return form_; }

 private:
  friend void AttachForm(http::Request& request, Form form);

  resources::MemoryLease memory_;     // what the reader and the form hold
  std::optional<FormReader> reader_;  // reset after a failure of its own
  Form form_;
  bool shown_ = false;
  bool failed_ = false;
};

// The body factory of a route that takes forms: file parts are spooled into
// `spool` (see SpooledFile), which must outlive the route, or dropped when it
// is null; `limits` are the route's own. POST requests only: other methods'
// bodies are dropped.
http::BodySinkFactory FormBody(SpoolFolder* spool = nullptr, FormLimits limits = {});

// The form a FormSink decoded from `request`'s body; an empty form when the
// request had none.
const Form& FormOf(const http::Request& request);

// Gives `request` the body sink of an already decoded `form`, as if its body
// had arrived (for a handler called without a connection).
void AttachForm(http::Request& request, Form form);

}  // namespace forms

#endif  // PLATFORM_FORM_FORM_SINK_H_
