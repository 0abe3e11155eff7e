// Locale-independent number text shared by the G-code file formats and the
// G-code readers of this folder. Internal to src/gcode; stateless.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plintera::driver::number_text {

// Appends `value` as the C conversion %.17g writes it in the classic locale
// (17 significant digits: every double reads back exactly).
void append_real17(std::string& out, double value);

// Appends `value` in fixed notation with 6 decimals ("%.6f"). The caller
// decides what to do with signs of tiny values and non-finite values.
void append_fixed6(std::string& out, double value);
// The same text written to [first, last), which must hold at least 400
// bytes; returns the end of the text.
char* write_fixed6(char* first, char* last, double value);

// Stream-style extraction from `text` starting at `pos`: leading white space
// (space, tab, line feed, vertical tab, form feed, carriage return) is
// skipped, then the longest number prefix is taken and `pos` moves past it.
// An optional "+" or "-" sign is accepted ("-" not for unsigned values); reals
// are decimal with optional fraction and exponent, never infinities, NaNs or
// hexadecimal. Values out of the type's range fail. On failure `pos` is
// unspecified and false is returned.
bool scan_unsigned(std::string_view text, std::size_t& pos, std::uint64_t& value);
bool scan_int(std::string_view text, std::size_t& pos, int& value);
bool scan_real(std::string_view text, std::size_t& pos, double& value);

// True when only white space (as above) follows `pos`.
bool only_blanks_after(std::string_view text, std::size_t pos);

bool is_space(char c);

// One G-code word: an upper-case letter and its number.
struct Word {
  char letter;
  double value;
};

enum class WordError { none, token, repeated_sign, invalid_number, too_many };

// Reads the words of one G-code line: blanks (spaces, and tabs when
// `tabs_are_blanks`) are skipped; a word is an upper-case letter directly
// followed by the longest run of "+-0123456789."; a leading "+" is dropped but
// may not be followed by another sign; the run must read whole as a finite
// decimal of magnitude at most `limit`. At most 32 words.
struct WordList {
  std::array<Word, 32> words;
  std::size_t count = 0;
};
WordError read_words(std::string_view line, bool tabs_are_blanks, double limit, WordList& out);

}  // namespace plintera::driver::number_text
