// The request and response of one HTTP exchange as handlers see them.
// The server reads a request whole (headers and body) before a handler
// runs; the handler fills a ResponseWriter that the server then writes once:
// a body held in memory, or a file read in pieces as the client takes them.
// Both belong to the handler thread of the exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// An open file sent as a reply's body: its first Size() bytes, read in
// pieces while the reply is written. Owns the descriptor. Thread rule: one
// thread at a time (the handler's, then the session's that writes it).
class FileReply {
 public:
  FileReply(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileReply();
  FileReply(const FileReply&) = delete;
  FileReply& operator=(const FileReply&) = delete;
  int Fd() const { return fd_; }
  uint64_t Size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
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
  // The body is the first size bytes of the open file fd (owned from here
  // on), read as the client takes them, in place of anything written.
  void SendFile(int fd, uint64_t size);

  int Status() const { return status_; }
  const HeaderList& Headers() const { return headers_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  // Set by SendFile.
  const std::shared_ptr<FileReply>& File() const { return file_; }
  std::shared_ptr<FileReply>& MutableFile() { return file_; }

 private:
  int status_ = 200;
  bool wrote_ = false;
  HeaderList headers_;
  std::string body_;
  std::shared_ptr<FileReply> file_;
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
