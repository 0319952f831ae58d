// How much room text takes on a terminal, and cutting it to fit.
//
// Columns are counted per code point: East Asian wide and fullwidth
// characters (CJK ideographs, Hangul, kana, fullwidth forms, most emoji) take
// two, combining marks none, everything else one. Text is taken as UTF-8;
// `PrintableText` makes any bytes fit for the terminal first. Pure and
// thread-safe.
#ifndef PLATFORM_TEXT_WIDTH_H_
#define PLATFORM_TEXT_WIDTH_H_

#include <string>
#include <string_view>

namespace text {

// `bytes` with every byte of an invalid UTF-8 sequence and every control
// character (C0, DEL, C1) replaced by U+FFFD: nothing in it can move the
// cursor, change colours or end the line.
std::string PrintableText(std::string_view bytes);

// The columns `utf8` takes on a terminal.
int DisplayWidth(std::string_view utf8);

// `utf8` cut to at most `columns` columns, whole characters only.
std::string CutToWidth(std::string_view utf8, int columns);

// `utf8` when it fits in `columns`; otherwise its beginning and its end with
// "…" between them, together at most `columns` columns (at least the "…").
std::string FitMiddle(std::string_view utf8, int columns);

}  // namespace text

#endif  // PLATFORM_TEXT_WIDTH_H_
