// The "unexpected EOF" error: input that ends inside a value. It is one
// shared value that every decoder returns for it, the protobuf readers
// (relaypack/wire.h, pkg/schema/wire.h), the msgpack stream reader and a
// request body cut short alike, so that callers test for it by identity:
//
//   if (util::Is(err, util::ErrUnexpectedEOF())) ...
#pragma once

#include "pkg/util/error.h"

namespace kelvane::util {

const Error& ErrUnexpectedEOF();

}  // namespace kelvane::util
