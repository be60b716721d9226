/*
 * Declared options point at strings the caller owns. ParseArgs walks argv from its second word,
 * writes each value through that pointer and records where in argv the value came from. Blank
 * later uses those records to overwrite the values in place. Parse wraps ParseArgs with the
 * listing and the exit, and Listing sorts pointers instead of copying the options.
 */
#include "platform/options.h"

#include <algorithm>
#include <cstring>

#include "platform/console.h"
#include "platform/process.h"

namespace platform {

void FlagSet::String(std::string name, std::string* value, std::string help) {
  // Clearing at declaration gives the empty default, because ParseArgs assigns only the options it
  // sees.
  value->clear();
  flags_.push_back({std::move(name), std::move(help), value});
}

FlagSet::Result FlagSet::ParseArgs(int argc, char* const* argv,
                                   std::string* message) {
  // Each parse starts a fresh record, so Blank sees only positions from the latest parse.
  sources_.clear();
  int i = 1;
  while (i < argc) {
    std::string_view word = argv[i];
    // An empty word, a lone "-" or a plain word ends the options.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = word.substr(dashes);
    // These are checked after the dashes are removed: "---x" leaves a name starting with "-", and
    // "-=x" leaves one starting with "=", so both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = "bad flag syntax: " + std::string(word);
      return Result::kRejected;
    }
    ++i;
    // The name runs up to the first "=" after its first character.
    bool has_value = false;
    std::string_view value;
    std::size_t value_offset = 0;
    // For "--u=a=b", dashes is 2 and eq is 1, so value is "a=b" and value_offset is 4, its
    // position inside argv[i-1].
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      value_offset = dashes + eq + 1;
      name = name.substr(0, eq);
    }
    auto flag = std::find_if(flags_.begin(), flags_.end(),
                             [&](const Flag& f) { return f.name == name; });
    if (flag == flags_.end()) {
      // Help is recognised only when no option of that name is declared, so a declared "h" is
      // parsed like any other option.
      if (name == "h" || name == "help") return Result::kHelp;
      *message = "flag provided but not defined: -" + std::string(name);
      return Result::kRejected;
    }
    int value_index = i - 1;
    if (!has_value && i < argc) {  // the next word, whatever it holds
      has_value = true;
      value = argv[i];
      value_index = i;
      value_offset = 0;
      ++i;
    }
    if (!has_value) {
      *message = "flag needs an argument: -" + std::string(name);
      return Result::kRejected;
    }
    flag->value->assign(value);
    sources_.push_back({flag->name, value_index, value_offset});
  }
  return Result::kOk;
}

void FlagSet::Parse(int argc, char* const* argv) {
  std::string message;
  switch (ParseArgs(argc, argv, &message)) {
    case Result::kOk:
      return;
    case Result::kHelp:
      WriteAll(kStderr, Listing());
      break;
    case Result::kRejected:
      WriteAll(kStderr, message + "\n" + Listing());
      break;
  }
  ExitProcess(2);
}

std::string FlagSet::Listing() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name + " string\n    \t" + f->help + "\n";
  }
  return out;
}

void FlagSet::Blank(std::string_view name, char** argv) const {
  for (const Source& s : sources_) {
    if (s.name != name) continue;
    char* value = argv[s.index] + s.offset;
    std::memset(value, 'x', std::strlen(value));
  }
}

}  // namespace platform
