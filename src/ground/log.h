// The process log: one line per call on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". Operands are joined by single blanks; numbers are written
// in decimal. Each line is written whole, so lines of parallel requests never mix.
// Never pass a token, password, hash text or the server secret as an operand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm::log {

// Writes one line with the message as given (a trailing newline is not doubled).
void line(std::string_view message);

// Current Unix time in whole seconds.
int64_t unixSeconds();
// The same as decimal text followed by ":" (the form most log lines carry).
std::string secondsColon();

namespace detail {
inline void append(std::string& out, std::string_view text) { out.append(text); }
inline void append(std::string& out, const char* text) { out.append(text); }
inline void append(std::string& out, const std::string& text) { out.append(text); }
template <typename T>
requires std::is_integral_v<T>
void append(std::string& out, T number) { out.append(std::to_string(number)); }
}  // namespace detail

// Joins the operands with single blanks and writes them as one line.
template <typename... Operands>
void write(const Operands&... operands) {
  std::string message;
  bool first = true;
  ((first ? void() : message.push_back(' '), first = false, detail::append(message, operands)),
   ...);
  line(message);
}

// Writes a line and ends the process with exit status 1.
template <typename... Operands>
[[noreturn]] void fatal(const Operands&... operands);

[[noreturn]] void exitFatal();

template <typename... Operands>
[[noreturn]] void fatal(const Operands&... operands) {
  write(operands...);
  exitFatal();
}

}  // namespace qm::log
