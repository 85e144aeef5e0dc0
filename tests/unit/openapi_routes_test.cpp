// docs/openapi.yaml against the server itself: the same method and path pairs as the route
// table, the same internal-error codes as the handlers, and every refusal message the
// handlers can send. The document is found beside this source file, so the test needs no
// build setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/routes.h"

namespace {

namespace fs = std::filesystem;

// Three steps up from tests/unit/<this file> give the repository root, so moving this file to
// another depth breaks every path below. If the compiler was given a relative path, the tests must
// run from the directory it is relative to.
const fs::path kSourceRoot = fs::path(__FILE__).parent_path().parent_path().parent_path();

// A file that cannot be opened gives an empty string and no error, so callers have to check for
// empty text themselves.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives npos for a line that is empty or all spaces. Taking substr() at that position would throw,
// so readDocument() drops such lines first.
size_t indentOf(const std::string& line) { return line.find_first_not_of(' '); }

bool isBlankOrComment(const std::string& line) {
  size_t first = indentOf(line);
  return first == std::string::npos || line[first] == '#';
}

// Removes one matching pair of quotes, so '400' becomes 400. Escapes inside are left as they are,
// and the size check keeps a single quote character from counting as a pair.
std::string unquote(std::string text) {
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// What the document says about its operations, read from the block-style YAML of `paths:`
// (paths at indent 2, methods at indent 4, their statuses at indent 8 under `responses:`,
// each operation's `x-error-codes` lists below).
struct Document {
  std::set<std::pair<std::string, std::string>> operations;  // {METHOD, path}
  // Keyed by method and path with a space between, as is the map below.
  std::map<std::string, std::vector<std::string>> codesByRoute;
  std::map<std::string, std::set<std::string>> statusesByRoute;
  std::string text;
};

// One pass over the lines, with path and route remembering where the pass is: indent 2 sets the
// path, indent 4 the route, and deeper lines are filed under the latest route. A document indented
// in another way would be read as having fewer operations or none.
Document readDocument() {
  Document doc;
  doc.text = readFile(kSourceRoot / "docs" / "openapi.yaml");
  static const std::set<std::string> kMethods = {"get",     "put",  "post",  "delete",
                                                 "options", "head", "patch", "trace"};
  bool inPaths = false;
  bool inCodes = false;
  bool inResponses = false;
  size_t codesIndent = 0;
  std::string path;
  std::string route;
  for (const std::string& line : lines(doc.text)) {
    if (isBlankOrComment(line)) continue;
    size_t indent = indentOf(line);
    std::string content = line.substr(indent);
    while (!content.empty() && std::isspace(static_cast<unsigned char>(content.back()))) {
      content.pop_back();
    }
    // Any other top-level key ends the section, so equal indents further down the document are not
    // taken for paths.
    if (indent == 0) {
      inPaths = content == "paths:";
      continue;
    }
    if (!inPaths) continue;
    // YAML allows list items at the same indent as their key, hence >= and not >. This has to come
    // before the reset below, which ends the list at the first line that is not an item.
    if (inCodes && indent >= codesIndent && content.starts_with("- ")) {
      doc.codesByRoute[route].push_back(unquote(content.substr(2)));
      continue;
    }
    inCodes = false;
    // Deeper lines leave the flag alone, so the contents of one status do not hide the next. The
    // next key at indent 6 or less clears it.
    if (indent <= 6) inResponses = indent == 6 && content == "responses:";
    if (inResponses && indent == 8 && content.ends_with(':')) {
      doc.statusesByRoute[route].insert(unquote(content.substr(0, content.size() - 1)));
    }
    // The final colon is cut before unquoting, since it stands outside the quotes of a quoted
    // path.
    if (indent == 2 && content.ends_with(':')) {
      path = unquote(content.substr(0, content.size() - 1));
    } else if (indent == 4 && content.ends_with(':') &&
               kMethods.count(content.substr(0, content.size() - 1)) > 0) {
      std::string method = content.substr(0, content.size() - 1);
      // The document writes methods in lower case; they are raised here to compare equal with the
      // route table's.
      std::transform(method.begin(), method.end(), method.begin(), ::toupper);
      doc.operations.insert({method, path});
      route = method + " " + path;
    } else if (content == "x-error-codes:") {
      inCodes = true;
      codesIndent = indent;
    }
  }
  return doc;
}

// Every handler source with its text.
std::vector<std::pair<fs::path, std::string>> handlerSources() {
  std::vector<std::pair<fs::path, std::string>> sources;
  // Throws if the directory does not exist, which fails the calling test. Only .cpp files are
  // read, so a message or code written in a header goes unseen.
  for (const auto& entry : fs::recursive_directory_iterator(kSourceRoot / "src" / "api")) {
    if (entry.path().extension() == ".cpp") {
      sources.emplace_back(entry.path(), readFile(entry.path()));
    }
  }
  return sources;
}

template <typename Set>
std::string listed(const Set& items) {
  std::string out;
  for (const auto& item : items) out += "\n  " + item;
  return out;
}

TEST(OpenApiDocument, IsFoundBesideTheSources) {
  Document doc = readDocument();
  ASSERT_FALSE(doc.text.empty()) << "no " << (kSourceRoot / "docs" / "openapi.yaml");
  EXPECT_TRUE(doc.text.starts_with("openapi: 3.1")) << "the document is not OpenAPI 3.1";
}

TEST(OpenApiDocument, NamesExactlyTheRoutesOfTheRouteTable) {
  Document doc = readDocument();
  std::set<std::pair<std::string, std::string>> table;
  for (const qm::http::Route& route : qm::http::routeTable()) {
    table.insert({std::string(route.method), std::string(route.path)});
  }
  // The set drops duplicates silently, so a smaller size than the table's means that a route is in
  // it twice.
  ASSERT_EQ(table.size(), qm::http::routeTable().size()) << "the route table repeats a route";

  std::set<std::string> onlyInTable;
  std::set<std::string> onlyInDocument;
  // Both directions are collected before anything is checked, so that one run names every
  // difference.
  for (const auto& [method, path] : table) {
    if (doc.operations.count({method, path}) == 0) onlyInTable.insert(method + " " + path);
  }
  for (const auto& [method, path] : doc.operations) {
    if (table.count({method, path}) == 0) onlyInDocument.insert(method + " " + path);
  }
  EXPECT_TRUE(onlyInTable.empty())
      << "routes missing from docs/openapi.yaml:" << listed(onlyInTable);
  EXPECT_TRUE(onlyInDocument.empty())
      << "operations the server does not have:" << listed(onlyInDocument);
  // Adding or removing a route means changing this number too, even when table and document agree.
  EXPECT_EQ(doc.operations.size(), 20u);
}

TEST(OpenApiDocument, ListsEveryInternalErrorCodeOfTheHandlersOnce) {
  Document doc = readDocument();
  std::map<std::string, std::string> routeOfCode;
  for (const auto& [route, codes] : doc.codesByRoute) {
    for (const std::string& code : codes) {
      // emplace() keeps the first route for a code, so the message can name both places where it
      // is listed.
      auto [it, inserted] = routeOfCode.emplace(code, route);
      EXPECT_TRUE(inserted) << code << " is listed under " << it->second << " and " << route;
    }
  }

  // The quotes are part of the pattern, so only a code written as one whole string literal is
  // found, not one put together from pieces.
  static const std::regex kCode("\"(UNKNOWN-API-[A-Z0-9-]+)\"");
  std::set<std::string> inSources;
  for (const auto& [path, text] : handlerSources()) {
    for (std::sregex_iterator it(text.begin(), text.end(), kCode), end; it != end; ++it) {
      inSources.insert((*it)[1]);
    }
  }
  // With no codes found, the check for undocumented ones would pass without having compared
  // anything.
  ASSERT_FALSE(inSources.empty()) << "no error codes found under " << (kSourceRoot / "src/api");

  std::set<std::string> undocumented;
  std::set<std::string> unknown;
  for (const std::string& code : inSources) {
    if (routeOfCode.count(code) == 0) undocumented.insert(code);
  }
  for (const auto& [code, route] : routeOfCode) {
    if (inSources.count(code) == 0) unknown.insert(code + " (" + route + ")");
  }
  EXPECT_TRUE(undocumented.empty())
      << "codes the handlers send but the document lacks:" << listed(undocumented);
  EXPECT_TRUE(unknown.empty()) << "codes in the document that no handler sends:" << listed(unknown);
}

TEST(OpenApiDocument, EveryOperationListsTheRefusalsOfTheHttpFront) {
  // The front answers these itself, whatever the route: a request that is not valid HTTP,
  // a body over its limit, a head over its limit.
  Document doc = readDocument();
  // A route gets an entry only once a status has been read for it. An operation without any would
  // be skipped by the loop below, and the sizes show that.
  ASSERT_EQ(doc.statusesByRoute.size(), doc.operations.size());
  for (const auto& [route, statuses] : doc.statusesByRoute) {
    for (const char* status : {"400", "413", "431"}) {
      EXPECT_EQ(statuses.count(status), 1u) << route << " does not list " << status;
    }
  }
}

TEST(OpenApiDocument, StatesEveryRefusalMessageOfTheHandlers) {
  Document doc = readDocument();
  // reply::error(<status>, "<message>") and the fields read with readString/readNumber/readId,
  // which answer "Missing or invalid field: <name>".
  static const std::regex kRefusal(R"(reply::error\(\s*(\d{3}),\s*"([^"]+)\"\s*\))");
  // The first argument must be a single identifier and the name a literal; a call written
  // otherwise is not matched.
  static const std::regex kField(R"(read(?:String|Number|Id)\(\s*\w+,\s*"([^"]+)\")");
  std::set<std::string> missing;
  size_t found = 0;
  for (const auto& [path, text] : handlerSources()) {
    // The search runs over the whole text and \s* also matches line breaks, so a call wrapped over
    // two lines is still found.
    for (std::sregex_iterator it(text.begin(), text.end(), kRefusal), end; it != end; ++it) {
      ++found;
      std::string message = (*it)[2];
      // A plain search in the raw text, so a message that the YAML breaks across lines counts as
      // missing.
      if (doc.text.find(message) == std::string::npos) {
        missing.insert((*it)[1].str() + " " + message + " (" + path.filename().string() + ")");
      }
    }
    for (std::sregex_iterator it(text.begin(), text.end(), kField), end; it != end; ++it) {
      ++found;
      std::string message = "Missing or invalid field: " + (*it)[1].str();
      if (doc.text.find(message) == std::string::npos) {
        missing.insert(message + " (" + path.filename().string() + ")");
      }
    }
  }
  // Counts every match, documented or not. If the handlers' way of writing refusals changed, the
  // patterns would match little and the check below would pass on almost nothing.
  EXPECT_GT(found, 20u) << "the handler sources no longer read as expected";
  EXPECT_TRUE(missing.empty()) << "refusals the document does not state:" << listed(missing);
}

}  // namespace
