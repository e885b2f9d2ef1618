#pragma once
// The one reader of JSON documents that come from outside the program: files of the data folder,
// the servers' discovery documents, the update feed. Strict: a document is one value with nothing
// but white space around it, to the last byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::text {

// One parsed JSON value. Objects keep every member in file order, repeated keys included, so
// that a reader can refuse a key given twice.
struct JsonValue {
    enum class Kind { null, boolean, negative_integer, unsigned_integer, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    // Set for negative_integer (always below zero, or a written "-0").
    std::int64_t negative_integer = 0;
    // Set for unsigned_integer.
    std::uint64_t unsigned_integer = 0;
    // Set for every number kind: the value as a double.
    double number = 0.0;
    std::string string;
    // Array elements, or object member values in file order.
    std::vector<JsonValue> items;
    // Object member keys, parallel to `items`.
    std::vector<std::string> keys;
    // A container nested deeper than the reader's depth limit is kept without its content.
    bool content_dropped = false;

    // The value of the object's member with this key, the last one when the key is repeated;
    // null when there is none or this is not an object.
    [[nodiscard]] const JsonValue* member(std::string_view key) const;
};

// Reads the text as one JSON document (RFC 8259): optional white space (space, tab, line feed,
// carriage return), one value, then nothing but such white space up to the end of the text. A NUL
// byte anywhere (after the value too), a second value or any other trailing text give nothing. A byte order
// mark, invalid UTF-8, a lone surrogate escape, a number too large for a double, comments or any trailing
// text give nothing. Containers below `kept_depth` levels (the top-level value is level 1) are checked for
// syntax but kept without their content, so a deeply nested value costs no memory or stack.
[[nodiscard]] std::optional<JsonValue> parse_strict_json(std::string_view text, std::size_t kept_depth);

} // namespace kivo::text
