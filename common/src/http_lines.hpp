#pragma once
// Shared by the two HTTP transports (http.cpp over libcurl, the loopback one).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/http.hpp"

namespace tavro::httpdetail {

// Takes one header line of an answer (CRLF included or not): a status line starts
// the headers afresh, a folded line continues the last header, names are lower-cased
// and the last value of a name wins.
void takeHeaderLine(std::map<std::string, std::string>& headers, std::string& last, std::string_view line);

// The request over the launcher's own socket when it is plain http to 127.0.0.1 or
// [::1] and follows no redirects, with the answers and errors libcurl would give;
// nothing when it is not such a request.
std::optional<Result<HttpResponse>> loopbackSend(const HttpRequest& req);

}  // namespace tavro::httpdetail
