/*
 * Maps request paths to handlers for the process. Registration fills a sorted map through Handle,
 * and Serve, Match and Route all resolve a path through Find, so the handler that runs and the
 * route name reported for a path agree. Serve answers with NotFound when Find has no result.
 */
#include "servemux.h"

#include "error.h"

namespace PrjHttpUtils {

void ServeMux::Handle(const std::string& pattern, HandlerFunc handler) {
  if (pattern.empty()) throw utils::Panic("http: invalid pattern");
  if (!handler) throw utils::Panic("http: nil handler");
  // emplace leaves an existing entry untouched and reports false, so the first registration
  // survives the Panic.
  if (!routes_.emplace(pattern, std::move(handler)).second) {
    throw utils::Panic("http: multiple registrations for " + pattern);
  }
}

// For "/a/b/c" the lookups are "/a/b/c", "/a/b/", "/a/" and "/", and the first hit is the longest.
// "/a" does not reach the pattern "/a/". The map's std::less<> lets these pieces be looked up
// without building strings.
ServeMux::Routes::const_iterator ServeMux::Find(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return it;
  // Longest subtree pattern: walk the path's prefixes ending in "/" from
  // the longest down.
  for (size_t end = path.size(); end > 0; --end) {
    if (path[end - 1] != '/') continue;
    auto it = routes_.find(path.substr(0, end));
    if (it != routes_.end()) return it;
  }
  return routes_.end();
}

const HandlerFunc* ServeMux::Match(std::string_view path) const {
  auto it = Find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

std::string_view ServeMux::Route(std::string_view path) const {
  auto it = Find(path);
  // The view points at the key inside the map, so Clear makes it invalid.
  return it == routes_.end() ? std::string_view() : std::string_view(it->first);
}

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void ServeMux::Serve(ResponseWriter& w, HttpRequest& r) const {
  if (const HandlerFunc* h = Match(r.Path)) {
    (*h)(w, r);
  } else {
    NotFound(w);
  }
}

ServeMux& DefaultServeMux() {
  static ServeMux* mux = new ServeMux();  // never destroyed
  return *mux;
}

}  // namespace PrjHttpUtils
