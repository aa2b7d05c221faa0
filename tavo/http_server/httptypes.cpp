/*
 * Holds the request and reply values that handlers work with, plus parsers for queries and content
 * types. A ResponseWriter gathers the reply in memory or as an open file, and the first status or
 * body call fixes its status. Query text flows from ParseQuery through URLUnescape and HexVal, and
 * a bad escape drops its own pair alone.
 */
#include "httptypes.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace PrjHttpUtils {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers_, [&](const auto& h) { return SameName(h.first, name); });
  headers_.emplace_back(std::string(name), std::string(value));
}

std::string ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

// The first call wins, and Write and SendFile count as one: WriteHeader(404) then WriteHeader(200)
// stays 404. SetHeader does not look at wrote_, so headers can still change afterwards.
void ResponseWriter::WriteHeader(int status) {
  if (!wrote_) status_ = status;
  wrote_ = true;
}

void ResponseWriter::Write(std::string_view data) {
  wrote_ = true;
  body_.append(data);
}

FileReply::~FileReply() {
  if (fd_ >= 0) close(fd_);
}

void ResponseWriter::SendFile(int fd, uint64_t size) {
  wrote_ = true;
  body_.clear();
  file_ = std::make_shared<FileReply>(fd, size);
}

// The tag test skips leading blanks, while the later scan for control bytes covers the whole
// 512-byte window. HTML and XML are tried first, so a match there wins even if a control byte
// follows. Empty data ends as text/plain.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r' ||
                             data[i] == '\f'))
    ++i;
  std::string_view s = data.substr(i);
  static const char* const kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                      "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                      "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHtml) {
    std::string_view p(sig);
    // The strict > keeps s[p.size()] in range. The next byte must end the tag name: "<body>"
    // begins with "<B" but 'o' follows, so the loop goes on to "<BODY".
    if (s.size() > p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0) {
      char t = s[p.size()];
      if (t == ' ' || t == '>') return "text/html; charset=utf-8";
    }
  }
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// out is cleared first, so in must not view it; after false it holds the part decoded so far.
// "%41+b" gives "A b" with plusAsSpace, while "%4" fails because two digits must follow.
bool URLUnescape(std::string_view in, bool plusAsSpace, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int h = HexVal(in[i + 1]), l = HexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// Splitting comes before decoding, so an escaped "%26" stays inside its value. "a=1&&b;c=2&d"
// gives (a, 1) and (d, ""): the empty part and the one with ';' are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string k, v;
    if (!URLUnescape(part.substr(0, eq), true, k)) continue;
    if (eq != std::string_view::npos && !URLUnescape(part.substr(eq + 1), true, v)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace PrjHttpUtils
