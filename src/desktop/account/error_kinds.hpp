#pragma once

// What a failed call to the chat proxy, or to a model service, means for the user: the kind code
// (core/error_codes.hpp) the page decides on. Every such call is classified here and nowhere
// else; the error's text stays as it was.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pebblet {

// The kind code of an answer with a refused `status` and its `body`, from the chat proxy or from
// the model service behind it (the proxy passes the service's own status and body on); empty when
// the answer names nothing a person can act on.
std::string code_for_answer(int status, std::string_view body);

// `error`, a failure of a call to the chat proxy, with its kind code when it has one.
QuilloError proxy_failure(QuilloError error);

// `error`, a failure of a call straight to a model service, with its kind code when it has one.
QuilloError model_failure(QuilloError error);

}  // namespace pebblet
