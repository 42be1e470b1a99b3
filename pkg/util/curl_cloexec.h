// libcurl's sockets made close-on-exec by the socket call itself: libcurl
// opens its own without the flag, and a child started meanwhile would keep
// the connection. Set on a handle after each reset (a reset forgets it); for
// the units that use libcurl only.
//
//   curl_easy_reset(h);
//   util::OpenSocketsCloseOnExec(h);
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

namespace kelvane::util {

namespace curl_internal {

inline curl_socket_t OpenSocket(void* /*unused*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace curl_internal

inline void OpenSocketsCloseOnExec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &curl_internal::OpenSocket);
}

}  // namespace kelvane::util
