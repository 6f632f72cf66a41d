#pragma once
// curl 7.88 opens its connections without close-on-exec; this opener gives them the
// flag, so a program started meanwhile cannot inherit one. (Its short-lived internal
// socket pair stays as curl makes it; our starts close it in the child.)
#include <curl/curl.h>
#include <sys/socket.h>

namespace tavro {

inline curl_socket_t openCurlSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

inline void closeOnExec(CURL* h) { curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openCurlSocket); }

}  // namespace tavro
