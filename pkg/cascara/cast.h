// Conversions of configuration values to fixed types, as every typed read
// of the store uses them. A conversion that fails gives an error (and the
// caller falls back to the zero value of the type).
//
//   ToIntE(Value("0x10"))          -> 16
//   ToDurationE(Value("30"))       -> 30ns (a bare number is nanoseconds)
//   ToStringSliceE(Value("x y z")) -> {"x", "y", "z"}
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "pkg/cascara/value.h"
#include "pkg/util/error.h"

namespace kelvane::cascara {

using StringMapString = std::map<std::string, std::string>;
using StringMapStringSlice = std::map<std::string, StringList>;

[[nodiscard]] std::expected<std::string, util::Error> ToStringE(const Value& v);
[[nodiscard]] std::expected<bool, util::Error> ToBoolE(const Value& v);
// The native integer (64 bits).
[[nodiscard]] std::expected<int64_t, util::Error> ToIntE(const Value& v);
// Keeps the low 32 bits.
[[nodiscard]] std::expected<int32_t, util::Error> ToInt32E(const Value& v);
[[nodiscard]] std::expected<int64_t, util::Error> ToInt64E(const Value& v);
[[nodiscard]] std::expected<uint64_t, util::Error> ToUintE(const Value& v);
[[nodiscard]] std::expected<double, util::Error> ToFloat64E(const Value& v);
[[nodiscard]] std::expected<util::Duration, util::Error> ToDurationE(const Value& v);
[[nodiscard]] std::expected<util::Time, util::Error> ToTimeE(const Value& v);
[[nodiscard]] std::expected<StringList, util::Error> ToStringSliceE(const Value& v);
[[nodiscard]] std::expected<Map, util::Error> ToStringMapE(const Value& v);
[[nodiscard]] std::expected<StringMapString, util::Error> ToStringMapStringE(const Value& v);
[[nodiscard]] std::expected<StringMapStringSlice, util::Error> ToStringMapStringSliceE(const Value& v);

// Sizes with an optional unit: "512", "100b", "1kb", "1 KB", "10mb",
// "2GB", "0x10kb"; units are powers of 1024. "5b" is no size (a text of
// two characters keeps its last one).
[[nodiscard]] std::expected<uint64_t, util::Error> ParseSizeInBytes(const Value& v);

// Text parsers behind the conversions.
// Booleans: 1 t T TRUE true True / 0 f F FALSE false False.
[[nodiscard]] std::expected<bool, util::Error> ParseBool(std::string_view s);
// Signed and unsigned integers with an optional sign (signed only) and a
// base prefix: "0x" hexadecimal, "0b" binary, "0o" or a leading "0" octal;
// "_" is allowed between digits.
[[nodiscard]] std::expected<int64_t, util::Error> ParseInt(std::string_view s);
[[nodiscard]] std::expected<uint64_t, util::Error> ParseUint(std::string_view s);
[[nodiscard]] std::expected<double, util::Error> ParseFloat(std::string_view s);
// The date layouts tried in order (RFC 3339, RFC 1123, RFC 822, RFC 850,
// asctime, Unix date, "2006-01-02", "02 Jan 2006", ...). Forms without a
// zone are UTC; named zones other than UTC/GMT/Z read as offset 0.
[[nodiscard]] std::expected<util::Time, util::Error> StringToDate(std::string_view s);
// "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string FormatTime(util::Time t);
// RFC 3339 with nanoseconds, in UTC: "2006-01-02T15:04:05.999999999Z".
std::string FormatRFC3339Nano(util::Time t);

}  // namespace kelvane::cascara
