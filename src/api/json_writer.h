// The reply writer. Replies are compact JSON: no white space, members of every object in
// ascending byte order of their keys, and strings escaped by this server's rules (", \ and
// the short escapes \n \r \t \b \f; other controls as \u00xx; < > & as \u003c \u003e \u0026;
// U+2028 and U+2029 escaped; invalid UTF-8 written as \ufffd).
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qm::json {

// Appends `text` as a JSON string literal (quotes included) to `out`.
void appendString(std::string& out, std::string_view text);

// Streaming writer for hot paths (lists of rows). The caller writes object members in
// ascending key order itself; Object below sorts for everything else.
class Writer {
 public:
  Writer() = default;
  // Appends to `target`, which outlives the writer, instead of to a text of its own.
  explicit Writer(std::string& target) : target_(&target) {}

  // Inline: a listing writes these for every row.
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name);
  // A key of the server's own, which needs no escaping (letters and digits only): written as
  // it is, for the keys a listing writes once per row.
  template <size_t N>
  void plainKey(const char (&name)[N]) {
    separate();
    std::string& text = out();
    text.push_back('"');
    text.append(name, N - 1);
    text.append("\":", 2);
    needComma_ = false;
  }
  // An element of two members, {"<numberKey>":<number>,"<textKey>":"<text>"}, written in one
  // go: what a listing writes for each row. The keys are the server's own as for plainKey, and
  // in ascending order.
  template <size_t N, size_t T>
  void numberTextObject(const char (&numberKey)[N], int64_t number, const char (&textKey)[T],
                        std::string_view text) {
    // Everything before the text: a comma, the brackets, quotes and colons, and 20 digits and
    // a sign at most.
    char head[N + T + 32];
    char* p = head;
    if (needComma_) *p++ = ',';
    *p++ = '{';
    *p++ = '"';
    p = std::copy(numberKey, numberKey + N - 1, p);
    *p++ = '"';
    *p++ = ':';
    p = std::to_chars(p, head + sizeof(head), number).ptr;
    *p++ = ',';
    *p++ = '"';
    p = std::copy(textKey, textKey + T - 1, p);
    *p++ = '"';
    *p++ = ':';
    std::string& target = out();
    target.append(head, p);
    appendString(target, text);
    target.push_back('}');
    needComma_ = true;
  }
  void string(std::string_view text) {
    separate();
    appendString(out(), text);
    needComma_ = true;
  }
  void integer(int64_t number) {
    separate();
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), number);
    out().append(digits, result.ptr);
    needComma_ = true;
  }
  void boolean(bool value);
  void reserve(size_t bytes) { out().reserve(bytes); }
  std::string take() { return std::move(out()); }

 private:
  std::string& out() { return target_ != nullptr ? *target_ : own_; }
  void separate() {
    if (needComma_) out().push_back(',');
  }
  void open(char bracket) {
    separate();
    out().push_back(bracket);
    needComma_ = false;
  }
  void close(char bracket) {
    out().push_back(bracket);
    needComma_ = true;
  }
  std::string own_;
  std::string* target_ = nullptr;
  bool needComma_ = false;
};

// Integer types whose every value fits in int64_t; bool is not one of them.
template <typename T>
concept WholeNumber = std::integral<T> && !std::same_as<T, bool> &&
                      (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t));

// A small object whose members are written sorted by key, whatever order they were added in.
// add() takes texts, bool, and any integer type that fits in int64_t (so an `int` is written
// as a number and never mistaken for a bool; a uint64_t must be converted by the caller).
class Object {
 public:
  using Member = std::variant<std::string, int64_t, bool>;

  Object& add(std::string key, std::string value) {
    return insert(std::move(key), std::move(value));
  }
  Object& add(std::string key, std::string_view value) {
    return add(std::move(key), std::string(value));
  }
  Object& add(std::string key, const char* value) {
    return add(std::move(key), std::string(value));
  }
  template <WholeNumber Integer>
  Object& add(std::string key, Integer value) {
    return insert(std::move(key), static_cast<int64_t>(value));
  }
  template <std::same_as<bool> Bool>
  Object& add(std::string key, Bool value) {
    return insert(std::move(key), bool{value});
  }

  std::string toJson() const;
  void writeTo(Writer& writer) const;

 private:
  Object& insert(std::string key, Member value);
  std::vector<std::pair<std::string, Member>> members_;  // kept sorted by key
};

}  // namespace qm::json
