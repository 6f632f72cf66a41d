#pragma once
// curl 7.88 opens its connections without close-on-exec; closeOnExec has them opened
// with the flag, so a program started meanwhile cannot inherit one. (Its short-lived
// internal socket pair stays as curl makes it; our starts close it in the child.)
#include <curl/curl.h>

namespace tavro {

void closeOnExec(CURL* h);

}  // namespace tavro
