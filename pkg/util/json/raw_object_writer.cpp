#include "pkg/util/json/raw_object_writer.h"

namespace kelvane::json {

const util::Error kErrTooManyScopes = util::MakeError("Too many scopes");
const util::Error kErrNoScopeToRemove = util::MakeError("No scope to remove");

template class BasicRawObjectWriter<Stream>;

}  // namespace kelvane::json
