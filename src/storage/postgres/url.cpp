#include "storage/postgres/url.h"

#include <libpq-fe.h>

#include <boost/url/parse.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace qm::storage::postgres {
namespace {

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

std::string optionValue(const PQconninfoOption* options, std::string_view keyword) {
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (keyword == option->keyword && option->val != nullptr) return option->val;
  }
  return {};
}

// Every spelling of the password that a message could quote: as written in the URI (still
// percent-encoded) and decoded.
std::vector<std::string> passwordForms(std::string_view url) {
  std::vector<std::string> forms;
  std::string_view rest = url;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?"));
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return forms;
  std::string_view userInfo = rest.substr(0, at);
  size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return forms;
  std::string written(userInfo.substr(colon + 1));
  if (!written.empty()) forms.push_back(written);
  if (auto parsed = boost::urls::parse_uri(url); parsed && parsed->has_password()) {
    std::string decoded = parsed->password();
    if (!decoded.empty() && decoded != written) forms.push_back(decoded);
  }
  if (Options options{PQconninfoParse(std::string(url).c_str(), nullptr)}) {
    std::string parsed = optionValue(options.get(), "password");
    if (!parsed.empty() && parsed != written) forms.push_back(parsed);
  }
  return forms;
}

// Where a URI that libpq refused seems to point: read as a plain URI, or where even that
// fails (a bad escape, say) cut at its delimiters, so the operator sees which one it was.
ServerName nameFromPlainUri(std::string_view url) {
  ServerName name;
  if (auto parsed = boost::urls::parse_uri(url)) {
    name.host = parsed->host();
    name.port = parsed->port();
    std::string path = parsed->path();
    if (path.starts_with('/')) path.erase(0, 1);
    name.database = path;
    return name;
  }
  std::string_view rest = url;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    name.port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  name.host = authority;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash + 1);
    name.database = path.substr(0, path.find('?'));
  }
  for (std::string* part : {&name.host, &name.port, &name.database}) {
    if (part->empty()) *part = "unknown";
  }
  return name;
}

}  // namespace

std::string describe(const ServerName& name) {
  auto shown = [](const std::string& value) { return value.empty() ? "(default)" : value; };
  return "host " + shown(name.host) + ", port " + shown(name.port) + ", database " +
         shown(name.database);
}

Status checkUrl(std::string_view url, ServerName* name) {
  *name = {};
  const std::string text(url);
  char* error = nullptr;
  Options options{PQconninfoParse(text.c_str(), &error)};
  if (!text.starts_with("postgresql://") && !text.starts_with("postgres://")) {
    // Key=value text, say: named only by the keys libpq reads from it, since cutting it at
    // URI delimiters could show its password.
    PQfreemem(error);
    *name = {"unknown", "unknown", "unknown"};
    if (options) {
      for (auto [keyword, part] : {std::pair{"host", &name->host}, std::pair{"port", &name->port},
                                   std::pair{"dbname", &name->database}}) {
        if (std::string value = optionValue(options.get(), keyword); !value.empty()) *part = value;
      }
    }
    return Status::Error("DATABASE_URL is not a postgresql:// URI");
  }
  if (!options) {
    std::string message = error != nullptr ? oneLine(error) : "out of memory";
    PQfreemem(error);
    *name = nameFromPlainUri(url);
    return Status::Error(withoutPassword(std::move(message), url));
  }
  name->host = optionValue(options.get(), "host");
  if (name->host.empty()) name->host = optionValue(options.get(), "hostaddr");
  name->port = optionValue(options.get(), "port");
  name->database = optionValue(options.get(), "dbname");
  return Status::Ok();
}

std::string withoutPassword(std::string text, std::string_view url) {
  for (const std::string& form : passwordForms(url)) {
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 4)) {
      text.replace(at, form.size(), "****");
    }
  }
  return text;
}

std::string oneLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool pendingBlank = false;
  for (char c : message) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank) {
      pendingBlank = true;
      continue;
    }
    if (pendingBlank && !out.empty()) out.push_back(' ');
    pendingBlank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace qm::storage::postgres
