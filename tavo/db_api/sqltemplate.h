// Statement templates of the generic query: placeholders "$name$" filled in
// one pass, and the request's ordering checked.
//
// FillTemplate scans the template once, keeping track of whether it stands
// inside a '...', "..." or `...` of the template itself, and puts each
// value where its placeholder stands; the text put in is never scanned
// again. Inside quotes a value is escaped for that quote (the quote and
// the backslash; a backquote doubled). Outside quotes a trusted value (from
// the definition or the host) is written unchanged; a request value must be
// empty, a number, or a list of '...' literals (rewritten with their
// content escaped again); anything else is refused and nothing is filled.
//
// Thread rule: no shared state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace PrjHttpServ {

struct PlaceValue {
  std::string text;
  bool trusted = false;
};

// The value of a placeholder name, or none to leave "$name$" as it stands.
using PlaceLookup = std::function<std::optional<PlaceValue>(std::string_view name)>;

// The filled text, or the refusal of a request value outside quotes.
std::pair<std::string, utils::Error> FillTemplate(std::string_view tmpl, const PlaceLookup& lookup);

// A request value fit to stand outside quotes: "" for the empty text, the
// number as given, a list of '...' literals written again; none otherwise.
std::optional<std::string> BareRequestValue(std::string_view v);

// The request's ordering as backquoted names with ASC/DESC
// ("ftime DESC,fid" -> "`ftime` DESC,`fid`"); none when it is anything
// else than names (letters, digits, "_", one "." between two) each with an
// optional ASC or DESC, separated by ",".
std::optional<std::string> CheckedOrderBy(std::string_view orderby);

}  // namespace PrjHttpServ
