// One line read the way GRBL 1.1 reads it before it runs it. Every place that
// decides what a line does asks this reader, so "M8.", "m 08", "G28.0" and
// "G 028" mean M8, M8, G28 and G28 everywhere. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One word: a letter and its number as the firmware computes them.
struct GrblWord {
  char letter = 0;               // 'A'..'Z'
  float value = 0.0f;            // the number, read digit by digit in single precision
  std::uint8_t whole = 0;        // a G or M word's code: the number's whole part
  std::uint16_t hundredths = 0;  // and its hundredths: G28.1 is 28 and 10, G38.2 is 38 and 20
};

enum class GrblLineKind {
  kEmpty,   // nothing left after blanks and comments: GRBL answers "ok" and does nothing
  kSystem,  // a "$" command other than a jog; its text is in text()
  kJog,     // "$J=" and words
  kBlock,   // a G-code block
};

class GrblBlock {
 public:
  // Reads `line` as GRBL's serial and line input do: bytes up to the blank
  // (controls included), "/", the realtime characters "?", "!", "~" and bytes
  // of 0x80 and above are dropped; "(" to ")" and ";" to the end are comments;
  // letters become upper case; a trailing line feed is allowed. Then each word
  // is a letter and a number ("+", "-", digits, at most one "."), the number
  // read as GRBL's read_float reads it.
  static GrblBlock Read(std::string_view line);

  GrblLineKind kind() const { return kind_; }
  // The line as GRBL's line buffer holds it ("G0X1" for "g0 x1 (go)").
  const std::string& text() const { return text_; }

  // GRBL's error number ("error:N") for a line it refuses in every state,
  // 0 otherwise. A refused line does nothing. Refusals that depend on the
  // machine's state (an alarm, an undefined feed rate, an arc's geometry, a
  // plane or motion mode set by an earlier line, soft limits) are not
  // known here: such a line reads as accepted, so a caller that must be
  // safe treats it by its words. A system command other than a jog is
  // refused here only when it is too long.
  int error() const { return error_; }
  bool refused() const { return error_ != 0; }

  // The words in order (jog lines: the words after "$J="). On a refused
  // line, every word GRBL could read as a letter and a number, up to the
  // first that is not one.
  const std::vector<GrblWord>& words() const { return words_; }

  // Whether a word of the line is G`whole` with `hundredths` ("G28" is
  // HasG(28), "G38.2" is HasG(38, 20), "G91.1" is HasG(91, 10)).
  bool HasG(int whole, int hundredths = 0) const;
  // Whether a word of the line is M`whole` with no fraction.
  bool HasM(int whole) const;
  // Whether a word of the line has this letter (upper case).
  bool Has(char letter) const;
  // The first word with this letter, or nullptr.
  const GrblWord* Find(char letter) const;
  // The axis words GRBL knows: bit 0 X, bit 1 Y, bit 2 Z (A, B and C are
  // unsupported words, so a line holding one is refused).
  unsigned axis_words() const;

  // The longest line GRBL's buffer takes, after blanks and comments.
  static constexpr std::size_t kLineBufferChars = 79;

 private:
  GrblLineKind kind_ = GrblLineKind::kEmpty;
  std::string text_;
  int error_ = 0;
  std::vector<GrblWord> words_;
};
