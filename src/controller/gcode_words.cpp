/*
 * Reads one line into a GrblBlock the way GRBL's serial input and block parser do, and finds the
 * status code GRBL would refuse it with in any machine state. Read filters and compacts the bytes
 * and sorts the line into empty, system, jog or block. It then splits jog and block text into
 * letter-and-number words with ReadNumber, narrowing each number to the firmware's 8-bit code and
 * 16-bit hundredths. Each word goes to a BlockCheck, which tracks modal groups, value words and
 * axis words, and Finish runs the whole-block checks. The first nonzero code is kept, and the
 * query methods scan the stored words.
 */
#include "controller/gcode_words.h"

#include <cmath>
#include <cstdint>

namespace {

// GRBL's status codes for the refusals this reader knows.
constexpr int kExpectedCommandLetter = 1;
constexpr int kBadNumberFormat = 2;
constexpr int kInvalidStatement = 3;
constexpr int kNegativeValue = 4;
constexpr int kOverflow = 11;
constexpr int kInvalidJogCommand = 16;
constexpr int kUnsupportedCommand = 20;
constexpr int kModalGroupViolation = 21;
constexpr int kUndefinedFeedRate = 22;
constexpr int kCommandValueNotInteger = 23;
constexpr int kAxisCommandConflict = 24;
constexpr int kWordRepeated = 25;
constexpr int kNoAxisWords = 26;
constexpr int kInvalidLineNumber = 27;
constexpr int kValueWordMissing = 28;
constexpr int kUnsupportedCoordSys = 29;
constexpr int kG53InvalidMotionMode = 30;
constexpr int kAxisWordsExist = 31;
constexpr int kUnusedWords = 36;
constexpr int kG43DynamicAxisError = 37;
constexpr int kMaxValueExceeded = 38;

// Digits beyond this many only scale a number's value (see ReadNumber).
constexpr int kMaxIntDigits = 8;
// Finish refuses an N word above this with kInvalidLineNumber; N10000000 itself passes.
constexpr std::int32_t kMaxLineNumber = 10000000;
// A T word above this is refused; T255 passes.
constexpr float kMaxToolNumber = 255.0f;
// G10's P, narrowed to a byte, may be at most this; P0 passes here.
constexpr unsigned kCoordinateSystems = 6;

// The firmware converts a double to a narrow unsigned integer through a
// 32-bit signed one and keeps the low bits; a value outside that range
// becomes 0x80000000 first.
std::int32_t ToInt32(double value) {
  // The negated test also sends NaN to INT32_MIN. The bounds are exclusive, so -2147483648.9 still
  // converts (truncating to INT32_MIN) while 2147483648.0 does not.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}
std::uint8_t ToByte(double value) {
  // Example: 300 keeps its low byte, 44; -1 becomes 255.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(ToInt32(value)) & 0xFFu);
}
std::uint16_t ToHalfWord(double value) {
  // The same narrowing to 16 bits: -25600 becomes 39936.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(ToInt32(value)) & 0xFFFFu);
}

// GRBL's number reader: an optional sign, digits with at most one ".", the
// first eight digits kept and the rest only scaling the value; false when
// no digit was read. `pos` moves past the number.
bool ReadNumber(std::string_view text, std::size_t& pos, float& out) {
  std::size_t p = pos;
  // Reading past the end yields 0, which ends the number like any other non-digit.
  const auto at = [&text](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  // p always runs one past the character held in c, which the final pos = p - 1 relies on.
  unsigned char c = at(p++);
  bool negative = false;
  if (c == '-') {
    negative = true;
    c = at(p++);
  } else if (c == '+') {
    c = at(p++);
  }
  std::uint32_t digits_value = 0;
  int exponent = 0;
  int digits = 0;
  bool decimal = false;
  while (true) {
    // Unsigned wrap makes every byte below '0' compare above 9, so one test covers both ends of
    // the digit range.
    const auto digit = static_cast<unsigned char>(c - '0');
    if (digit <= 9) {
      ++digits;
      // Example: 123456789 keeps 12345678 and counts the ninth digit as exponent 1, giving
      // 123456780; past eight digits, a fractional digit is simply dropped.
      if (digits <= kMaxIntDigits) {
        if (decimal) --exponent;
        digits_value = digits_value * 10u + digit;
      } else if (!decimal) {
        ++exponent;
      }
    } else if (c == '.' && !decimal) {
      decimal = true;
    } else {
      break;
    }
    c = at(p++);
  }
  // A lone sign or '.' reads no digit, and pos stays where it was.
  if (digits == 0) return false;
  auto value = static_cast<float>(digits_value);
  // Zero skips the scaling. Otherwise each pair of negative exponent steps multiplies by 0.01 and
  // a single step left over by 0.1, each product rounded to float. "12.5" reads as 125 with
  // exponent -1, then 125 * 0.1.
  if (value != 0.0f) {
    while (exponent <= -2) {
      value = static_cast<float>(static_cast<double>(value) * 0.01);
      exponent += 2;
    }
    if (exponent < 0) {
      value = static_cast<float>(static_cast<double>(value) * 0.1);
    } else if (exponent > 0) {
      do {
        value = static_cast<float>(static_cast<double>(value) * 10.0);
      } while (--exponent > 0);
    }
  }
  out = negative ? -value : value;
  // p is one past the byte that ended the number, so pos lands on that byte.
  pos = p - 1;
  return true;
}

// Modal groups, as bits of the block's command words.
enum Group : unsigned {
  // Group() sets one bit per group used, and a second command of the same group is
  // kModalGroupViolation.
  kNonModal = 1u << 0,
  kMotion = 1u << 1,
  kPlane = 1u << 2,
  kDistance = 1u << 3,
  kArcDistance = 1u << 4,
  kFeedMode = 1u << 5,
  kUnits = 1u << 6,
  kCutterComp = 1u << 7,
  kToolLength = 1u << 8,
  kCoordSystem = 1u << 9,
  kPathControl = 1u << 10,
  kStopping = 1u << 11,
  kSpindle = 1u << 12,
  kCoolant = 1u << 13,
};

// Records which command claimed the block's axis words: a motion, a plain G10/G28/G30/G92, or
// G43.1/G49. A second claimant is kAxisCommandConflict.
enum class AxisCommand { kNone, kNonModal, kMotion, kToolLength };

unsigned ValueBit(char letter) {
  // 'A' is bit 0 and 'Z' bit 25, so every letter fits in value_words_.
  return 1u << static_cast<unsigned>(letter - 'A');
}

// The checks of GRBL's block parser that hold whatever the machine's state.
class BlockCheck {
 public:
  // A jog runs as G1 with no G word, so its motion mode starts out known as 1.
  explicit BlockCheck(bool jog) : jog_(jog) {
    if (jog_) {
      motion_known_ = true;
      motion_ = 1;
    }
  }

  // Read stops calling this once a word has failed, so the state holds only the words before the
  // failure.
  int Word(const GrblWord& w) {
    switch (w.letter) {
      case 'G':
        return GWord(w);
      case 'M':
        return MWord(w);
      default:
        return ValueWord(w);
    }
  }

  // Each command consumes the value words it uses, and any word still set in value_words_ at the
  // end is kUnusedWords.
  int Finish() {
    // Axis words that no command claims make the block an implicit motion in the current mode.
    if (axis_words_ != 0 && axis_command_ == AxisCommand::kNone) axis_command_ = AxisCommand::kMotion;
    if ((value_words_ & ValueBit('N')) != 0 && line_number_ > kMaxLineNumber) return kInvalidLineNumber;
    const bool has_f = (value_words_ & ValueBit('F')) != 0;
    if (jog_ && !has_f) return kUndefinedFeedRate;
    // Under G93 a feed motion needs its own F. This is checked only when this line sets the mode,
    // because a mode from an earlier line is unknown here.
    if (!jog_ && inverse_time_ && axis_command_ == AxisCommand::kMotion && motion_known_ && motion_ != 0 &&
        motion_ != 80 && !has_f) {
      return kUndefinedFeedRate;
    }
    // G4 consumes its P and is kValueWordMissing without it.
    if (non_modal_ == 4) {
      if ((value_words_ & ValueBit('P')) == 0) return kValueWordMissing;
      value_words_ &= ~ValueBit('P');
    }
    // G43.1 must carry Z alone; 4 is the Z bit by itself.
    if (axis_command_ == AxisCommand::kToolLength && dynamic_tool_length_ && axis_words_ != 4u) {
      return kG43DynamicAxisError;
    }
    if (non_modal_ == 10) {
      if (axis_words_ == 0) return kNoAxisWords;
      if ((value_words_ & (ValueBit('P') | ValueBit('L'))) == 0) return kValueWordMissing;
      // P goes through the firmware's byte narrowing before the range test, so P262 wraps to 6 and
      // passes.
      if (ToByte(std::trunc(static_cast<double>(p_))) > kCoordinateSystems) return kUnsupportedCoordSys;
      // Only L20, and L2 without R, are taken.
      if (l_ != 20) {
        if (l_ != 2 || (value_words_ & ValueBit('R')) != 0) return kUnsupportedCommand;
      }
      value_words_ &= ~(ValueBit('L') | ValueBit('P'));
    } else if (non_modal_ == 92) {
      if (axis_words_ == 0) return kNoAxisWords;
    } else if (non_modal_ == 53 && motion_known_ && motion_ != 0 && motion_ != 1) {
      return kG53InvalidMotionMode;
    }
    // G80 cancels motion, so any axis word left over is kAxisWordsExist.
    if (motion_known_ && motion_ == 80) {
      if (axis_words_ != 0) return kAxisWordsExist;
    } else if (axis_command_ == AxisCommand::kMotion) {
      if (!motion_known_) {
        // The motion mode comes from an earlier line: an arc may use I, J, K or R.
        value_words_ &= ~(ValueBit('I') | ValueBit('J') | ValueBit('K') | ValueBit('R'));
      } else if (motion_ != 0) {
        // An explicit F0 on a feed motion is refused even outside G93.
        if (has_f && f_ == 0.0f) return kUndefinedFeedRate;
        // G38.x is stored as 3800 and up, so >= 38 selects the probes here; G80 was handled above.
        if ((motion_ == 2 || motion_ == 3 || motion_ >= 38) && axis_words_ == 0) return kNoAxisWords;
        if (motion_ == 2 || motion_ == 3) {
          // An arc in radius form consumes R and leaves any I, J or K as unused words; otherwise
          // it consumes I, J and K.
          if ((value_words_ & ValueBit('R')) != 0) {
            value_words_ &= ~ValueBit('R');
          } else {
            value_words_ &= ~(ValueBit('I') | ValueBit('J') | ValueBit('K'));
          }
        }
      }
    }
    value_words_ &= ~(ValueBit('N') | ValueBit('F'));
    // Jogs take no S or T, so these stay behind as unused words on a jog.
    if (!jog_) value_words_ &= ~(ValueBit('S') | ValueBit('T'));
    // The implicit-motion rule above gives any block with X, Y or Z a claimant, so these are
    // always consumed.
    if (axis_command_ != AxisCommand::kNone) value_words_ &= ~(ValueBit('X') | ValueBit('Y') | ValueBit('Z'));
    if (value_words_ != 0) return kUnusedWords;
    if (jog_) {
      // A jog may carry only distance mode, units and G53.
      if ((command_words_ & ~(kDistance | kUnits | kNonModal)) != 0) return kInvalidJogCommand;
      if (non_modal_ != 0 && non_modal_ != 53) return kInvalidJogCommand;
    }
    return 0;
  }

 private:
  // Example: "G0G1" sets kMotion twice and fails on the second.
  int Group(unsigned group) {
    if ((command_words_ & group) != 0) return kModalGroupViolation;
    command_words_ |= group;
    return 0;
  }

  int GWord(const GrblWord& w) {
    // fraction holds the hundredths not yet accounted for. Each case that accepts a fraction
    // zeroes it, and any left at the end is kCommandValueNotInteger.
    unsigned fraction = w.hundredths;
    unsigned group = 0;
    switch (w.whole) {
      case 10:
      case 28:
      case 30:
      case 92:
        // Plain G10, G28, G30 and G92 claim the axis words; their .1 forms do not.
        if (fraction == 0) {
          if (axis_command_ != AxisCommand::kNone) return kAxisCommandConflict;
          axis_command_ = AxisCommand::kNonModal;
        }
        [[fallthrough]];
      case 4:
      case 53:
        group = kNonModal;
        non_modal_ = w.whole;
        if (w.whole == 28 || w.whole == 30 || w.whole == 92) {
          if (fraction != 0 && fraction != 10) return kUnsupportedCommand;
          // The fraction folds into the code: G28.1 becomes 38 and G92.1 becomes 102.
          non_modal_ += fraction;
          fraction = 0;
        }
        break;
      case 0:
      case 1:
      case 2:
      case 3:
      case 38:
        // Motion commands claim the axis words; G80 joins below without claiming them.
        if (axis_command_ != AxisCommand::kNone) return kAxisCommandConflict;
        axis_command_ = AxisCommand::kMotion;
        [[fallthrough]];
      case 80:
        group = kMotion;
        motion_known_ = true;
        motion_ = w.whole;
        if (w.whole == 38) {
          if (fraction != 20 && fraction != 30 && fraction != 40 && fraction != 50)
            return kUnsupportedCommand;
          // Example: G38.2 becomes 3820.
          motion_ = 38 * 100 + fraction;
          fraction = 0;
        }
        break;
      case 17:
      case 18:
      case 19:
        group = kPlane;
        break;
      case 90:
      case 91:
        // G90 and G91 set distance mode, G91.1 sets arc distance mode, and G90.1 is unsupported.
        if (fraction == 0) {
          group = kDistance;
        } else {
          group = kArcDistance;
          if (fraction != 10 || w.whole == 90) return kUnsupportedCommand;
          fraction = 0;
        }
        break;
      case 93:
      case 94:
        group = kFeedMode;
        inverse_time_ = w.whole == 93;
        break;
      case 20:
      case 21:
        group = kUnits;
        break;
      case 40:
        group = kCutterComp;
        break;
      case 43:
      case 49:
        group = kToolLength;
        if (axis_command_ != AxisCommand::kNone) return kAxisCommandConflict;
        axis_command_ = AxisCommand::kToolLength;
        // Plain G43 is unsupported; only G43.1 is taken.
        if (w.whole == 43) {
          if (fraction != 10) return kUnsupportedCommand;
          dynamic_tool_length_ = true;
        }
        fraction = 0;  // the firmware takes G49 with any fraction
        break;
      case 54:
      case 55:
      case 56:
      case 57:
      case 58:
      case 59:
        group = kCoordSystem;
        break;
      case 61:
        group = kPathControl;
        // G61.1 is refused as unsupported rather than as non-integer.
        if (fraction != 0) return kUnsupportedCommand;
        break;
      default:
        return kUnsupportedCommand;
    }
    // Example: G4.5 keeps fraction 50 and is refused here.
    if (fraction > 0) return kCommandValueNotInteger;
    return Group(group);
  }

  int MWord(const GrblWord& w) {
    // Any fraction is refused before the code is looked at, so M8.5 is non-integer even though M8
    // is known.
    if (w.hundredths > 0) return kCommandValueNotInteger;
    switch (w.whole) {
      case 0:
      case 1:
      case 2:
      case 30:
        return Group(kStopping);
      case 3:
      case 4:
      case 5:
        return Group(kSpindle);
      // Mist coolant (M7) is a build option; a machine may take it, so it
      // reads as taken.
      case 7:
      case 8:
      case 9:
        return Group(kCoolant);
      default:
        return kUnsupportedCommand;
    }
  }

  int ValueWord(const GrblWord& w) {
    switch (w.letter) {
      case 'F':
        f_ = w.value;
        break;
      case 'I':
      case 'J':
      case 'K':
      case 'R':
        break;
      case 'L':
        l_ = w.whole;
        break;
      case 'N':
        // The line number keeps the firmware's 32-bit narrowing, and Finish tests its range.
        line_number_ = ToInt32(std::trunc(static_cast<double>(w.value)));
        break;
      case 'P':
        p_ = w.value;
        break;
      case 'S':
        break;
      case 'T':
        // This test runs before the repeat and sign tests, so a repeated T300 is still
        // kMaxValueExceeded.
        if (w.value > kMaxToolNumber) return kMaxValueExceeded;
        break;
      case 'X':
        axis_words_ |= 1u;
        break;
      case 'Y':
        axis_words_ |= 2u;
        break;
      case 'Z':
        axis_words_ |= 4u;
        break;
      // A, B, C and every other letter not listed are unsupported.
      default:
        return kUnsupportedCommand;
    }
    const unsigned bit = ValueBit(w.letter);
    // Each value letter may appear only once per block.
    if ((value_words_ & bit) != 0) return kWordRepeated;
    // F, N, P, T and S must not be negative.
    if (std::string_view("FNPTS").find(w.letter) != std::string_view::npos && w.value < 0.0f) {
      return kNegativeValue;
    }
    value_words_ |= bit;
    return 0;
  }

  bool jog_;
  // One Group bit for each modal group used.
  unsigned command_words_ = 0;
  // One ValueBit for each value word seen; Finish clears each one it consumes.
  unsigned value_words_ = 0;
  // Bit 0 X, bit 1 Y, bit 2 Z.
  unsigned axis_words_ = 0;
  AxisCommand axis_command_ = AxisCommand::kNone;
  // The non-modal code with any fraction folded in (G28.1 is 38), or 0 when there is none.
  unsigned non_modal_ = 0;
  // False until this line sets a motion mode, unless the line is a jog.
  bool motion_known_ = false;
  unsigned motion_ = 0;  // G38.x as 3800 + hundredths
  bool inverse_time_ = false;
  bool dynamic_tool_length_ = false;
  float f_ = 0.0f;
  float p_ = 0.0f;
  // The L word's wrapped 8-bit whole part.
  std::uint8_t l_ = 0;
  std::int32_t line_number_ = 0;
};

}  // namespace

GrblBlock GrblBlock::Read(std::string_view line) {
  GrblBlock block;
  bool in_parentheses = false;
  bool in_semicolon = false;
  bool overflow = false;
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    // Anything after the first line feed or carriage return is ignored.
    if (c == '\n' || c == '\r') break;
    if (c >= 0x80 || c == '?' || c == '!' || c == '~') continue;  // realtime bytes never reach the line
    // Inside a comment only ')' matters, and it is dropped too. After overflow, nothing more is
    // kept.
    if (in_parentheses || in_semicolon || overflow) {
      if (c == ')') in_parentheses = false;
    } else if (c <= ' ' || c == '/') {
      continue;
    } else if (c == '(') {
      in_parentheses = true;
    } else if (c == ';') {
      in_semicolon = true;
    } else if (block.text_.size() >= kLineBufferChars) {
      overflow = true;
    } else {
      block.text_.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
    }
  }

  const std::string_view text = block.text_;
  if (text.empty()) {
    block.kind_ = GrblLineKind::kEmpty;
    block.error_ = overflow ? kOverflow : 0;
    return block;
  }
  std::size_t pos = 0;
  if (text[0] == '$') {
    // A '$' line other than a jog is not split into words, and only overflow refuses it.
    if (text.size() < 2 || text[1] != 'J') {
      block.kind_ = GrblLineKind::kSystem;
      block.error_ = overflow ? kOverflow : 0;
      return block;
    }
    block.kind_ = GrblLineKind::kJog;
    // A jog needs "$J=" exactly; "$J" alone is kInvalidStatement.
    if (text.size() < 3 || text[2] != '=') {
      block.error_ = overflow ? kOverflow : kInvalidStatement;
      return block;
    }
    pos = 3;
  } else {
    block.kind_ = GrblLineKind::kBlock;
  }

  BlockCheck check(block.kind_ == GrblLineKind::kJog);
  // Overflow is reported ahead of any word error, but the words are still read into words_.
  int error = overflow ? kOverflow : 0;
  while (pos < text.size()) {
    GrblWord word;
    word.letter = text[pos];
    // A non-letter or an unreadable number ends the reading, and the words before it stay in
    // words_.
    if (word.letter < 'A' || word.letter > 'Z') {
      if (error == 0) error = kExpectedCommandLetter;
      break;
    }
    ++pos;
    if (!ReadNumber(text, pos, word.value)) {
      if (error == 0) error = kBadNumberFormat;
      break;
    }
    // The whole part as an 8-bit code and the hundredths as the firmware
    // rounds them; both wrap as the firmware's narrow integers do.
    word.whole = ToByte(std::trunc(static_cast<double>(word.value)));
    const float rest = word.value - static_cast<float>(word.whole);
    // Example: 28.1f minus 28 is about 0.1, and 100 times that rounds to 10, so G28.1 is 28 and
    // 10.
    word.hundredths = ToHalfWord(std::round(static_cast<double>(100.0f * rest)));
    block.words_.push_back(word);
    // Once a word has failed, later words are still stored but no longer checked.
    if (error == 0) error = check.Word(word);
  }
  // Finish runs only when every word passed.
  if (error == 0) error = check.Finish();
  block.error_ = error;
  return block;
}

// hundredths must match exactly, so HasG(28) is false for G28.1.
bool GrblBlock::HasG(int whole, int hundredths) const {
  for (const auto& w : words_) {
    if (w.letter == 'G' && w.whole == whole && w.hundredths == hundredths) return true;
  }
  return false;
}

bool GrblBlock::HasM(int whole) const {
  for (const auto& w : words_) {
    if (w.letter == 'M' && w.whole == whole && w.hundredths == 0) return true;
  }
  return false;
}

bool GrblBlock::Has(char letter) const {
  return Find(letter) != nullptr;
}

// Returns the first match only; later words with a repeated letter are not reached.
const GrblWord* GrblBlock::Find(char letter) const {
  for (const auto& w : words_) {
    if (w.letter == letter) return &w;
  }
  return nullptr;
}

// Built from the stored words, so on a refused line it covers the words up to where reading
// stopped.
unsigned GrblBlock::axis_words() const {
  unsigned bits = 0;
  for (const auto& w : words_) {
    if (w.letter == 'X') bits |= 1u;
    if (w.letter == 'Y') bits |= 2u;
    if (w.letter == 'Z') bits |= 4u;
  }
  return bits;
}
