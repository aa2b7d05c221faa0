#include "sql_plan.h"

#include <map>
#include <unordered_map>

#include "sql_lexer.h"

namespace tollgate {

using namespace sqltext;

KeyCompare KeyCompareOf(std::string_view collation) {
  std::string c;
  for (char ch : collation) c += Lower(ch);
  if (c == "binary" || c.ends_with("_bin")) return KeyCompare::kExact;
  // Each checked against the server: plain ASCII letters equal without
  // case, every other printable ASCII character only to itself, none
  // ignored.
  static constexpr std::string_view kCaseless[] = {
      "utf8mb4_general_ci", "utf8mb4_unicode_ci", "utf8mb4_unicode_520_ci", "utf8_general_ci",
      "utf8mb3_general_ci", "utf8_unicode_ci",    "utf8mb3_unicode_ci",     "latin1_general_ci",
  };
  for (auto k : kCaseless)
    if (c == k) return KeyCompare::kCaseless;
  return KeyCompare::kUnknown;
}

std::optional<std::string> ExactKey(std::string_view lit, const KeyColumn& column) {
  // Plain ASCII: bytes are characters; no trailing blank for PAD SPACE.
  if (!PlainKeyLiteral(lit) || column.length <= 0 || static_cast<int64_t>(lit.size() - 2) > column.length)
    return std::nullopt;
  switch (column.compare) {
    case KeyCompare::kExact:
      return std::string(lit);
    case KeyCompare::kCaseless:
      return FoldedKey(lit);
    case KeyCompare::kUnknown:
      break;
  }
  return std::nullopt;
}

std::vector<SqlTextStatement> PlanSqlTexts(const std::vector<std::string>& texts, size_t maxRows, size_t maxBytes,
                                           const std::vector<int>* unitOf, const SoleKeyFn* soleKeyOf,
                                           const KeyFitsFn* keyFits) {
  std::vector<SqlTextStatement> plan;
  std::vector<std::string_view> tails;
  struct Open {
    std::string_view head, tail;
    size_t at;
    size_t bytes;
    size_t keyAt = npos;  // upserts folded by this column
    std::string keyCol;
    std::unordered_map<std::string, std::pair<std::string_view, size_t>> keys;  // folded -> literal, row
  };
  std::unordered_map<std::string, Open> open;  // by table
  struct Folded {
    std::string_view head;
    std::vector<std::string_view> rows;
  };
  std::unordered_map<size_t, Folded> foldedRows;  // plan index -> its rows
  std::unordered_map<std::string, std::string> soleKeys;                 // by table
  // Keyed updates of one table and shape: the last values of each key.
  struct Updates {
    KeyedUpdate first;
    size_t at;
    size_t bytes = 0;
    std::map<std::string, std::pair<std::string_view, int>> byFolded;  // key literal, text
    bool firstFits = false;  // the first key may be staged
  };
  // A key may be staged only when the staged row compares as the text's
  // WHERE does.
  auto exactKey = [&](const std::string& table, std::string_view col, std::string_view lit) -> std::optional<std::string> {
    if (keyFits == nullptr || !*keyFits) return std::nullopt;
    return (*keyFits)(table, col, lit);
  };
  std::unordered_map<std::string, Updates> updates;  // by table
  std::vector<size_t> updateAt;                      // plan indexes of update groups
  std::vector<Updates> closed;
  auto closeUpdates = [&](const std::string& table) {
    auto it = updates.find(table);
    if (it == updates.end()) return;
    closed.push_back(std::move(it->second));
    updates.erase(it);
  };
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& t = texts[i];
    if (unitOf != nullptr && i < unitOf->size() && (*unitOf)[i] >= 0) {
      // A text of a unit runs alone, in its place.
      open.clear();
      for (auto& [tb, g] : updates) closed.push_back(std::move(g));
      updates.clear();
      plan.push_back(SqlTextStatement{t, {static_cast<int>(i)}, {}, (*unitOf)[i]});
      tails.emplace_back();
      continue;
    }
    if (auto ins = ParseInsert(t)) {
      closeUpdates(ins->table);
      auto it = open.find(ins->table);
      if (it != open.end() && it->second.head == ins->head && it->second.tail == ins->tail &&
          plan[it->second.at].texts.size() < maxRows && it->second.bytes + 1 + ins->row.size() <= maxBytes) {
        Open& g = it->second;
        auto& st = plan[g.at];
        bool merge = true;
        if (g.keyAt != npos) {
          // Rows of one key: the last one takes the place of the first.
          const std::string_view lit = RowField(ins->row, g.keyAt);
          auto& rows = foldedRows[g.at].rows;
          const auto key = exactKey(ins->table, g.keyCol, lit);
          if (!key) {
            // A key the column may take as another's: from here on every
            // row stays, in order.
            g.keyAt = npos;
            rows.push_back(ins->row);
          } else if (auto k = g.keys.find(*key); k == g.keys.end()) {
            g.keys.emplace(*key, std::pair{lit, rows.size()});
            rows.push_back(ins->row);
          } else if (k->second.first == lit) {
            rows[k->second.second] = ins->row;
          } else {
            merge = false;  // two spellings of one key: their order counts
          }
        } else if (foldedRows.count(g.at)) {
          foldedRows[g.at].rows.push_back(ins->row);
        } else {
          st.sql += ',';
          st.sql += ins->row;
        }
        if (merge) {
          st.texts.push_back(static_cast<int>(i));
          g.bytes += 1 + ins->row.size();
          continue;
        }
      }
      SqlTextStatement st;
      st.sql.reserve(ins->head.size() + ins->row.size());
      st.sql.append(ins->head).append(ins->row);
      st.texts.push_back(static_cast<int>(i));
      plan.push_back(std::move(st));
      tails.push_back(ins->tail);
      Open g{ins->head, ins->tail, plan.size() - 1, t.size(), npos, {}, {}};
      if (soleKeyOf != nullptr && *soleKeyOf && !ins->tail.empty()) {
        auto sk = soleKeys.find(ins->table);
        if (sk == soleKeys.end()) sk = soleKeys.emplace(ins->table, (*soleKeyOf)(ins->table)).first;
        g.keyAt = UpsertKeyAt(*ins, ColumnName(sk->second));
        g.keyCol = sk->second;
        const auto key = g.keyAt == npos ? std::nullopt : exactKey(ins->table, g.keyCol, RowField(ins->row, g.keyAt));
        if (key) {
          g.keys.emplace(*key, std::pair{RowField(ins->row, g.keyAt), size_t{0}});
          foldedRows[g.at] = Folded{ins->head, {ins->row}};
        } else {
          g.keyAt = npos;
        }
      }
      open[ins->table] = std::move(g);
      continue;
    }
    if (auto up = ParseKeyedUpdate(t)) {
      open.erase(up->table);
      // An exact key may join a group of several; any other only its own
      // spelling.
      const auto exact = exactKey(up->table, up->keyCol, up->key);
      const std::string folded = exact ? *exact : FoldedKey(up->key);
      auto it = updates.find(up->table);
      if (it != updates.end()) {
        Updates& g = it->second;
        auto k = g.byFolded.find(folded);
        const bool fits = g.first.shape == up->shape &&
                          (k != g.byFolded.end() || (g.byFolded.size() < maxRows && g.firstFits && exact)) &&
                          g.bytes + t.size() <= maxBytes;
        // Two spellings of one key: their order would be lost in one
        // statement.
        if (fits && (k == g.byFolded.end() || k->second.first == up->key)) {
          g.byFolded[folded] = {up->key, static_cast<int>(i)};
          g.bytes += t.size();
          plan[g.at].texts.push_back(static_cast<int>(i));
          continue;
        }
        closeUpdates(up->table);
      }
      plan.push_back(SqlTextStatement{t, {static_cast<int>(i)}, {}, -1});
      tails.emplace_back();
      updateAt.push_back(plan.size() - 1);
      Updates g{*up, plan.size() - 1, t.size(), {}, false};
      g.firstFits = exact.has_value();
      g.byFolded[folded] = {up->key, static_cast<int>(i)};
      updates.emplace(up->table, std::move(g));
      continue;
    }
    if (auto table = ParseTableWrite(t)) {
      open.erase(*table);
      closeUpdates(*table);
    } else {
      open.clear();
      for (auto& [tb, g] : updates) closed.push_back(std::move(g));
      updates.clear();
    }
    plan.push_back(SqlTextStatement{t, {static_cast<int>(i)}, {}, -1});
    tails.emplace_back();
  }
  for (const auto& [at, f] : foldedRows) {
    std::string sql(f.head);
    for (size_t r = 0; r < f.rows.size(); r++) {
      if (r) sql += ',';
      sql.append(f.rows[r]);
    }
    plan[at].sql = std::move(sql);
  }
  for (size_t k = 0; k < plan.size(); k++) plan[k].sql.append(tails[k]);
  for (auto& [tb, g] : updates) closed.push_back(std::move(g));
  for (const Updates& g : closed) {
    if (g.byFolded.size() < 2) {
      // One key: its last text alone.
      plan[g.at].sql = texts[g.byFolded.begin()->second.second];
      continue;
    }
    // Several keys: the last values of each key staged in a temporary table
    // of the target's column types, then one joined UPDATE.
    const KeyedUpdate& u = g.first;
    std::string cols(u.keyCol);
    for (auto c : u.cols) cols.append(1, ',').append(c);
    // Named by the table: a later group of the table replaces it.
    const std::string stage = u.table.size() <= 40 ? "`sqltext_stage_" + u.table + "`"
                                                   : "`sqltext_stage_" + std::to_string(std::hash<std::string>{}(u.table)) + "`";
    SqlTextStatement& st = plan[g.at];
    st.setup.push_back("CREATE OR REPLACE TEMPORARY TABLE " + stage + " (PRIMARY KEY (" + std::string(u.keyCol) +
                       ")) SELECT " + cols + " FROM " + std::string(u.tableText) + " LIMIT 0");
    std::string rows = "INSERT INTO " + stage + " (" + cols + ") VALUES ";
    bool firstRow = true;
    for (const auto& [folded, kt] : g.byFolded) {
      auto last = ParseKeyedUpdate(texts[kt.second]);
      rows += firstRow ? "(" : ",(";
      firstRow = false;
      rows.append(last->key);
      for (auto v : last->vals) rows.append(1, ',').append(v);
      rows += ')';
    }
    st.setup.push_back(std::move(rows));
    std::string sql = "UPDATE " + std::string(u.tableText) + " AS d JOIN " + stage + " AS s ON d." +
                      std::string(u.keyCol) + "=s." + std::string(u.keyCol) + " SET ";
    for (size_t c = 0; c < u.cols.size(); c++) {
      if (c) sql += ',';
      sql.append("d.").append(u.cols[c]).append("=s.").append(u.cols[c]);
    }
    st.sql = std::move(sql);
  }
  return plan;
}

}  // namespace tollgate
