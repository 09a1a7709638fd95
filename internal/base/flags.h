// Command-line flags, parsed by the rules of Go's flag package, which the
// programs' documented command lines follow:
//   - a flag is "-name" or "--name", its value after '=' or as the next
//     argument ("-n 5", "--n=5"); the next argument is taken even when it
//     starts with a dash;
//   - a boolean flag alone means true and takes a value only after '='
//     ("-v=false"; in "-v false" the "false" is an argument);
//   - parsing stops at the first argument that is not a flag (a lone "-" is
//     not one) or after "--", which is consumed;
//   - "-h" and "-help", unless defined, print the usage and yield ErrHelp().
//
// A refused command line prints the complaint and then the usage to the
// set's output. Usage is "Usage of <name>:" followed by PrintDefaults().
//
// A FlagSet is used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::base {

// What Parse gives for "-h" or "-help" when no such flag is defined:
// "flag: help requested". Compare with Is.
const Error& ErrHelp();

class FlagSet {
 public:
  enum class OnError {
    kReturn,  // Parse returns the error (after printing, as below).
    kExit,    // Parse ends the process: status 0 for help, 2 otherwise.
  };

  FlagSet(std::string name, OnError on_error);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores `def` in *target at once; Parse overwrites it when
  // the flag is given. The target must outlive every Parse call. A name in
  // the usage text between back quotes becomes the value's name in the
  // listing ("number of `tries`" lists "-n tries").
  //
  // Defining a name twice, or one that starts with '-' or contains '=', is a
  // programming error: the reason goes to the output and the process aborts.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  // Integers take Go's base prefixes (0x, 0o, 0b, a leading 0 for octal)
  // and '_' between digits.
  void Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  void Uint(std::uint64_t* target, std::string name, std::uint64_t def, std::string usage);
  void Float64(double* target, std::string name, double def, std::string usage);
  // Values in the notation of ParseDuration.
  void Duration(base::Duration* target, std::string name, base::Duration def,
                std::string usage);

  // Where complaints, usage and PrintDefaults go; std::cerr by default.
  // nullptr discards them all. The stream must outlive the set's use.
  void SetOutput(std::ostream* out);
  // Replaces the default usage printer; it is called on a refused command
  // line and for -h / -help.
  void SetUsage(std::function<void()> usage);
  // One entry per flag, sorted by name, in Go's layout:
  //   "  -name type\n    \tusage (default x)\n"
  // with the usage on the first line after a tab when "  -name type" is only
  // four bytes long (a one-byte boolean name).
  void PrintDefaults() const;

  // Parses `args` (without the program name). With kReturn the error is
  // returned; with kExit the process ends instead (see OnError). Values set
  // before a failure stay set.
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line (even with its default).
  bool WasSet(std::string_view name) const;
  const std::string& Name() const { return name_; }

 private:
  using Target =
      std::variant<std::string*, bool*, std::int64_t*, std::uint64_t*, double*, base::Duration*>;
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;  // the default in its printed form
    Target target;
  };

  void Define(std::string name, std::string usage, std::string def_value, Target target);
  // Parses the argument at next_. Returns true when it was a flag, false when
  // parsing stops, or the (already printed) error.
  Result<bool> ParseOne();
  // Prints the complaint and the usage; gives the error to return.
  std::unexpected<Error> Refuse(std::string message);
  void Usage() const;
  void DefaultUsage() const;

  std::string name_;
  OnError on_error_;
  std::ostream* out_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  std::size_t next_ = 0;
};

}  // namespace pylar::base
