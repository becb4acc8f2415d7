/*
 * Lays out rows of cells as framed text in two passes: the first splits each cell at its line
 * breaks and finds the widest line of each column, the second pads each line to that width. Both
 * passes split and measure with the same helpers, and the padding arithmetic depends on that.
 * Widths are found by decoding UTF-8 to code points and looking these up in two range tables.
 */
#include "table/table.hpp"

#include <algorithm>
#include <cstdint>

namespace dorvane::table {

namespace {

constexpr std::string_view k_blue = "\x1b[34m";
constexpr std::string_view k_reset = "\x1b[0m";

struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

// Both ends of a range belong to it. The lookup scans the whole table, so the order of entries
// does not matter.
constexpr Range k_zero_width[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                  {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                  {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};

constexpr Range k_wide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},  {0x3400, 0x4DBF},
                            {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},  {0xF900, 0xFAFF},
                            {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F},
                            {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

bool in(const auto& ranges, std::uint32_t code) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [code](const Range& r) { return code >= r.first && code <= r.last; });
}

std::size_t width_of(std::uint32_t code) {
    if (code < 0x20 || (code >= 0x7F && code < 0xA0) || in(k_zero_width, code)) {
        return 0;
    }
    return in(k_wide, code) ? 2 : 1;
}

// The result is never empty: "" gives one empty line, and "a\n" gives "a" and "", so a trailing
// break adds a blank line to the cell.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // A sequence cut off by the end of the text counts its lead byte alone, which keeps the
        // loop below from reading past the end.
        if (i + length > text.size()) {
            length = 1;
        }
        // The shift strips the length bits of the lead byte. For E4 B8 AD the mask is 0x0F,
        // leaving 4; the two continuation bytes make it 0x138, then 0x4E2D, which is in `k_wide`
        // and takes two columns.
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        width += width_of(code);
        i += length;
    }
    return width;
}

std::string Table::render(bool colour) const {
    std::size_t columns = 0;
    for (const auto& row : rows_) {
        columns = std::max(columns, row.size());
    }
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& row : rows_) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            for (const auto& line : lines_of(row[c].text)) {
                widths[c] = std::max(widths[c], display_width(line));
            }
        }
    }

    std::string border = "+";
    for (const std::size_t width : widths) {
        border.append(width + 2, '-');
        border += '+';
    }
    border += '\n';

    std::string out = border;
    const Cell empty;
    for (const auto& row : rows_) {
        std::vector<std::vector<std::string>> cell_lines;
        std::size_t height = 1;
        for (std::size_t c = 0; c < columns; ++c) {
            // A row shorter than the widest one gets empty cells here, so `cell_lines` has an
            // entry for every column.
            cell_lines.push_back(lines_of(c < row.size() ? row[c].text : std::string()));
            height = std::max(height, cell_lines.back().size());
        }
        for (std::size_t l = 0; l < height; ++l) {
            out += '|';
            for (std::size_t c = 0; c < columns; ++c) {
                const Cell& cell = c < row.size() ? row[c] : empty;
                const std::string text = l < cell_lines[c].size() ? cell_lines[c][l] : std::string();
                // Unsigned, but cannot wrap: the first pass made the column at least as wide as
                // each of its lines.
                const std::size_t spare = widths[c] - display_width(text);
                // With 3 spare columns a centred text gets 1 on its left and 2 on its right.
                const std::size_t left = cell.align == Align::Left     ? 0
                                         : cell.align == Align::Center ? spare / 2
                                                                       : spare;
                out += ' ';
                out.append(left, ' ');
                // The colour codes go in after measuring, since `display_width` would count their
                // printable characters. Each line is reset at once, so padding and frame stay
                // uncoloured.
                if (colour && cell.colour == Colour::Blue && !text.empty()) {
                    out.append(k_blue).append(text).append(k_reset);
                } else {
                    out += text;
                }
                out.append(spare - left, ' ');
                out += " |";
            }
            out += '\n';
        }
        out += border;
    }
    return out;
}

}  // namespace dorvane::table
