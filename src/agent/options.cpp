/*
 * Turns argv into an Options value, looking each option name up in a table whose rows point at the
 * member to fill, and then among the caller's extra options. The walk goes left to right and
 * stores values as it goes, so after Help or Bad the options read earlier are already in `out`,
 * and extra setters have already run. Errors and usage text go to stderr. Text values are stored
 * as given: whether a role or relay makes sense is not checked here.
 */
#include "agent/options.h"

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

namespace agent {

namespace {

// ParseOptions uses `flag` for a switch and `text` otherwise without a null check, so a row must
// set the pointer that matches isSwitch.
struct Spec {
  std::string_view name;
  bool isSwitch;
  std::string_view help;
  std::string Options::*text;
  bool Options::*flag;
};

// The size must equal the number of rows: a larger one would add rows with an empty name and null
// members.
const std::array<Spec, 6> specs = {{
    {"allow-experimental-telemetry", true,
     "Allow identity-matched experimental telemetry (developer builds only)", nullptr,
     &Options::allowExperimentalTelemetry},
    {"allow-local-http", true, "Allow HTTP on loopback for development", nullptr, &Options::allowLocalHTTP},
    {"bridge-helper", true, "Windows VM Bridge Helper (outbound control connection)", nullptr,
     &Options::bridgeHelper},
    {"relay", false, "HTTPS relay origin", &Options::relay, nullptr},
    {"relay-catalog", false, "Trusted regional relays as JSON (optional)", &Options::relayCatalog, nullptr},
    {"role", false, "HOST or CLIENT", &Options::role, nullptr},
}};

// write() may take part of the text, hence the loop. On failure the rest is dropped, as there is
// no other place to report it.
void printErr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void printUsage(std::string_view program, std::span<const ExtraOption> extra) {
  std::string u = "Usage of ";
  u += program;
  u += ":\n";
  auto line = [&](std::string_view name, std::string_view value, std::string_view help) {
    u += "  -";
    u += name;
    if (!value.empty()) {
      u += ' ';
      u += value;
    }
    u += "\n    \t";
    u += help;
    u += '\n';
  };
  for (const Spec& s : specs) line(s.name, s.isSwitch ? "" : "string", s.help);
  for (const ExtraOption& e : extra) line(e.name, e.valueName, e.help);
  printErr(u);
}

// The values a switch accepts after "=".
bool parseSwitch(std::string_view v, bool& out) {
  // `out` changes only on a recognised word.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv, Options& out, std::string_view program,
                          std::span<const ExtraOption> extra) {
  auto bad = [&](std::string_view message) {
    std::string m(message);
    m += '\n';
    printErr(m);
    printUsage(program, extra);
    return ParseOutcome::Bad;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends parsing
    // Without this test "--" would reach the syntax check below and be reported as an error.
    if (arg == "--") break;
    std::string_view body = arg.substr(1);
    if (body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + std::string(arg));

    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // The first "=" splits: "-role=A=B" gives the value "A=B". "-role=" gives an empty value but
    // still sets hasValue, so the next argument is not consumed.
    if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      printUsage(program, extra);
      return ParseOutcome::Help;
    }
    const Spec* spec = nullptr;
    for (const Spec& s : specs) {
      if (s.name == name) spec = &s;
    }
    const ExtraOption* more = nullptr;
    for (const ExtraOption& e : extra) {
      if (e.name == name) more = &e;
    }
    if (spec == nullptr && more == nullptr) return bad("flag provided but not defined: -" + std::string(name));
    if (more != nullptr) {
      if (!hasValue) {
        if (i + 1 >= argc) return bad("flag needs an argument: -" + std::string(name));
        // The next argument is taken whatever it looks like: "-role -relay" stores "-relay" as the
        // role.
        value = argv[++i];
      }
      if (auto why = more->set(value)) {
        return bad("invalid value \"" + std::string(value) + "\" for flag -" + std::string(name) + ": " + *why);
      }
      continue;
    }

    if (spec->isSwitch) {
      // A switch does not consume the next argument: in "-bridge-helper false" the switch is on,
      // and "false" ends parsing.
      bool on = true;
      if (hasValue && !parseSwitch(value, on)) {
        return bad("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name));
      }
      out.*(spec->flag) = on;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) return bad("flag needs an argument: -" + std::string(name));
      value = argv[++i];
    }
    out.*(spec->text) = std::string(value);
  }
  return ParseOutcome::Run;
}

}  // namespace agent
