// Analysis of one G-code file of a merge batch: the small G-code subset the
// merger can relocate safely, the word splitter, the line rewriter the merge
// applies, and the batch records. Pure functions on strings and JSON values:
// no I/O, no shared mutable state; every function is reentrant and may run on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace plintera::driver::batch {

// An XY box in millimetres. The empty box is (+inf, +inf, -inf, -inf); a box
// is valid when all four values are finite and min <= max on both axes (a
// single point is a valid box of size zero).
struct Bounds {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();

  void add(double x, double y);
  void add(const Bounds& other);
  bool valid() const;
  // {"maxX","maxY","minX","minY","valid"}; non-finite values become null.
  nlohmann::json json() const;
};

// One word of a G-code line: the letter upper-cased, its number, and where the
// whole match (letter, blanks, number) lies in the searched text.
struct Word {
  char letter;
  double value;
  std::size_t position;
  std::size_t length;
};

// A file's analysis lists at most this many unsupported-code issues, each
// message once at its first line; one more issue then counts the lines whose
// issues were not listed. A file's issues stay bounded however long it is.
inline constexpr std::size_t kMaxListedIssues = 50;

// One analysed file of a batch.
struct File {
  std::string file_id;
  std::string file_name;
  std::string text;  // every non-blank line, right-trimmed, each followed by one LF
  Bounds bounds;
  std::int32_t rows = 0;
  bool relative_origin = false;  // the extent depends on where the file starts
  bool uses_g54 = false;
  bool has_z = false;
  bool laser = false;
  nlohmann::json errors = nlohmann::json::array();    // issues that forbid merging the file
  nlohmann::json warnings = nlohmann::json::array();  // issues that do not
};

// One batch: its files in upload order. Files are looked up by `file_id`,
// first match.
struct Project {
  std::vector<File> files;
};

// The member `key` of `object` when it is a finite number, else `fallback`.
double num(const nlohmann::json& object, const std::string& key, double fallback);
// The member `key` of `object` when it is a string that is not blank, returned
// as stored; else `fallback`.
std::string str(const nlohmann::json& object, const std::string& key, const std::string& fallback);
// `text` without leading and trailing characters from " \t\r\n\f\v".
std::string trim(std::string_view text);
// {"code": code, "fileId": file_id (a string or null), "message": message}.
nlohmann::json issue(const nlohmann::json& file_id, const std::string& code, const std::string& message);
// Fixed-point text with exactly `precision` decimals in the classic locale,
// correctly rounded; precision 0 writes no point.
std::string format(double value, int precision);

// The words of `text` in order: an ASCII letter, optional white space, then a
// decimal number "[+-]?(digits[.digits*] | .digits)" without exponent; text
// that forms no word is skipped. A number out of the range of a double throws
// std::out_of_range("stod").
std::vector<Word> words(std::string_view text);

// Analyses a program assumed to start at (`start_x`, `start_y`). Never refuses
// a file: every problem becomes an issue in `errors` (at most
// kMaxListedIssues + 3 of them). Throws only
// std::out_of_range("stod") for a number out of the range of a double.
File analyze(const std::string& file_id, const std::string& file_name, std::string_view text, double start_x,
             double start_y);

// The line as it goes into a merged program, or the empty string when it is
// left out (comments only, modal set-up lines in absolute mode). A program
// end (M2, M30) is taken out of its line; the line's other words stay, one
// blank apart, and a line with no other word is left out. With `shift`,
// absolute X and Y words move by `dx` and `dy`. `relative` is the caller's
// distance mode (true after G91), read and updated.
std::string transform(std::string_view line, double dx, double dy, bool shift, bool& relative);

namespace detail {

// `format` into `buffer`; returns the length written (0 when it does not fit).
std::size_t write_fixed(char* buffer, std::size_t size, double value, int precision);

// `transform` writing into `out` (cleared first); returns whether the result
// is a command line counted in `rows`. `scratch` is reused between calls.
bool transform_into(std::string_view line, double dx, double dy, bool shift, bool& relative, std::string& out,
                    std::vector<Word>& scratch);

}  // namespace detail

}  // namespace plintera::driver::batch
