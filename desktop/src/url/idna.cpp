/*
 * Converts a UTF-8 domain to its ASCII form by the UTS #46 steps: map each code point by its table
 * status, normalise to NFC, split on dots, decode labels that start with "xn--", validate every
 * label, apply the bidi rule when any label is right-to-left, and Punycode-encode each label that
 * still holds non-ASCII text. All Unicode properties come from sorted range tables searched by
 * find_range. Punycode decoding and encoding use the PositionCounts Fenwick tree, so neither
 * inserts into the middle of a string nor rescans the input for each code point. No function keeps
 * state between calls.
 */
#include "url/idna.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "text/utf8.hpp"
#include "url/idna_tables.hpp"

namespace kivo::url {

namespace {

using idna_tables::BidiClass;
using idna_tables::JoiningType;
using idna_tables::Status;

// The range of a sorted table that holds a code point, or null.
template<typename Range>
const Range* find_range(std::span<const Range> table, char32_t code_point)
{
    // upper_bound finds the first range that starts after the code point, so the range before it
    // is the only candidate, and it still has to reach the code point. Example with ranges
    // [0x41,0x5A] and [0x61,0x7A] and code point 0x60: stepping back gives the first range, but
    // 0x60 > 0x5A, so the result is null. The table must be sorted by first and have no
    // overlapping ranges.
    auto it = std::upper_bound(table.begin(), table.end(), code_point,
                               [](char32_t c, const Range& range) { return c < range.first; });
    if (it == table.begin())
        return nullptr;
    --it;
    return code_point <= it->last ? &*it : nullptr;
}

std::uint8_t combining_class(char32_t code_point)
{
    // Code points below U+0300 are taken as class 0 without a search.
    if (code_point < 0x300)
        return 0;
    const auto* range = find_range(idna_tables::ccc_table, code_point);
    return range ? range->value : 0;
}

BidiClass bidi_class(char32_t code_point)
{
    const auto* range = find_range(idna_tables::bidi_table, code_point);
    // Code points missing from the table count as L.
    return range ? static_cast<BidiClass>(range->value) : BidiClass::L;
}

JoiningType joining_type(char32_t code_point)
{
    const auto* range = find_range(idna_tables::joining_table, code_point);
    // Code points missing from the table count as non-joining.
    return range ? static_cast<JoiningType>(range->value) : JoiningType::NonJoining;
}

bool is_mark(char32_t code_point) { return find_range(idna_tables::mark_table, code_point) != nullptr; }

const idna_tables::StatusRange* status_of(char32_t code_point)
{
    return find_range(idna_tables::status_table, code_point);
}

// --- Normalization Form C -------------------------------------------------------------------

constexpr char32_t hangul_s_base = 0xAC00, hangul_l_base = 0x1100;
constexpr char32_t hangul_v_base = 0x1161, hangul_t_base = 0x11A7;
constexpr char32_t hangul_l_count = 19, hangul_v_count = 21, hangul_t_count = 28;
// N = 21 * 28 = 588 syllables share each leading jamo, and S = 19 * 588 = 11172 syllables follow
// U+AC00.
constexpr char32_t hangul_n_count = hangul_v_count * hangul_t_count;
constexpr char32_t hangul_s_count = hangul_l_count * hangul_n_count;

void append_decomposition(std::u32string& out, char32_t code_point)
{
    // Hangul syllables decompose arithmetically. For U+AC01 the index is 1, L = 0x1100 + 1/588 =
    // 0x1100 and V = 0x1161 + (1 % 588)/28 = 0x1161, and the nonzero T index 1 adds 0x11A8.
    if (code_point >= hangul_s_base && code_point < hangul_s_base + hangul_s_count) {
        const char32_t index = code_point - hangul_s_base;
        out.push_back(hangul_l_base + index / hangul_n_count);
        out.push_back(hangul_v_base + (index % hangul_n_count) / hangul_t_count);
        if (index % hangul_t_count != 0)
            out.push_back(hangul_t_base + index % hangul_t_count);
        return;
    }
    // Below U+00C0 nothing decomposes. Otherwise the table entry's slice of
    // decomposition_data_table is appended as it stands, without being decomposed again.
    if (code_point >= 0xC0) {
        const auto table = idna_tables::decomposition_table;
        auto it = std::lower_bound(
            table.begin(), table.end(), code_point,
            [](const idna_tables::Decomposition& d, char32_t c) { return d.code_point < c; });
        if (it != table.end() && it->code_point == code_point) {
            out.append(idna_tables::decomposition_data_table.data() + it->offset, it->length);
            return;
        }
    }
    out.push_back(code_point);
}

std::optional<char32_t> compose_pair(char32_t first, char32_t second)
{
    // An L+V pair forms an LV syllable. For example 0x1100 and 0x1161 give 0xAC00 + (0 * 21 + 0) *
    // 28 = 0xAC00. In the next case an LV syllable (index % 28 == 0) takes a trailing jamo
    // strictly above 0x11A7, so 0xAC00 with 0x11A8 gives 0xAC01.
    if (first >= hangul_l_base && first < hangul_l_base + hangul_l_count && second >= hangul_v_base
        && second < hangul_v_base + hangul_v_count)
        return hangul_s_base
               + ((first - hangul_l_base) * hangul_v_count + (second - hangul_v_base)) * hangul_t_count;
    if (first >= hangul_s_base && first < hangul_s_base + hangul_s_count
        && (first - hangul_s_base) % hangul_t_count == 0
        && second > hangul_t_base && second < hangul_t_base + hangul_t_count)
        return first + (second - hangul_t_base);
    const auto table = idna_tables::composition_table;
    // composition_table must be sorted by first and then by second, which is the order this
    // comparator searches in.
    auto it = std::lower_bound(table.begin(), table.end(), std::pair{first, second},
                               [](const idna_tables::Composition& c, std::pair<char32_t, char32_t> key) {
                                   return c.first != key.first ? c.first < key.first : c.second < key.second;
                               });
    if (it != table.end() && it->first == first && it->second == second)
        return it->composite;
    return std::nullopt;
}

// --- Punycode -------------------------------------------------------------------------------

constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
constexpr std::uint32_t initial_bias = 72, initial_n = 0x80;
constexpr std::uint32_t maxint = 0x7FFFFFFF;

// The first adaptation damps delta by 700 and later ones halve it. Example: delta 1400, one point,
// first time gives 2, then 4; 4 is not above 35 * 26 / 2 = 455, so the result is 0 + 36 * 4 / 42 =
// 3.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first_time)
{
    delta = first_time ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

// Clamps k - bias to the range [1, 26]. With bias 72, k = 36 gives 1 and k = 108 (at least 98)
// gives 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias)
{
    return k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
}

// Letters of either case are digits 0-25 and '0'-'9' are digits 26-35, so '0' is 26. digit_char
// writes lowercase letters only.
int digit_value(char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= '0' && c <= '9')
        return c - '0' + 26;
    return -1;
}

char digit_char(std::uint32_t digit)
{
    return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

// Counts over positions 0..size-1 (a Fenwick tree).
class PositionCounts {
public:
    // The tree is one-based, so m_tree[0] is never used and size + 1 slots are needed.
    explicit PositionCounts(std::size_t size) : m_tree(size + 1, 0) {}

    void add(std::size_t position, int value)
    {
        // i & (~i + 1) isolates the lowest set bit of i. Adding it climbs to every node that
        // covers the position: position 2 updates nodes 3, 4 and 8 (while they exist).
        for (std::size_t i = position + 1; i < m_tree.size(); i += i & (~i + 1))
            m_tree[i] += value;
    }

    // The sum over positions [0, end).
    [[nodiscard]] std::uint64_t prefix(std::size_t end) const
    {
        // The sum is signed because add takes -1. The cast assumes the prefix never goes negative.
        std::int64_t sum = 0;
        for (std::size_t i = end; i > 0; i -= i & (~i + 1))
            sum += m_tree[i];
        return static_cast<std::uint64_t>(sum);
    }

    // The position of the (rank+1)-th unit, every position holding 0 or 1.
    [[nodiscard]] std::size_t find(std::size_t rank) const
    {
        // Descends by powers of two from the largest one below the tree size, moving right while
        // the covered count is at most the remaining rank. The one-based node it stops at is the
        // zero-based index of the wanted unit. Example: counts [1,0,1,1] with rank 1 gives
        // position 2, the second unit. Rank must be below the total count.
        std::size_t position = 0;
        std::size_t step = 1;
        while (step * 2 < m_tree.size())
            step *= 2;
        for (; step > 0; step /= 2) {
            if (position + step < m_tree.size()
                && static_cast<std::size_t>(m_tree[position + step]) <= rank) {
                position += step;
                rank -= static_cast<std::size_t>(m_tree[position]);
            }
        }
        return position;
    }

private:
    std::vector<std::int64_t> m_tree;
};

// --- UTS #46 --------------------------------------------------------------------------------

bool starts_with_ace_prefix(std::u32string_view label)
{
    // Matches lowercase "xn--" only.
    return label.size() >= 4 && label[0] == U'x' && label[1] == U'n' && label[2] == U'-' && label[3] == U'-';
}

bool is_all_ascii(std::u32string_view label)
{
    return std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
}

// The contextual rules of U+200C and U+200D.
bool joiners_allowed(std::u32string_view label)
{
    // Only U+200C and U+200D are checked; every other code point passes.
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != 0x200C && label[i] != 0x200D)
            continue;
        // After a virama, both are allowed.
        if (i > 0 && combining_class(label[i - 1]) == 9)
            continue;
        // Without a preceding virama (combining class 9), U+200D is refused outright.
        if (label[i] == 0x200D)
            return false;
        // Otherwise U+200C needs a left- or dual-joining letter before it and a right- or
        // dual-joining one after it, transparent letters between.
        std::size_t before = i;
        while (before > 0 && joining_type(label[before - 1]) == JoiningType::Transparent)
            --before;
        // At the start of the label, or after nothing but transparent letters, there is no left
        // neighbour, so U+200C is refused.
        if (before == 0)
            return false;
        const auto left = joining_type(label[before - 1]);
        if (left != JoiningType::Left && left != JoiningType::Dual)
            return false;
        std::size_t after = i + 1;
        while (after < label.size() && joining_type(label[after]) == JoiningType::Transparent)
            ++after;
        // Likewise, reaching the end with only transparent letters leaves no right neighbour.
        if (after == label.size())
            return false;
        const auto right = joining_type(label[after]);
        if (right != JoiningType::Right && right != JoiningType::Dual)
            return false;
    }
    return true;
}

bool is_right_to_left_label(std::u32string_view label)
{
    // One R, AL or AN code point makes the label, and so the whole domain, right-to-left.
    return std::any_of(label.begin(), label.end(), [](char32_t c) {
        const auto bidi = bidi_class(c);
        return bidi == BidiClass::R || bidi == BidiClass::AL || bidi == BidiClass::AN;
    });
}

// The six conditions of the bidi rule for a label of a domain that holds right-to-left text.
bool satisfies_bidi_rule(std::u32string_view label)
{
    // The label must not be empty, and callers skip empty labels. The first character decides the
    // direction and must be L, R or AL.
    const auto first = bidi_class(label.front());
    const bool right_to_left = first == BidiClass::R || first == BidiClass::AL;
    if (!right_to_left && first != BidiClass::L)
        return false;
    bool has_en = false;
    bool has_an = false;
    // A left-to-right label refuses R, AL and AN, while a right-to-left one refuses L. EN, the
    // neutral classes and NSM are allowed in both, and Other always fails.
    for (char32_t c : label) {
        switch (bidi_class(c)) {
        case BidiClass::EN: has_en = true; break;
        case BidiClass::AN:
            if (!right_to_left)
                return false;
            has_an = true;
            break;
        case BidiClass::R:
        case BidiClass::AL:
            if (!right_to_left)
                return false;
            break;
        case BidiClass::L:
            if (right_to_left)
                return false;
            break;
        case BidiClass::ES: case BidiClass::CS: case BidiClass::ET: case BidiClass::ON: case BidiClass::BN:
        case BidiClass::NSM:
            break;
        case BidiClass::Other:
            return false;
        }
    }
    // A right-to-left label may hold European or Arabic digits, but not both.
    if (right_to_left && has_en && has_an)
        return false;
    std::size_t end = label.size();
    // Trailing NSM characters are skipped to find the class that must end the label. At least one
    // character is always kept, so the index stays valid.
    while (end > 1 && bidi_class(label[end - 1]) == BidiClass::NSM)
        --end;
    const auto last = bidi_class(label[end - 1]);
    if (right_to_left)
        return last == BidiClass::R || last == BidiClass::AL || last == BidiClass::EN
               || last == BidiClass::AN;
    return last == BidiClass::L || last == BidiClass::EN;
}

// The validity criteria of a non-empty label, but for the bidi rule, which needs the whole domain.
bool is_valid_label(std::u32string_view label, bool decoded)
{
    // Labels that did not come from Punycode are parts of a normalised domain.
    if (decoded && to_nfc(label) != label)
        return false;
    // CheckHyphens is off, so only the ACE prefix is refused.
    if (starts_with_ace_prefix(label))
        return false;
    // A label may not begin with a combining mark.
    if (is_mark(label.front()))
        return false;
    // A dot can only reach here inside a Punycode-decoded label, since the domain was already
    // split on dots. Code points with no status, or with a status other than Valid or Deviation,
    // are refused.
    for (char32_t c : label) {
        if (c == U'.')
            return false;
        const auto* status = status_of(c);
        if (!status || (status->status != Status::Valid && status->status != Status::Deviation))
            return false;
    }
    return joiners_allowed(label);
}

} // namespace

std::u32string to_nfc(std::u32string_view input)
{
    // Full decomposition comes first, then canonical reordering, then composition in place.
    std::u32string text;
    text.reserve(input.size());
    for (char32_t c : input)
        append_decomposition(text, c);
    // Classes are computed once and kept in step with text when a run is reordered, so the
    // composition pass can reuse them.
    std::vector<std::uint8_t> classes(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        classes[i] = combining_class(text[i]);

    // Canonical ordering: each run of non-starters, stably sorted by class.
    std::vector<std::pair<std::uint8_t, char32_t>> run;
    for (std::size_t i = 0; i < text.size();) {
        if (classes[i] == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && classes[end] != 0)
            ++end;
        // A run of one needs no sort. The stable sort keeps marks of equal class in their order.
        if (end - i > 1) {
            run.clear();
            for (std::size_t k = i; k < end; ++k)
                run.emplace_back(classes[k], text[k]);
            std::stable_sort(run.begin(), run.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t k = i; k < end; ++k) {
                classes[k] = run[k - i].first;
                text[k] = run[k - i].second;
            }
        }
        i = end;
    }

    // Canonical composition: each character joins the last starter unless blocked from it.
    if (text.empty())
        return text;
    // Composition rewrites text in place: out is the write index, never past i, and starter
    // indexes the last starter already written. A non-starter at the front gets last_class 256, so
    // nothing composes until a starter appears.
    std::size_t starter = 0;
    int last_class = classes[0] == 0 ? 0 : 256;
    std::size_t out = 1;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char32_t c = text[i];
        const int klass = classes[i];
        // A character joins the starter when the last character kept has a lower class, or is the
        // starter itself (class 0). After a join last_class is left alone, so the next mark is
        // tested against the new composite. For example, A followed by U+0300 becomes U+00C0.
        if (last_class < klass || last_class == 0) {
            if (auto composite = compose_pair(text[starter], c)) {
                text[starter] = *composite;
                continue;
            }
        }
        // out is read before the increment, so starter points at the slot this starter is written
        // to.
        if (klass == 0)
            starter = out;
        last_class = klass;
        text[out++] = c;
    }
    text.resize(out);
    return text;
}

std::optional<std::u32string> punycode_decode(std::string_view input)
{
    // The basic code points lie before the last delimiter, if any.
    const std::size_t delimiter = input.rfind('-');
    // Everything before the last '-' is basic. With no '-' nothing is basic and decoding starts at
    // the first character.
    std::size_t basic = delimiter == std::string_view::npos ? 0 : delimiter;
    struct Insertion {
        std::uint32_t position;
        char32_t code_point;
    };
    // Instead of inserting into a growing string, each code point is recorded with its position in
    // the output as it was at that moment. The basic characters come first, each at its own index.
    std::vector<Insertion> insertions;
    insertions.reserve(input.size());
    for (std::size_t k = 0; k < basic; ++k) {
        if (static_cast<unsigned char>(input[k]) >= 0x80)
            return std::nullopt;
        insertions.push_back({static_cast<std::uint32_t>(k), static_cast<char32_t>(input[k])});
    }
    std::size_t in = basic > 0 ? basic + 1 : 0;
    std::uint32_t n = initial_n;
    std::uint32_t i = 0;
    std::uint32_t bias = initial_bias;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (in >= input.size())
                return std::nullopt;
            const int value = digit_value(input[in++]);
            if (value < 0)
                return std::nullopt;
            const auto digit = static_cast<std::uint32_t>(value);
            // Both i and w are kept within 0x7FFFFFFF, checked before each multiply and add.
            if (digit > (maxint - i) / w)
                return std::nullopt;
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t)
                break;
            if (w > maxint / (base - t))
                return std::nullopt;
            w *= base - t;
        }
        // length is the output size once this code point is in place. i / length advances n, and i
        // % length is the insertion position.
        const auto length = static_cast<std::uint32_t>(insertions.size() + 1);
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > maxint - n)
            return std::nullopt;
        n += i / length;
        i %= length;
        // A decoded value must be non-basic, at most U+10FFFF, and not a surrogate.
        if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF))
            return std::nullopt;
        insertions.push_back({i, n});
        ++i;
    }
    // Each insertion, taken from the last, lands on the free slot of its rank among the slots
    // the later ones left.
    std::u32string output(insertions.size(), U'\0');
    PositionCounts free_slots(insertions.size());
    for (std::size_t k = 0; k < insertions.size(); ++k)
        free_slots.add(k, 1);
    for (std::size_t k = insertions.size(); k-- > 0;) {
        const std::size_t slot = free_slots.find(insertions[k].position);
        output[slot] = insertions[k].code_point;
        free_slots.add(slot, -1);
    }
    return output;
}

std::optional<std::string> punycode_encode(std::u32string_view input)
{
    std::string output;
    struct Extended {
        char32_t code_point;
        std::size_t position;
    };
    std::vector<Extended> extended;
    // handled marks the input positions whose code points are already encoded: the basic ones at
    // first, and each value below n after its pass.
    PositionCounts handled(input.size());
    for (std::size_t k = 0; k < input.size(); ++k) {
        if (input[k] < 0x80) {
            output.push_back(static_cast<char>(input[k]));
            handled.add(k, 1);
        } else {
            extended.push_back({input[k], k});
        }
    }
    // h counts the code points handled so far. It starts at the number of basic ones, which also
    // decides where the delimiter goes.
    const auto basic = static_cast<std::uint32_t>(output.size());
    if (basic > 0)
        output.push_back('-');
    // Sorting by value and then position lets each pass handle every occurrence of one value from
    // left to right.
    std::sort(extended.begin(), extended.end(), [](const Extended& a, const Extended& b) {
        return a.code_point != b.code_point ? a.code_point < b.code_point : a.position < b.position;
    });

    std::uint32_t n = initial_n;
    std::uint64_t delta = 0;
    std::uint32_t bias = initial_bias;
    std::uint32_t h = basic;
    // Each pass handles one code point value m: the encoder's walk over the whole input, counting
    // the code points below m between two occurrences of m, is done with prefix counts.
    for (std::size_t first = 0; first < extended.size();) {
        const char32_t m = extended[first].code_point;
        // m is never below n, because values come in ascending order and n is m + 1 after each
        // pass. The check keeps delta within 0x7FFFFFFF.
        if (m - n > (maxint - delta) / (h + 1))
            return std::nullopt;
        delta += static_cast<std::uint64_t>(m - n) * (h + 1);
        n = m;
        std::size_t from = 0;
        std::size_t last = first;
        for (; last < extended.size() && extended[last].code_point == m; ++last) {
            const std::size_t position = extended[last].position;
            // Adds the handled code points between the previous occurrence of m (or the start) and
            // this one. This is what a walk that counted every smaller code point would add.
            delta += handled.prefix(position) - handled.prefix(from);
            if (delta > maxint)
                return std::nullopt;
            std::uint64_t q = delta;
            // Writes delta as a variable-length number. Example: "ü" alone gives delta (0xFC -
            // 0x80) * 1 = 124, which encodes as 't', 'd', 'a', giving "tda".
            for (std::uint32_t k = base;; k += base) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t)
                    break;
                output.push_back(digit_char(static_cast<std::uint32_t>(t + (q - t) % (base - t))));
                q = (q - t) / (base - t);
            }
            output.push_back(digit_char(static_cast<std::uint32_t>(q)));
            // The first adaptation is damped only for the first non-basic code point, that is,
            // while h still equals basic.
            bias = adapt(static_cast<std::uint32_t>(delta), h + 1, h == basic);
            delta = 0;
            ++h;
            from = position + 1;
        }
        // The handled code points after the last occurrence also count toward the next value's
        // delta.
        delta += handled.prefix(input.size()) - handled.prefix(from);
        // Only after the pass do the occurrences of m become handled, so that larger values count
        // them.
        for (std::size_t k = first; k < last; ++k)
            handled.add(extended[k].position, 1);
        ++delta;
        ++n;
        if (delta > maxint)
            return std::nullopt;
        first = last;
    }
    return output;
}

std::optional<std::string> uts46_to_ascii(std::string_view domain)
{
    // 1. Map: each code point by its status. A disallowed one is an error whatever follows.
    std::u32string mapped;
    mapped.reserve(domain.size());
    for (char32_t c : text::decode_utf8(domain)) {
        const auto* status = status_of(c);
        // A code point with no status entry is refused as well.
        if (!status || status->status == Status::Disallowed)
            return std::nullopt;
        switch (status->status) {
        case Status::Valid:
        case Status::Deviation: // nontransitional processing keeps them
            mapped.push_back(c);
            break;
        case Status::Mapped:
            // A mapped code point is replaced by its slice of mapping_table, which may hold
            // several code points.
            mapped.append(idna_tables::mapping_table.data() + status->mapping_offset, status->mapping_length);
            break;
        // Ignored code points are dropped. Disallowed ones were already refused above.
        case Status::Ignored:
        case Status::Disallowed:
            break;
        }
    }
    // 2. Normalize.
    const std::u32string normalized = to_nfc(mapped);

    // 3. Break into labels; 4. convert and validate each.
    struct Label {
        std::u32string_view text;    // the Unicode label
        std::u32string decoded;      // storage of a label decoded from Punycode
        std::u32string_view ascii;   // an ASCII label kept as it is
    };
    std::vector<Label> labels;
    bool right_to_left_domain = false;
    const std::u32string_view all(normalized);
    for (std::size_t start = 0;;) {
        const std::size_t dot = all.find(U'.', start);
        // Empty labels are kept (for example, from a trailing dot or "a..b") and are never
        // validated.
        const std::u32string_view label
            = all.substr(start, dot == std::u32string_view::npos ? std::u32string_view::npos : dot - start);
        Label entry;
        // An ACE label must be all ASCII and must decode to a non-empty label that holds a
        // non-ASCII code point. It is then checked, including whether it is in NFC.
        if (starts_with_ace_prefix(label)) {
            if (!is_all_ascii(label))
                return std::nullopt;
            std::string punycode;
            punycode.reserve(label.size() - 4);
            for (char32_t c : label.substr(4))
                punycode.push_back(static_cast<char>(c));
            auto decoded = punycode_decode(punycode);
            if (!decoded || decoded->empty() || is_all_ascii(*decoded))
                return std::nullopt;
            entry.decoded = std::move(*decoded);
            if (!is_valid_label(entry.decoded, true))
                return std::nullopt;
            // ascii keeps the original "xn--" text, so the output reuses it unchanged instead of
            // encoding again.
            entry.ascii = label;
        } else {
            entry.text = label;
            if (!label.empty() && !is_valid_label(label, false))
                return std::nullopt;
        }
        labels.push_back(std::move(entry));
        if (dot == std::u32string_view::npos)
            break;
        start = dot + 1;
    }
    for (auto& label : labels) {
        if (!label.ascii.empty())
            label.text = label.decoded;
        // A Punycode label is judged by its decoded text.
        right_to_left_domain = right_to_left_domain || is_right_to_left_label(label.text);
    }
    if (right_to_left_domain) {
        for (const auto& label : labels) {
            // In a right-to-left domain every non-empty label, left-to-right ones included, must
            // meet the bidi rule.
            if (!label.text.empty() && !satisfies_bidi_rule(label.text))
                return std::nullopt;
        }
    }

    // ToASCII: each label with non-ASCII code points becomes its ACE form.
    std::string result;
    result.reserve(domain.size());
    // Labels are joined with '.'. Kept ACE labels and ASCII labels are copied, and the rest get
    // "xn--" and their Punycode, which can still fail on overflow.
    for (std::size_t k = 0; k < labels.size(); ++k) {
        if (k > 0)
            result.push_back('.');
        const auto& label = labels[k];
        if (!label.ascii.empty()) {
            for (char32_t c : label.ascii)
                result.push_back(static_cast<char>(c));
        } else if (is_all_ascii(label.text)) {
            for (char32_t c : label.text)
                result.push_back(static_cast<char>(c));
        } else {
            auto encoded = punycode_encode(label.text);
            if (!encoded)
                return std::nullopt;
            result += "xn--";
            result += *encoded;
        }
    }
    return result;
}

} // namespace kivo::url
