// Calls the handler that the default route table gives for target (path and
// query) with a POST of body, in the calling thread, and returns what it
// wrote.
#pragma once

#include <string>

#include "httptypes.h"
#include "servemux.h"

namespace testsupport {

inline PrjHttpUtils::ResponseWriter CallRoute(const std::string& target, const std::string& body) {
  PrjHttpUtils::HttpRequest r;
  r.Method = "POST";
  r.RequestURI = target;
  const auto q = target.find('?');
  r.Path = target.substr(0, q);
  r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.Body = body;
  PrjHttpUtils::ResponseWriter w;
  (*PrjHttpUtils::DefaultServeMux().Match(r.Path))(w, r);
  return w;
}

}  // namespace testsupport
