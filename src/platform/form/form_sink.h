// A route that takes forms: its handler is given the request and the Form
// decoded from the request's body, with no cast and no connection needed to
// call it (a test passes a Form value).
//
// A POST's body goes to a sink of the route's own (an http::BodySink): the
// bytes go to a FormReader (text fields in memory, file parts spooled or
// dropped), and once the body is whole the router hands the sink to the
// route's handler, which runs the FormHandler with the sink's form. Other
// methods (a GET, a HEAD) bring no body: the handler runs with an empty
// Form.
//
// Verdicts: a body past the form limits is answered 413 and its connection
// closed; a failure of the reader (out of memory, a spool folder that cannot
// be made) drops the rest of the body and is answered 500. A body that is
// not form data at all, or malformed, still reaches the handler, with an
// empty Form. One sink per request.
//
// Memory: what the form keeps (its text, a spooled part's buffer, see
// form.h) is taken from the memory budget the sink is given, and given back
// when the sink is destroyed (with the form, after the answer). When the
// budget refuses, the sink is Refused and its verdict is overBudget.
#ifndef PLATFORM_FORM_FORM_SINK_H_
#define PLATFORM_FORM_FORM_SINK_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/form/form.h"
#include "platform/http/message.h"
#include "platform/http/router.h"

namespace forms {

class SpoolFolder;

// A form route's handler. The Form lives until the handler returns; a
// spooled file part it does not commit (SpooledFile::CommitAs) leaves
// nothing behind. An exception goes to the caller, as any handler's.
using FormHandler = std::function<http::Response(const http::Request&, const Form&)>;

// The route at `pattern` for `methods` whose handler takes forms. File parts
// are spooled into `spool` (see SpooledFile), which must outlive the route,
// or dropped when it is null; `limits` are the route's own. When the route
// spools, a POST's body is shown to the operator as an upload while it
// arrives (Route::showsUploads), under its first file part's name once the
// body says it (the sink's UploadNamed door).
http::Route FormRoute(std::string pattern, std::vector<std::string> methods, FormHandler handler,
                      SpoolFolder* spool = nullptr, FormLimits limits = {});

}  // namespace forms

#endif  // PLATFORM_FORM_FORM_SINK_H_
