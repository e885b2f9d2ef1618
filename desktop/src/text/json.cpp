#include "text/json.hpp"

#include "text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace kivo::text {

namespace {

// Builds a JsonValue tree from the events of nlohmann's SAX reader (whose parser keeps its own
// stack, so nesting costs it no recursion). Returning false from any event stops the reading.
class TreeBuilder {
  public:
    using json = nlohmann::json;

    explicit TreeBuilder(std::size_t kept_depth) : m_kept_depth(kept_depth) {}

    std::optional<JsonValue> take_root() { return std::move(m_root); }

    bool null() { return add_scalar(JsonValue{}); }
    bool boolean(bool value) {
        JsonValue node{.kind = JsonValue::Kind::boolean};
        node.boolean = value;
        return add_scalar(std::move(node));
    }
    bool number_integer(json::number_integer_t value) {
        // The reader reports only numbers written with a minus sign here.
        JsonValue node{.kind = JsonValue::Kind::negative_integer};
        node.negative_integer = value;
        node.number = static_cast<double>(value);
        return add_scalar(std::move(node));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        JsonValue node{.kind = JsonValue::Kind::unsigned_integer};
        node.unsigned_integer = value;
        node.number = static_cast<double>(value);
        return add_scalar(std::move(node));
    }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
        // A literal beyond the range of a double reads as infinity; no JSON number means that.
        if (!std::isfinite(value)) {
            return false;
        }
        JsonValue node{.kind = JsonValue::Kind::number};
        node.number = value;
        return add_scalar(std::move(node));
    }
    bool string(json::string_t& value) {
        JsonValue node{.kind = JsonValue::Kind::string};
        node.string = std::move(value);
        return add_scalar(std::move(node));
    }
    bool binary(json::binary_t& /*value*/) { return false; }
    bool start_object(std::size_t /*size*/) { return open(JsonValue::Kind::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*size*/) { return open(JsonValue::Kind::array); }
    bool end_array() { return close(); }
    bool key(json::string_t& value) {
        if (m_skipped == 0) {
            m_pending_key = std::move(value);
        }
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) {
        return false;
    }

  private:
    // Places the value into the innermost open container, or as the root. Only the innermost
    // container ever grows, so the pointers to the open containers stay valid.
    JsonValue* add(JsonValue value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &*m_root;
        }
        JsonValue& parent = *m_stack.back();
        if (parent.kind == JsonValue::Kind::object) {
            parent.keys.push_back(std::move(m_pending_key));
            m_pending_key.clear();
        }
        parent.items.push_back(std::move(value));
        return &parent.items.back();
    }

    bool add_scalar(JsonValue value) {
        if (m_skipped == 0) {
            add(std::move(value));
        }
        return true;
    }

    bool open(JsonValue::Kind kind) {
        if (m_skipped > 0) {
            ++m_skipped;
            return true;
        }
        JsonValue node{.kind = kind};
        if (m_stack.size() + 1 > m_kept_depth) {
            node.content_dropped = true;
            add(std::move(node));
            m_skipped = 1;
            return true;
        }
        m_stack.push_back(add(std::move(node)));
        return true;
    }

    bool close() {
        if (m_skipped > 0) {
            --m_skipped;
        } else {
            m_stack.pop_back();
        }
        return true;
    }

    std::size_t m_kept_depth;
    std::optional<JsonValue> m_root;
    // The open containers whose content is kept, outermost first.
    std::vector<JsonValue*> m_stack;
    // How many open containers lie inside (and include) a container whose content is dropped.
    std::size_t m_skipped = 0;
    std::string m_pending_key;
};

} // namespace

std::optional<JsonValue> parse_strict_json(std::string_view text, std::size_t kept_depth) {
    // nlohmann's reader skips a leading byte order mark on its own, and its lexer takes a NUL byte
    // for the end of the input, so a value followed by a NUL and anything at all would pass; both
    // are refused here. JSON text holds no raw NUL anywhere, not even inside a string.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
        !text::is_valid_utf8(text)) {
        return std::nullopt;
    }
    TreeBuilder builder{kept_depth};
    bool complete = false;
    try {
        complete = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                             nlohmann::json::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        complete = false;
    }
    if (!complete) {
        return std::nullopt;
    }
    return builder.take_root();
}

const JsonValue* JsonValue::member(std::string_view key) const {
    if (kind != Kind::object) {
        return nullptr;
    }
    for (std::size_t i = keys.size(); i > 0; --i) {
        if (keys[i - 1] == key) {
            return &items[i - 1];
        }
    }
    return nullptr;
}

} // namespace kivo::text
