/*
 * Quotes a name as an SQL identifier, doubling inner quotes: a"b becomes "a""b".
 */
#include "database/entity.hpp"

namespace quorin::db {

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quorin::db
