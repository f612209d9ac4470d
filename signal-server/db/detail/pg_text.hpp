#pragma once
// Text-form statement parameters for the history code: every value travels as text or NULL, so one
// list type serves every statement.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/prepared_statement>
#include <pqxx/transaction_base>

namespace quarn::hub {

using PgParams = std::vector<std::optional<std::string>>;

namespace detail {
inline std::vector<const char*> param_pointers(const PgParams& params) {
  std::vector<const char*> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(p ? p->c_str() : nullptr);
  return out;
}
}  // namespace detail

inline pqxx::result exec_with_params(pqxx::transaction_base& tx, const std::string& sql, const PgParams& params) {
  const auto ptrs = detail::param_pointers(params);
  return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(ptrs));
}

inline pqxx::result exec_prepared_with(pqxx::transaction_base& tx, const std::string& name, const PgParams& params) {
  const auto ptrs = detail::param_pointers(params);
  return tx.exec_prepared(name, pqxx::prepare::make_dynamic_params(ptrs));
}

// The client's messages span lines ("...failed: Connection refused\n\tIs the server running...");
// a console line must stay one line.
inline std::string one_line(std::string_view msg) {
  std::string out;
  bool pending_space = false;
  for (char c : msg) {
    if (c == '\n' || c == '\r' || c == '\t') {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty() && out.back() != ' ') out += ' ';
    pending_space = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

inline std::string pg_message(const std::exception& e) { return one_line(e.what()); }

}  // namespace quarn::hub
