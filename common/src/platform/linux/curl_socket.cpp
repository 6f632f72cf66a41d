/*
 * Has curl create its connection sockets through a callback that sets close-on-exec in the socket
 * call itself.
 */
#include "platform/curl_socket.hpp"

#include <sys/socket.h>

namespace tavro {

namespace {

curl_socket_t openCurlSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

void closeOnExec(CURL* h) { curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openCurlSocket); }

}  // namespace tavro
