// The repository's schema.sql, for tests that make a database as init_db does.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::test {

inline std::string schemaText() {
  const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "schema.sql";
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace qm::test
