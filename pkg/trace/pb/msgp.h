// The trace records' msgpack primitives, pkg/util/msgp's, under the name the
// records' codecs use (pb::msgp).
#pragma once

#include "pkg/util/msgp/msgp.h"

namespace kelvane::trace::pb::msgp {
using namespace ::kelvane::msgp;  // NOLINT(google-build-using-namespace)
}  // namespace kelvane::trace::pb::msgp
