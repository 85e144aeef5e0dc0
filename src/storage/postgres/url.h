// The setting DATABASE_URL: a libpq connection URI such as
// postgresql://user:password@host:5432/quillmere. What it names is told to the operator as
// host, port and database; its password never appears in any text this module makes.
#pragma once

#include <string>
#include <string_view>

#include "ground/status.h"

namespace qm::storage::postgres {

// Where a URI points, as far as it can be read; libpq's defaults fill what it leaves out.
struct ServerName {
  std::string host;
  std::string port;
  std::string database;
};

// "host H, port P, database D".
std::string describe(const ServerName& name);

// Checks that `url` is a postgresql:// (or postgres://) URI that libpq accepts. `name`
// receives where it points, also when it is refused (as far as it can be read then). A
// refusal's text has every form of the URI's password blanked out.
Status checkUrl(std::string_view url, ServerName* name);

// `text` with every occurrence of the URI's password (as written and percent-decoded)
// replaced by "****": for error texts of the client library, which may quote the URI.
std::string withoutPassword(std::string text, std::string_view url);

// A libpq message on one line: line breaks and the blanks around them become one blank,
// and blanks at either end are dropped.
std::string oneLine(std::string_view message);

}  // namespace qm::storage::postgres
