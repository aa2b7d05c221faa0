// The request and response of one HTTP exchange as handlers see them.
// The server reads a request whole (headers and body) before a handler
// runs; the handler fills a ResponseWriter that the server then writes in
// one go. Both belong to the handler thread of the exchange.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace PrjHttpUtils {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method;
  std::string RequestURI;  // the target as sent: path and query, not decoded
  std::string Path;        // the path part, percent-decoded
  std::string RawQuery;    // the query part without "?"
  std::string Host;        // the Host header
  std::string RemoteAddr;  // peer "ip:port"
  HeaderList Headers;
  std::string Body;

  // First value of a header, name compared without case; "" when absent.
  std::string Header(std::string_view name) const;
};

class ResponseWriter {
 public:
  // Sets a header, replacing every earlier value of that name.
  void SetHeader(std::string_view name, std::string_view value);
  std::string GetHeader(std::string_view name) const;
  // The status of the reply (200 unless set before the first write).
  void WriteHeader(int status);
  // Appends to the body.
  void Write(std::string_view data);

  int Status() const { return status_; }
  const HeaderList& Headers() const { return headers_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

 private:
  int status_ = 200;
  bool wrote_ = false;
  HeaderList headers_;
  std::string body_;
};

using HandlerFunc = std::function<void(ResponseWriter& w, HttpRequest& r)>;

// The content type of data judged from its first bytes: "text/html;
// charset=utf-8" for an HTML document, "text/xml; charset=utf-8",
// "application/octet-stream" for binary data, else "text/plain; charset=utf-8".
std::string DetectContentType(std::string_view data);

// Percent-decoding; '+' becomes a blank when plusAsSpace. False for a bad
// escape.
bool URLUnescape(std::string_view in, bool plusAsSpace, std::string& out);

// Name and value pairs of a query in order; pairs that do not decode, or
// that hold ";", are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);

}  // namespace PrjHttpUtils
