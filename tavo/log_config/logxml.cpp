/*
 * Turns an XML log configuration into writers on a SafeLogger. SafeLoggerLoadXmlConfiguration
 * reads the file whole, parses it, copies the parts it needs into an xmlLoggerConfig and then
 * builds one writer for each usable filter. Failing to read or parse returns an error before any
 * writer is added, so the caller can install its own writer instead. Trouble inside a filter is
 * only reported to standard error, and loading goes on.
 */
#include "logxml.h"

#include <charconv>
#include <pugixml.hpp>

#include "fileutil.h"
#include "fmt.h"
#include "panic_guard.h"

namespace proj {

using utils::Error;
using utils::Sprintf;

namespace {

// The process's own standard error: the fatal redirection is on at start-up,
// and its dump file is for crashes.
void ReportToStderr(const std::string& text) { (void)utils::WriteProcessStderr(text); }

// The character data directly inside an element ("" when it is missing).
std::string TextOf(const pugi::xml_node& node) {
  std::string out;
  // Joins the separate text pieces and leaves out nested elements: "a<b>x</b>c" gives "ac". A
  // missing element has no children and so gives an empty string.
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string TrimBlanksAndLineEnds(std::string_view s) {
  // Tabs are not in the set, so they stay, as do blanks inside the text.
  constexpr std::string_view kCut = " \r\n";
  size_t b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kCut);
  return std::string(s.substr(b, e - b + 1));
}

// Copies without judging: missing attributes and children become empty strings, and it is the
// loading loop that decides what those mean. Repeated properties are kept in document order, so in
// the writer functions the later one wins.
xmlLoggerConfig ReadDocument(const pugi::xml_node& root) {
  xmlLoggerConfig cfg;
  for (pugi::xml_node f = root.child("filter"); f; f = f.next_sibling("filter")) {
    xmlFilter x;
    x.Enabled = f.attribute("enabled").value();
    x.Tag = TextOf(f.child("tag"));
    x.Level = TextOf(f.child("level"));
    x.LevelOp = TextOf(f.child("levelmatch"));
    x.Type = TextOf(f.child("type"));
    for (pugi::xml_node p = f.child("property"); p; p = p.next_sibling("property"))
      x.Property.push_back(xmlProperty{p.attribute("name").value(), TextOf(p)});
    cfg.Filter.push_back(std::move(x));
  }
  return cfg;
}

// At most utils::kConfigFileMaxBytes of a regular file: a FIFO or a device
// would block the start-up or never end.
// One that exists and cannot be read (no right to it) is refused too.
std::pair<std::string, Error> ReadWhole(const std::string& path, bool* refused) {
  auto [data, err] = utils::ReadRegularFile(path, utils::kConfigFileMaxBytes, refused);
  // Separates a file that is there but cannot be read from one that is missing; the caller passes
  // only the former on as a refusal.
  if (err && refused && utils::PathExists(path).first) *refused = true;
  if (err) return {"", utils::Errorf("LoadConfiguration: Error: Could not read %q: %s\n", path, err.Text())};
  return {std::move(data), Error()};
}

// The comparison is exact, so "info" is unknown. An unknown text still yields LevelInfo, and known
// is the way to tell it from a real INFO.
utils::LogLevel LevelOf(const std::string& text, bool& known) {
  static const std::pair<const char*, utils::LogLevel> kLevels[] = {
      {"FINEST", utils::LevelFinest}, {"FINE", utils::LevelFine},       {"DEBUG", utils::LevelDebug},
      {"TRACE", utils::LevelTrace},   {"INFO", utils::LevelInfo},       {"WARNING", utils::LevelWarning},
      {"ERROR", utils::LevelError},   {"CRITICAL", utils::LevelError},
  };
  for (const auto& [name, level] : kLevels) {
    if (text == name) {
      known = true;
      return level;
    }
  }
  known = false;
  return utils::LevelInfo;
}

}  // namespace

// "10M" with base 1024 drops the suffix, parses 10 and multiplies twice, giving 10485760. "10MB"
// ends in no known suffix, so the M stops the parse and the result is 0. A lone "K" is too short
// to have a suffix and gives 0 as well.
int64_t strToNumSuffix(std::string_view text, int64_t base) {
  int powers = 0;
  if (text.size() >= 2) {
    switch (text.back()) {
      case 'K': case 'k': powers = 1; break;
      case 'M': case 'm': powers = 2; break;
      case 'G': case 'g': powers = 3; break;
      default: break;
    }
    if (powers > 0) text.remove_suffix(1);
  }
  // A signed decimal integer: an optional sign, then digits only.
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so the plus is removed here. The data pointers then
  // differ, which is how "+-5" is caught on the next line.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits[0] == '-' && digits.data() != text.data())) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  for (int i = 0; i < powers; i++) {
    // A product beyond 64 bits gives 0 and not a wrapped number: "9000000000G" overflows at the
    // third multiplication.
    if (__builtin_mul_overflow(v, base, &v)) return 0;
  }
  return v;
}

std::shared_ptr<utils::LoggerConsoleWriter> xmlToConsoleLogWriter(const std::string& path,
                                                                  const std::vector<xmlProperty>& props) {
  std::string format = "[%d %t] [%L] %M (%s)\r\n";
  for (const auto& p : props) {
    if (p.Name == "format") {
      // Trimming takes off any line end the XML text had, so exactly one is put back; without it
      // records would run together.
      format = TrimBlanksAndLineEnds(p.Value) + "\r\n";
    } else {
      ReportToStderr(
          Sprintf("LoadConfiguration: Warning: Unknown property \"%s\" for console filter in %s\n", p.Name, path));
    }
  }
  auto w = utils::NewLoggerConsoleWriter();
  w->SetMsgFormat(std::move(format));
  return w;
}

std::shared_ptr<utils::LoggerTypeFileWriter> xmlToFileLogWriter(const std::string& path,
                                                                const std::vector<xmlProperty>& props) {
  std::string filename;
  std::string format = "[%d %t] [%L] %M (%s)\r\n";
  // Both sizes reach the writer as 0 when the property is absent and also when its text is
  // malformed; a malformed size is not reported.
  int64_t maxsize = 0;
  int64_t cachesize = 0;
  for (const auto& p : props) {
    std::string v = TrimBlanksAndLineEnds(p.Value);
    if (p.Name == "filename") {
      filename = std::move(v);
    } else if (p.Name == "format") {
      format = v + "\r\n";
    } else if (p.Name == "maxsize") {
      maxsize = strToNumSuffix(v, 1024);
    } else if (p.Name == "cachesize") {
      cachesize = strToNumSuffix(v, 1024);
    } else {
      ReportToStderr(
          Sprintf("LoadConfiguration: Warning: Unknown property \"%s\" for file filter in %s\n", p.Name, path));
    }
  }
  // Checked after the loop because properties may come in any order. A filename of blanks only is
  // empty after trimming and counts as missing; nullptr makes the caller pass over this filter.
  if (filename.empty()) {
    ReportToStderr(
        Sprintf("LoadConfiguration: Error: Required property \"%s\" for file filter missing in %s\n", "filename", path));
    return nullptr;
  }
  auto w = utils::NewLoggerTypeFileWriter(filename);
  w->SetMsgFormat(std::move(format));
  w->ConfigMaxFileSize(maxsize);
  w->ConfigFileCacheSize(cachesize);
  return w;
}

Error SafeLoggerLoadXmlConfiguration(utils::SafeLogger& logger, const std::string& path, bool* refused) {
  auto [data, err] = ReadWhole(path, refused);
  if (err) return err;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(data.data(), data.size());
  if (!parsed) {
    std::string cause = Sprintf("%s at offset %d", parsed.description(), static_cast<int64_t>(parsed.offset));
    return utils::Errorf("LoadConfiguration: Error: Could not parse XML configuration in %q: %s\n", path, cause);
  }
  xmlLoggerConfig cfg = ReadDocument(doc.document_element());
  for (const xmlFilter& f : cfg.Filter) {
    // Only this exact text disables a filter: "FALSE", "0" or no attribute at all leave it on.
    if (f.Enabled == "false") continue;
    utils::LogOp op = f.LevelOp == "EQ"   ? utils::LogOpEqual
                      : f.LevelOp == "LT" ? utils::LogOpAtMost
                                          : utils::LogOpAtLeast;
    bool known = false;
    utils::LogLevel level = LevelOf(f.Level, known);
    // This only reports. The filter is still built, with the LevelInfo that LevelOf returned.
    if (!known) {
      ReportToStderr(Sprintf("LoadConfiguration: Error: Required child <%s> for filter has unknown value in %s: %s\n",
                             "level", path, f.Level));
    }
    if (f.Type == "file") {
      if (auto w = xmlToFileLogWriter(path, f.Property)) {
        // The level filter is set before the writer joins the logger, which may already be in use
        // as the global one, so no record reaches the writer unfiltered.
        w->SetLvlFilter(level, op);
        logger.AddWriter(w);
      }
    } else if (f.Type == "console") {
      auto w = xmlToConsoleLogWriter(path, f.Property);
      w->SetLvlFilter(level, op);
      logger.AddWriter(w);
    } else {
      ReportToStderr(Sprintf(
          "LoadConfiguration: Error: Could not load XML configuration in %s: unknown filter type \"%s\"\n", path,
          f.Type));
    }
  }
  return Error();
}

}  // namespace proj
