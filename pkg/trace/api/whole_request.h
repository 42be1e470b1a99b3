// Whether a connection has a whole next request in already: a whole head
// and, after it, all of its body (the declared length, or a chunked body up
// to its last chunk and trailer), in what its reads took and what its socket
// holds. The receiver answers such a request on a connection closed for
// room; one still coming is not waited for.
//
//   if (api::WholeRequestIn(bufferedText, socket.native_handle())) ... answer it, as the last
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane::trace::api {

// `seen` is what the connection's reads took and its parser has not
// consumed; `unseen` the bytes its socket holds past those. A head that
// does not parse is whole (it is refused at once, nothing waits for more).
bool WholeRequestIn(std::string_view seen, size_t unseen);

// The same over `buffered` and what the socket `fd` holds (peeked, never
// read: at most `peekLimit` bytes are looked at, the rest counted).
bool WholeRequestIn(std::string_view buffered, int fd, size_t peekLimit);

}  // namespace kelvane::trace::api
