// The route table: a pattern ending in "/" covers its whole subtree, any
// other pattern its path alone; the longest matching pattern wins and
// methods are not told apart. Routes are added before the server starts and
// read without a lock while it serves (Handle is not safe to call then).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "httptypes.h"

namespace PrjHttpUtils {

class ServeMux {
 public:
  // Adds a route; an empty pattern, a missing handler or a pattern
  // registered twice is a programming error (Panic).
  void Handle(const std::string& pattern, HandlerFunc handler);
  // The handler for a decoded request path, or nullptr.
  const HandlerFunc* Match(std::string_view path) const;
  // The pattern that handler was registered under ("" when none): the
  // route the path belongs to, valid while the routes stay.
  std::string_view Route(std::string_view path) const;
  // Runs the matching handler, or answers 404 "404 page not found".
  void Serve(ResponseWriter& w, HttpRequest& r) const;
  void Clear() { routes_.clear(); }

 private:
  using Routes = std::map<std::string, HandlerFunc, std::less<>>;
  Routes::const_iterator Find(std::string_view path) const;
  Routes routes_;
};

// The process-wide route table.
ServeMux& DefaultServeMux();

// Answers 404 with "404 page not found".
void NotFound(ResponseWriter& w);

}  // namespace PrjHttpUtils
