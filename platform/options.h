// A small command-line option parser for single-word string options.
//
// An option is a word that starts with one or two dashes, followed by its
// name. Its value is what follows the first "=" after the name's first
// character ("-u=a=b" gives u the value "a=b"), or else the whole next word,
// whatever it holds ("-u -p" gives u the value "-p"). Values are kept exactly
// as given, spaces and all; an option given twice keeps its last value.
// Parsing stops at an empty word, at a word without a leading dash, at a lone
// "-", and after a lone "--". "-h" and "-help" (with one or two dashes) ask
// for the option listing. An undeclared name, a last option without its
// value, and a word with three dashes or a name starting with "=" are
// rejected.
#ifndef VELNOR_PLATFORM_OPTIONS_H_
#define VELNOR_PLATFORM_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

namespace platform {

class FlagSet {
 public:
  /// |program| is shown in the listing's first line.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  /// Declares a string option whose default is empty. Parsing stores the
  /// value given last into |*value|, unchanged.
  void String(std::string name, std::string* value, std::string help);

  enum class Result { kOk, kHelp, kRejected };

  /// Parses argv[1..argc). On kRejected, |*message| holds the one-line
  /// reason. Nothing is printed.
  Result ParseArgs(int argc, char* const* argv, std::string* message);

  /// ParseArgs(), then on a rejection writes the reason and the listing, and
  /// on a request for help the listing alone, to standard error and ends the
  /// process with status 2.
  void Parse(int argc, char* const* argv);

  /// "Usage of PROGRAM:" and every option in name order with its help text.
  std::string Listing() const;

  /// Overwrites in place, in argv, every value that parsing took for option
  /// |name|, so the process list no longer shows it. The parsed copies keep
  /// the value.
  void Blank(std::string_view name, char** argv) const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* value;
  };
  // Where in argv one parsed value came from.
  struct Source {
    std::string name;
    int index;
    std::size_t offset;
  };

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<Source> sources_;
};

}  // namespace platform

#endif  // VELNOR_PLATFORM_OPTIONS_H_
