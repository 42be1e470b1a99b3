// The host name and tags a resource's attributes give, and the tags of an
// instrumentation library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/otlp/translator/model.h"

namespace kelvane::otlp::attributes {

// The string value of an attribute, or "" when it is of another kind.
std::string StringValue(const AnyValue& v);

// The host name the attributes give; nullopt: the caller's fallback.
std::optional<std::string> HostnameFromAttributes(const Attributes& attrs);

// The mapped "key:value" tags of the resource.
std::vector<std::string> TagsFromAttributes(const Attributes& attrs);

// "instrumentation_library:<name>" and "instrumentation_library_version:<version>" ("n/a" for empty).
std::vector<std::string> TagsFromInstrumentationLibraryMetadata(const Scope& scope);

bool IsDefaultEC2Hostname(std::string_view name);

}  // namespace kelvane::otlp::attributes
