// Numeric values of the tools' command-line options, read whole or refused with a message
// that names the option.
#pragma once

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

// A value is read whole or refused with the option's name: atoi and atof read as far as
// they can (a word is 0) and strtoul wraps a minus sign round.
inline bool Refused(const char* program, const std::string& option, const std::string& text,
                    const std::string& wanted) {
  std::fprintf(stderr, "%s: %s takes %s, not \"%s\"\n", program, option.c_str(), wanted.c_str(),
               text.c_str());
  return false;
}

inline std::string Range(const char* kind, double min, double max) {
  char b[96];
  std::snprintf(b, sizeof b, "%s from %.15g to %.15g", kind, min, max);
  return b;
}

inline bool Number(const char* program, const std::string& option, const std::string& text,
                   double min, double max, double& out) {
  const std::string wanted = std::isinf(min) ? "a number" : Range("a number", min, max);
  if (text.empty() || std::isspace(static_cast<uint8_t>(text[0])))
    return Refused(program, option, text, wanted);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(v) || v < min || v > max)
    return Refused(program, option, text, wanted);
  out = v;
  return true;
}

// Decimal digits with an optional minus sign, nothing else (a leading zero does not make it
// octal), from min to max; nothing otherwise.
inline std::optional<long long> WholeValue(const std::string& text, long long min, long long max) {
  const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == first || text.find_first_not_of("0123456789", first) != std::string::npos)
    return std::nullopt;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < min || v > max) return std::nullopt;
  return v;
}

template <typename T>
bool Whole(const char* program, const std::string& option, const std::string& text, long long min,
           long long max, T& out) {
  const std::optional<long long> v = WholeValue(text, min, max);
  if (!v)
    return Refused(program, option, text,
                   Range("a whole number", static_cast<double>(min), static_cast<double>(max)));
  out = static_cast<T>(*v);
  return true;
}
