// A small text table printer.
//
//   +----+--------+
//   | ID | status |
//   +----+--------+
//   | A1 |  Done  |
//   +----+--------+
//
// A line of "-" with "+" at the column boundaries frames every row; each cell has one
// blank of padding on both sides; a column is as wide as its widest cell, measured in
// terminal display columns; a cell with line breaks makes its row several lines high.
// A centred text gets half of the spare width on its left (rounded down).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::table {

enum class Align { Left, Center, Right };
enum class Colour { None, Blue };

struct Cell {
    std::string text;
    Align align = Align::Left;
    Colour colour = Colour::None;
};

class Table {
public:
    void add_row(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
    // The whole table, each line ended by a line break. Coloured cells carry their
    // colour only when `colour` is set; the layout is the same either way.
    [[nodiscard]] std::string render(bool colour) const;

private:
    std::vector<std::vector<Cell>> rows_;
};

// The number of terminal columns `text` (UTF-8) takes: wide East Asian characters
// count two, combining marks and control characters none.
[[nodiscard]] std::size_t display_width(std::string_view text);

}  // namespace dorvane::table
