// SPDX-License-Identifier: MIT
// How many columns a terminal gives a text: East Asian wide and fullwidth
// characters take two, combining marks and zero-width characters none,
// everything else one.  A small table, enough for the scripts of the string
// tables; characters of ambiguous width (the typographic quotes among them)
// count one, as a terminal in a non-East-Asian locale shows them.
#pragma once

#include <string>
#include <vector>

namespace display {

struct range {
    char32_t first, last;
};

inline bool in(const range *table, size_t n, char32_t c)
{
    for (size_t i = 0; i < n; ++i)
        if (c >= table[i].first && c <= table[i].last)
            return true;
    return false;
}

inline int columns(char32_t c)
{
    static constexpr range zero[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
        {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
        {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x1AB0, 0x1AFF},
        {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
        {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
    };
    static constexpr range wide[] = {
        {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19},
        {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
        {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    if (in(zero, std::size(zero), c))
        return 0;
    if (in(wide, std::size(wide), c))
        return 2;
    return 1;
}

// The display column at which each code unit of `line` starts, and one more
// entry for the end.  The low half of a surrogate pair takes no column of its
// own: the pair counts as the one character it encodes.
inline std::vector<int> column_starts(const std::u16string &line)
{
    std::vector<int> at;
    int col = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        at.push_back(col);
        char32_t c = line[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < line.size() && line[i + 1] >= 0xDC00 && line[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (line[i + 1] - 0xDC00);
            at.push_back(col);
            ++i;
        }
        col += columns(c);
    }
    at.push_back(col);
    return at;
}

inline int width(const std::u16string &line)
{
    return column_starts(line).back();
}

}  // namespace display
